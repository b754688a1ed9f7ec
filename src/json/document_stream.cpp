// The parts of the document reader that do not depend on the handler.
#include "json/document_stream.hpp"

namespace orvo::json::detail {

std::size_t skip_space(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && is_space(static_cast<unsigned char>(bytes[i]))) ++i;
  return i;
}

SyntaxScanner scanner_at(const Position& position) {
  using Container = SyntaxScanner::Container;
  using Step = SyntaxScanner::Step;
  const std::vector<std::uint8_t>& kinds = *position.containers;
  if (kinds.empty()) return SyntaxScanner();

  // Every enclosing container is busy with one of its values; only the innermost one can be
  // anywhere else.
  std::vector<Container> containers;
  containers.reserve(kinds.size());
  for (std::uint8_t kind : kinds) {
    containers.push_back(kind == 1 ? Container::kArrayValue : Container::kObjectValue);
  }
  const bool in_array = kinds.back() == 1;
  Container& innermost = containers.back();
  Step step = Step::kEndValue;
  switch (position.last_significant) {
    case '{':
      innermost = Container::kObjectKey;
      step = Step::kBeginKeyOrEmpty;
      break;
    case '[':
      step = Step::kBeginValueOrEmpty;
      break;
    case ':':
      step = Step::kBeginValue;
      break;
    case ',':
      if (!in_array) innermost = Container::kObjectKey;
      step = in_array ? Step::kBeginValue : Step::kBeginKey;
      break;
    default:
      // The last token has ended: a key awaits its colon, a value its comma or closing bracket.
      if (position.after_key) innermost = Container::kObjectKey;
      break;
  }
  return SyntaxScanner(std::move(containers), step);
}

std::string describe_reader_error(const boost::json::error_code& ec) {
  using boost::json::error;
  if (ec == error::exponent_overflow) return "number out of range";
  if (ec == error::too_deep) return "exceeded max depth";
  // Within valid \u escapes the reader refuses only surrogates that do not pair, but the code it
  // gives depends on where the input was cut: across a cut inside the escapes it can say "syntax
  // error" or "expected hex digit" for the same bytes.
  if (ec == error::illegal_leading_surrogate || ec == error::illegal_trailing_surrogate ||
      ec == error::syntax || ec == error::expected_hex_digit) {
    return "invalid \\u escape: unpaired surrogate";
  }
  return ec.message();
}

}  // namespace orvo::json::detail
