// Expanding Slurm hostlists, and writing names as one.
#include "mesh/hostlist.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_set>
#include <utility>

namespace orvo::mesh {
namespace {

// Bounds of a range are at most this many digits: larger ones are no node numbers.
constexpr std::size_t kMaxDigits = 9;

// One bracketed list, expanded to its numbers as text.
Expected<std::vector<std::string>> expand_ranges(std::string_view ranges, std::size_t budget) {
  std::vector<std::string> numbers;
  std::size_t start = 0;
  while (start <= ranges.size()) {
    std::size_t comma = ranges.find(',', start);
    if (comma == std::string_view::npos) comma = ranges.size();
    const std::string_view range = ranges.substr(start, comma - start);
    start = comma + 1;

    const std::size_t dash = range.find('-');
    const std::string_view low = range.substr(0, dash);
    const std::string_view high = dash == std::string_view::npos ? low : range.substr(dash + 1);
    const auto numeric = [](std::string_view digits) {
      return !digits.empty() && digits.size() <= kMaxDigits &&
             std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!numeric(low) || !numeric(high)) {
      return fail("\"" + std::string(range) + "\" is not a number or a range of numbers");
    }
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::from_chars(low.data(), low.data() + low.size(), first);
    std::from_chars(high.data(), high.data() + high.size(), last);
    if (last < first) return fail("range \"" + std::string(range) + "\" is not ascending");
    if (last - first >= budget - numbers.size()) return fail("too many names");
    // "01-10" pads to two digits; "1-10" does not pad.
    const std::size_t width = low.size() > 1 && low.front() == '0' ? low.size() : 0;
    for (std::uint32_t n = first; n <= last; ++n) {
      std::string digits = std::to_string(n);
      if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
      numbers.push_back(std::move(digits));
    }
  }
  return numbers;
}

// One item: text with bracketed lists anywhere, expanded to the product of its lists.
Expected<std::vector<std::string>> expand_item(std::string_view item, std::size_t budget) {
  std::vector<std::string> names{""};
  std::size_t at = 0;
  while (at < item.size()) {
    const std::size_t open = item.find_first_of("[]", at);
    if (open == std::string_view::npos) {
      for (std::string& name : names) name.append(item.substr(at));
      break;
    }
    if (item[open] == ']') return fail("\"]\" without \"[\"");
    const std::size_t close = item.find_first_of("[]", open + 1);
    if (close == std::string_view::npos || item[close] == '[') return fail("\"[\" without \"]\"");
    for (std::string& name : names) name.append(item.substr(at, open - at));
    Expected<std::vector<std::string>> numbers =
        expand_ranges(item.substr(open + 1, close - open - 1), budget);
    if (!numbers) return std::unexpected(std::move(numbers.error()));
    if (numbers->size() > budget / names.size()) return fail("too many names");
    std::vector<std::string> product;
    product.reserve(names.size() * numbers->size());
    for (const std::string& name : names) {
      for (const std::string& number : *numbers) product.push_back(name + number);
    }
    names = std::move(product);
    at = close + 1;
  }
  return names;
}

// A name split before its trailing digits, when it has some that a range can hold.
struct NumberedName {
  std::string_view prefix;
  std::string_view digits;  // empty: the name is written as it is
};

NumberedName split_number(std::string_view name) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  const std::string_view digits = name.substr(start);
  // A name that holds hostlist syntax itself cannot be one of a range.
  if (digits.empty() || digits.size() > kMaxDigits || name.find_first_of("[],") != name.npos) {
    return {.prefix = name, .digits = {}};
  }
  return {.prefix = name.substr(0, start), .digits = digits};
}

// `number` as a range with lower bound `low` writes it: padded to low's width when low has
// leading zeros (as expand_ranges reads it).
std::string range_digits(std::uint32_t number, std::string_view low) {
  std::string digits = std::to_string(number);
  const std::size_t width = low.size() > 1 && low.front() == '0' ? low.size() : 0;
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// The bracket's text for `names`, which share a prefix: their ranges, comma-separated.
std::string ranges_of(std::span<const NumberedName> names) {
  std::string ranges;
  std::size_t at = 0;
  while (at < names.size()) {
    const std::string_view low = names[at].digits;
    std::uint32_t last = 0;
    std::from_chars(low.data(), low.data() + low.size(), last);
    std::size_t next = at + 1;
    // The next name continues the range when it is the next number written as the range would.
    while (next < names.size() && names[next].digits == range_digits(last + 1, low)) {
      ++last;
      ++next;
    }
    if (!ranges.empty()) ranges += ',';
    ranges += low;
    if (next - at > 1) ranges += "-" + range_digits(last, low);
    at = next;
  }
  return ranges;
}

}  // namespace

std::string compress_hostlist(std::span<const std::string> names) {
  std::vector<NumberedName> split;
  split.reserve(names.size());
  for (const std::string& name : names) split.push_back(split_number(name));
  std::string hostlist;
  std::size_t at = 0;
  while (at < split.size()) {
    std::size_t next = at + 1;
    if (!split[at].digits.empty()) {
      while (next < split.size() && !split[next].digits.empty() &&
             split[next].prefix == split[at].prefix) {
        ++next;
      }
    }
    if (!hostlist.empty()) hostlist += ',';
    hostlist += split[at].prefix;
    if (next - at == 1) {
      hostlist += split[at].digits;
    } else {
      hostlist += "[" + ranges_of(std::span(split).subspan(at, next - at)) + "]";
    }
    at = next;
  }
  return hostlist;
}

Expected<std::vector<std::string>> expand_hostlist(std::string_view hostlist) {
  const auto invalid = [&](const Error& why) {
    return std::unexpected(Error::wrap("invalid hostlist \"" + std::string(hostlist) + "\"", why));
  };
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t at = 0; at <= hostlist.size(); ++at) {
    const char c = at < hostlist.size() ? hostlist[at] : ',';
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (c != ',' || (depth > 0 && at < hostlist.size())) continue;
    const std::string_view item = hostlist.substr(start, at - start);
    start = at + 1;
    if (item.empty()) return invalid(Error("empty name"));
    Expected<std::vector<std::string>> expanded =
        expand_item(item, kMaxHostlistNames - names.size());
    if (!expanded) return invalid(expanded.error());
    for (std::string& name : *expanded) {
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }
  return names;
}

std::string join_names(std::span<const std::string> names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return joined;
}

}  // namespace orvo::mesh
