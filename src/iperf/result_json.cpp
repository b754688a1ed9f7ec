// Writing a NetworkResult as JSON and reading it back, from one list of its members.
#include "iperf/result_json.hpp"

#include <array>
#include <boost/json/value.hpp>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "json/writer.hpp"

namespace orvo::iperf {
namespace {

struct NumberMember {
  std::string_view key;
  double NetworkResult::* field;
};

// The object's members in the order written: the eight numbers, then "error" when there is one.
constexpr std::array<NumberMember, 8> kNumberMembers{{
    {"min_bps", &NetworkResult::min_bps},
    {"max_bps", &NetworkResult::max_bps},
    {"avg_bps", &NetworkResult::avg_bps},
    {"stdev_bps", &NetworkResult::stdev_bps},
    {"min_ms", &NetworkResult::min_ms},
    {"max_ms", &NetworkResult::max_ms},
    {"avg_ms", &NetworkResult::avg_ms},
    {"jitter_ms", &NetworkResult::jitter_ms},
}};
constexpr std::string_view kErrorKey = "error";

void append_member_start(std::string& out, std::string_view key) {
  out += "  ";
  json::append_string(out, key);
  out += ": ";
}

}  // namespace

orvo::Expected<std::string> format_json(const NetworkResult& result) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kNumberMembers.size(); ++i) {
    const NumberMember& member = kNumberMembers[i];
    const double value = result.*member.field;
    if (orvo::Expected<void> finite = json::require_finite(value); !finite) {
      return std::unexpected(std::move(finite.error()));
    }
    append_member_start(out, member.key);
    json::append_number(out, value);
    const bool last = i + 1 == kNumberMembers.size() && result.error_text.empty();
    out += last ? "\n" : ",\n";
  }
  if (!result.error_text.empty()) {
    append_member_start(out, kErrorKey);
    json::append_string(out, result.error_text);
    out += '\n';
  }
  out += "}\n";
  return out;
}

orvo::Expected<NetworkResult> result_from_json(const boost::json::value& value) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return orvo::fail("not a result: not a JSON object");
  NetworkResult result;
  for (const NumberMember& number : kNumberMembers) {
    const boost::json::value* member = object->if_contains(number.key);
    if (member == nullptr || !member->is_number()) {
      return orvo::fail("not a result: no number \"" + std::string(number.key) + "\"");
    }
    result.*number.field = member->to_number<double>();
  }
  if (const boost::json::value* error = object->if_contains(kErrorKey); error != nullptr) {
    if (!error->is_string()) {
      return orvo::fail("not a result: \"" + std::string(kErrorKey) + "\" is not a string");
    }
    result.error_text = std::string(error->get_string());
  }
  return result;
}

orvo::Expected<void> require_finite_result(const NetworkResult& result) {
  for (const NumberMember& number : kNumberMembers) {
    const double value = result.*number.field;
    if (!std::isfinite(value)) {
      return orvo::fail(std::string(number.key) + " is " +
                        std::string(json::non_finite_name(value)));
    }
  }
  return {};
}

}  // namespace orvo::iperf
