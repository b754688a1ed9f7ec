// The JSON form of a mesh result: one document for the whole matrix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mesh/mesh_result.hpp"
#include "mesh/verdict.hpp"

namespace orvo::mesh {

// The document, two-space indent, final newline included:
//   {"duration": D, "schedule": "rounds" | "serial",
//    "nodes": [{"name": ..., "address": ...[, "error": TEXT]}, ...],
//    "pairs": [{"client": NAME, "server": NAME, "result": {...}, "server_result": {...},
//               "tries": T[, "change_percent": C]}
//              or {"client": NAME, "server": NAME, "error": TEXT, "tries": T}, ...],
//    "rounds": R, "elapsed_s": S,
//    "sampled_rounds": [r, ...] | null, "seed": SEED | null,
//    "job_id": TEXT | null, "started_at": "2026-12-17T15:04:05Z" | null, "version": TEXT,
//    "verdict": {"status": 0 | 1 | 2, "threshold_bps": BPS | null,
//                "rule": "min_bandwidth" | "relative", "median_bps": BPS | null,
//                "slow": [{"client": NAME, "server": NAME, "bps": BPS[, "drop_percent": P]}, ...],
//                "suspects": [{"kind": "node", "node": NAME,
//                              "direction": "sending" | "receiving" | "both" | "failing",
//                              "pairs": K, "of": M, "median_bps": BPS | null,
//                              "elsewhere_bps": BPS | null, "cause": TEXT | null}
//                             or {"kind": "link", "client": NAME, "server": NAME, "bps": BPS
//                                 [, "drop_percent": P]}, ...]
//                [, "baseline": {"started_at": TEXT | null, "only_here": [NAME, ...],
//                                "only_there": [NAME, ...]}]}}
// Members keep this order, and a member added later comes after those before it. A node's
// "error" (only when it had no server) is why, in its own program's words; its pairs' errors are
// then no_server_error's "no server on <node>". A pair's "tries" counts the tests run for it,
// retries included (0 when none could be run); a pair measured after a retry holds that test's
// results, one that failed every try its last error.
// "verdict" is `verdict` (judge_mesh of this result): the status the run ends with when nothing
// else failed, the threshold and its rule, the median of the measured pairs (null when none was),
// the slow pairs in measured order ("drop_percent" when a fall from the baseline made one slow),
// the suspects (a slow node's medians, a failing node's "cause"; null where a kind has none) and,
// with a baseline, its start and the nodes of one run and not the other; a measured pair the
// baseline measured too holds its "change_percent".
// The pairs in measured order, only those of the rounds measured (a pair not measured holds its
// reason as its error, "not measured: interrupted"); "sampled_rounds" and "seed"
// name the rounds measured and the seed that chose them when only some were (null when all
// were), the seed's digits exact; "job_id" is the Slurm job's and "started_at" the run's start in
// UTC, null when unknown; "result" and "server_result" are the objects that
// iperf::format_json writes, indented to their depth; an empty array is written "[]".
// Fails, producing no text, with format_json's "json: unsupported value: +Inf" (or -Inf, NaN) on
// the first number that JSON cannot hold.
[[nodiscard]] orvo::Expected<std::string> format_mesh_json(const MeshResult& result,
                                                           const Verdict& verdict);

// The same document handed to `sink` in pieces of about kJsonPieceBytes as it is made, so that a
// large matrix's document is never held whole; `sink` returns false to stop it there. True when
// the whole document was handed on, false when the sink stopped it; fails as format_mesh_json does,
// before any piece.
inline constexpr std::size_t kJsonPieceBytes = std::size_t{1} << 20;
using JsonSink = std::function<bool(std::string_view piece)>;
[[nodiscard]] orvo::Expected<bool> write_mesh_json(const MeshResult& result, const Verdict& verdict,
                                                   const JsonSink& sink);

}  // namespace orvo::mesh
