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

// Each key is paired with the member it names, so that writing, reading back and the finiteness
// check all walk this one table in the same order; a member added here changes all three and the
// array's size.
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
// Kept apart from the numbers because its value is a string and the member is optional.
constexpr std::string_view kErrorKey = "error";

// Where the object's punctuation and white space go: the same members, written pretty or on one
// line.
struct Layout {
  std::string_view open;
  std::string_view indent;
  std::string_view colon;
  std::string_view comma;
  std::string_view close;
};
// The pretty close ends in "\n}\n", which gives format_json its final newline; the one-line form
// has no white space at all.
constexpr Layout kPretty{"{\n", "  ", ": ", ",\n", "\n}\n"};
constexpr Layout kOneLine{"{", "", ":", ",", "}"};

void append_member_start(std::string& out, const Layout& layout, std::string_view key) {
  out += layout.indent;
  json::append_string(out, key);
  out += layout.colon;
}

orvo::Expected<std::string> format_object(const NetworkResult& result, const Layout& layout) {
  std::string out(layout.open);
  for (std::size_t i = 0; i < kNumberMembers.size(); ++i) {
    const NumberMember& member = kNumberMembers[i];
    const double value = result.*member.field;
    // Finiteness is checked before the member is appended, so the first infinity or NaN returns
    // its error and the text built so far is dropped.
    if (orvo::Expected<void> finite = json::require_finite(value); !finite) {
      return std::unexpected(std::move(finite.error()));
    }
    // The comma goes before every member but the first, so there is never a trailing one; "error"
    // always follows the eight numbers and so always takes a comma.
    if (i > 0) out += layout.comma;
    append_member_start(out, layout, member.key);
    json::append_number(out, value);
  }
  // An empty error_text writes no member, and reading back leaves error_text empty, so both
  // directions agree.
  if (!result.error_text.empty()) {
    out += layout.comma;
    append_member_start(out, layout, kErrorKey);
    json::append_string(out, result.error_text);
  }
  out += layout.close;
  return out;
}

}  // namespace

orvo::Expected<std::string> format_json(const NetworkResult& result) {
  return format_object(result, kPretty);
}

orvo::Expected<std::string> format_json_line(const NetworkResult& result) {
  return format_object(result, kOneLine);
}

orvo::Expected<NetworkResult> result_from_json(const boost::json::value& value) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return orvo::fail("not a result: not a JSON object");
  NetworkResult result;
  for (const NumberMember& number : kNumberMembers) {
    const boost::json::value* member = object->if_contains(number.key);
    // A member present but holding a string or null fails as if it were missing.
    if (member == nullptr || !member->is_number()) {
      return orvo::fail("not a result: no number \"" + std::string(number.key) + "\"");
    }
    result.*number.field = member->to_number<double>();
  }
  // No "error" key leaves error_text as NetworkResult's default.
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
