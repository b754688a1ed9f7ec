// The JSON form of a mesh result: one document for the whole matrix.
#pragma once

#include <string>

#include "base/error.hpp"
#include "mesh/mesh_result.hpp"

namespace orvo::mesh {

// The document, two-space indent, final newline included:
//   {"duration": D, "schedule": "rounds" | "serial",
//    "nodes": [{"name": ..., "address": ...[, "error": TEXT]}, ...],
//    "pairs": [{"client": NAME, "server": NAME, "result": {...}, "server_result": {...},
//               "tries": T}
//              or {"client": NAME, "server": NAME, "error": TEXT, "tries": T}, ...],
//    "rounds": R, "elapsed_s": S,
//    "sampled_rounds": [r, ...] | null, "seed": SEED | null,
//    "job_id": TEXT | null, "started_at": "2026-12-17T15:04:05Z" | null, "version": TEXT}
// Members keep this order, and a member added later comes after those before it. A node's
// "error" (only when it had no server) is why, in its own program's words; its pairs' errors are
// then no_server_error's "no server on <node>". A pair's "tries" counts the tests run for it,
// retries included (0 when none could be run); a pair measured after a retry holds that test's
// results, one that failed every try its last error.
// The pairs in measured order, only those of the rounds measured (a pair not measured holds its
// reason as its error, "not measured: interrupted"); "sampled_rounds" and "seed"
// name the rounds measured and the seed that chose them when only some were (null when all
// were), the seed's digits exact; "job_id" is the Slurm job's and "started_at" the run's start in
// UTC, null when unknown; "result" and "server_result" are the objects that
// iperf::format_json writes, indented to their depth; an empty array is written "[]".
// Fails, producing no text, with format_json's "json: unsupported value: +Inf" (or -Inf, NaN) on
// the first number that JSON cannot hold.
[[nodiscard]] orvo::Expected<std::string> format_mesh_json(const MeshResult& result);

}  // namespace orvo::mesh
