// Slurm's hostlist notation: "node[1-4,7]", "gpu[01-16],login1", expanded to names and back.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvo::mesh {

// The most names one hostlist may expand to: far beyond any allocation, and a bound on the memory
// that a mistyped range ("n[1-999999999]") could take.
inline constexpr std::size_t kMaxHostlistNames = 1U << 20;

// Expands `hostlist` into its names, in the order written, each name once (a repeat is dropped).
// Items are separated by commas outside brackets; an item may hold bracketed ranges anywhere
// ("rack[1-2]-node[1-3]" is the product, the last range varying fastest), each a comma list of
// numbers and ascending ranges. A range keeps the width of its lower bound when that has leading
// zeros ("[08-10]": 08 09 10). Fails with "invalid hostlist \"<text>\": <why>" on an empty item,
// an unbalanced bracket, a range that is not ascending or not numeric, or more than
// kMaxHostlistNames names.
[[nodiscard]] Expected<std::vector<std::string>> expand_hostlist(std::string_view hostlist);

// The names in hostlist notation, as Slurm writes an allocation ("node[1-4,7],login1"): each run
// of names in a row that share a prefix before their last digits written once, with their
// numbers as ranges that keep leading zeros ("gpu[08-10]"). expand_hostlist() of it gives the
// names back in the same order; a name with no trailing digits, or more than a range takes, stays
// as it is.
[[nodiscard]] std::string compress_hostlist(std::span<const std::string> names);

// The names joined by commas, as scontrol and srun take them.
[[nodiscard]] std::string join_names(std::span<const std::string> names);

}  // namespace orvo::mesh
