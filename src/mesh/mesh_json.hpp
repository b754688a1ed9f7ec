// The JSON form of a mesh result: one document for the whole matrix.
#pragma once

#include <string>

#include "base/error.hpp"
#include "mesh/mesh_result.hpp"

namespace orvo::mesh {

// The document, two-space indent, final newline included:
//   {"duration": D, "schedule": "rounds" | "serial",
//    "nodes": [{"name": ..., "address": ...}, ...],
//    "pairs": [{"client": NAME, "server": NAME, "result": {...}, "server_result": {...}}
//              or {"client": NAME, "server": NAME, "error": TEXT}, ...],
//    "rounds": R, "elapsed_s": S}
// The pairs in measured order (a pair not measured holds its reason as its error, "not measured:
// interrupted"); "result" and "server_result" are the objects that
// iperf::format_json writes, indented to their depth; an empty array is written "[]".
// Fails, producing no text, with format_json's "json: unsupported value: +Inf" (or -Inf, NaN) on
// the first number that JSON cannot hold.
[[nodiscard]] orvo::Expected<std::string> format_mesh_json(const MeshResult& result);

}  // namespace orvo::mesh
