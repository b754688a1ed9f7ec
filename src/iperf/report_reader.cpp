// The iperf3 report record, filled event by event from the incremental JSON reader.
#include "iperf/report_reader.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/document_stream.hpp"
#include "text/utf8.hpp"

namespace orvo::iperf {
namespace {

// What the next value fills. Containers of the record have a slot each; kSkip is anything unknown.
enum class Slot : std::uint8_t {
  kSkip,
  kReport,
  kIntervals,
  kInterval,
  kStreams,
  kStream,
  kError,
  kBitsPerSecond,
  kRtt,
};

struct SlotName {
  std::string_view path;
  std::string_view type;
};

SlotName name_of(Slot slot) {
  switch (slot) {
    case Slot::kIntervals:
      return {"intervals", "[]interval"};
    case Slot::kInterval:
      return {"intervals", "interval"};
    case Slot::kStreams:
      return {"intervals.streams", "[]stream"};
    case Slot::kStream:
      return {"intervals.streams", "stream"};
    case Slot::kError:
      return {"error", "string"};
    case Slot::kBitsPerSecond:
      return {"intervals.streams.bits_per_second", "double"};
    case Slot::kRtt:
      return {"intervals.streams.rtt", "double"};
    case Slot::kReport:
    case Slot::kSkip:
      break;
  }
  return {"", "report"};
}

// A key names a field when it equals the field's name regardless of letter case. Case is folded
// the Unicode way, so that for instance "ſ" (long s) matches "s" as it would in any JSON tool
// that folds case properly. `field` is lower-case ASCII.
bool key_matches(std::string_view key, std::string_view field) {
  for (char f : field) {
    if (key.empty()) return false;
    const auto byte = static_cast<unsigned char>(key.front());
    if (byte < 0x80) {  // the common case, without decoding
      if ((byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte) !=
          static_cast<unsigned char>(f)) {
        return false;
      }
      key.remove_prefix(1);
      continue;
    }
    const text::Decoded decoded = text::decode_utf8(key);
    if (!decoded.valid || text::fold_case(decoded.rune) != static_cast<char32_t>(f)) return false;
    key.remove_prefix(decoded.size);
  }
  return key.empty();
}

// Each byte that does not begin a valid UTF-8 sequence becomes U+FFFD, as a JSON string holds
// characters, not bytes.
std::string scrub_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const text::Decoded decoded = text::decode_utf8(bytes);
    if (decoded.valid) {
      out.append(bytes.substr(0, decoded.size));
    } else {
      text::append_utf8(out, decoded.rune);
    }
    bytes.remove_prefix(decoded.size);
  }
  return out;
}

// Longest key worth keeping: no field name is longer than this even with every letter written as a
// three-byte character that folds to it.
constexpr std::size_t kMaxKeyBytes = 64;

// Most bytes of a number that an error quotes.
constexpr std::size_t kQuotedNumberBytes = 64;

// What stands for the bytes of a string or number that were not kept.
std::string left_out_mark(std::size_t bytes) {
  return "... [" + std::to_string(bytes) + (bytes == 1 ? " more byte]" : " more bytes]");
}

// The length of the longest prefix of `text` that does not end inside a UTF-8 sequence, so that
// a cut never leaves a character half kept.
std::size_t whole_characters(std::string_view text) {
  std::size_t lead = text.size();
  for (std::size_t back = 0; back < 3 && lead > 0; ++back) {
    --lead;
    if ((static_cast<unsigned char>(text[lead]) & 0xC0U) != 0x80U) break;
  }
  if (lead == text.size() || static_cast<unsigned char>(text[lead]) < 0xC0U) return text.size();
  return text::decode_utf8(text.substr(lead)).valid ? text.size() : lead;
}

class ReportHandler {
 public:
  using Result = Iperf3Report;

  void begin() {
    report_ = Iperf3Report();
    stream_ = Iperf3Stream();
    interval_start_ = SampleCounts();
    frames_.clear();
    skip_depth_ = 0;
    next_ = Slot::kReport;
    in_text_ = false;
    text_.clear();
    text_left_out_ = 0;
    key_.clear();
    key_too_long_ = false;
    error_.reset();
  }

  Expected<Iperf3Report> end() {
    if (error_) return std::unexpected(Error(std::move(*error_)));
    return std::move(report_);
  }

  void object_begin() {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return;
    }
    const Slot slot = take_slot();
    switch (slot) {
      case Slot::kReport:
        break;
      case Slot::kInterval:
        interval_start_ = {report_.bandwidth_samples.size(), report_.rtt_samples.size()};
        break;
      case Slot::kStream:
        stream_ = Iperf3Stream();
        break;
      case Slot::kSkip:
        skip_depth_ = 1;
        return;
      default:
        refuse("object", slot);
        skip_depth_ = 1;
        return;
    }
    frames_.push_back(slot);
  }

  void array_begin() {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return;
    }
    const Slot slot = take_slot();
    switch (slot) {
      case Slot::kIntervals:
        // A repeated key replaces what the earlier one gave: forget the samples it added.
        report_.bandwidth_samples.clear();
        report_.rtt_samples.clear();
        break;
      case Slot::kStreams:
        report_.bandwidth_samples.resize(interval_start_.bandwidth);
        report_.rtt_samples.resize(interval_start_.rtt);
        break;
      case Slot::kSkip:
        skip_depth_ = 1;
        return;
      default:
        refuse("array", slot);
        skip_depth_ = 1;
        return;
    }
    frames_.push_back(slot);
  }

  void object_end() { container_end(); }
  void array_end() { container_end(); }

  void key_part(std::string_view part) {
    if (skip_depth_ > 0) return;
    if (key_.size() + part.size() > kMaxKeyBytes) {
      key_too_long_ = true;
    } else {
      key_.append(part);
    }
  }

  void key(std::string_view last_part) {
    if (skip_depth_ > 0) return;
    key_part(last_part);
    next_ = key_too_long_ ? Slot::kSkip : field_for(key_);
    key_.clear();
    key_too_long_ = false;
  }

  void string_part(std::string_view part) {
    if (!in_text_) start_text("string", Slot::kError);
    if (text_slot_ == Slot::kError) keep_text(part);
  }

  void string(std::string_view last_part) {
    string_part(last_part);
    in_text_ = false;
    if (text_slot_ == Slot::kError) report_.add_error(kept_error_text());
  }

  void number_part(std::string_view part) {
    if (!in_text_) start_text("number", Slot::kRtt);
    if (text_slot_ != Slot::kSkip) keep_text(part);
  }

  void number(std::string_view last_part) {
    number_part(last_part);
    in_text_ = false;
    if (text_slot_ == Slot::kSkip) return;
    // A number longer than what is kept is refused whatever its value: its digits are gone.
    const std::optional<double> value =
        text_left_out_ == 0 ? to_double(text_) : std::optional<double>();
    if (!value) {
      refuse("number " + quoted_number(), text_slot_);
      return;
    }
    (text_slot_ == Slot::kRtt ? stream_.rtt : stream_.bits_per_second) = *value;
  }

  void boolean(bool) {
    if (skip_depth_ > 0) return;
    const Slot slot = take_slot();
    if (slot != Slot::kSkip) refuse("bool", slot);
  }

  void null() {
    // A null leaves a field as it was; as a list element it is an empty one, with no samples.
    if (skip_depth_ == 0) (void)take_slot();
  }

 private:
  // The slot the value that starts now fills: an element of the innermost list, or the field named
  // by the last key.
  Slot take_slot() {
    if (!frames_.empty()) {
      if (frames_.back() == Slot::kIntervals) return Slot::kInterval;
      if (frames_.back() == Slot::kStreams) return Slot::kStream;
    }
    return std::exchange(next_, Slot::kSkip);
  }

  void container_end() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return;
    }
    // A stream entry counts once it is complete, since a repeated key may still change it.
    if (frames_.back() == Slot::kStream) report_.add_stream(stream_);
    frames_.pop_back();
    next_ = Slot::kSkip;
  }

  Slot field_for(std::string_view key) const {
    if (frames_.empty()) return Slot::kSkip;
    switch (frames_.back()) {
      case Slot::kReport:
        if (key_matches(key, "intervals")) return Slot::kIntervals;
        if (key_matches(key, "error")) return Slot::kError;
        break;
      case Slot::kInterval:
        if (key_matches(key, "streams")) return Slot::kStreams;
        break;
      case Slot::kStream:
        if (key_matches(key, "bits_per_second")) return Slot::kBitsPerSecond;
        if (key_matches(key, "rtt")) return Slot::kRtt;
        break;
      default:
        break;
    }
    return Slot::kSkip;
  }

  // A string or number begins. `fits` is the slot kind that takes it (kError for text, kRtt
  // standing for both double fields).
  void start_text(std::string_view kind, Slot fits) {
    in_text_ = true;
    text_.clear();
    text_left_out_ = 0;
    text_slot_ = skip_depth_ > 0 ? Slot::kSkip : take_slot();
    const bool is_double_field = text_slot_ == Slot::kRtt || text_slot_ == Slot::kBitsPerSecond;
    const bool accepted = text_slot_ == Slot::kSkip ||
                          (fits == Slot::kError ? text_slot_ == Slot::kError : is_double_field);
    if (!accepted) {
      refuse(std::string(kind), text_slot_);
      text_slot_ = Slot::kSkip;
    }
  }

  // Keeps the next bytes of a string or number up to kMaxTokenBytes and counts the rest, so that
  // one token costs a bounded amount of memory whatever it holds.
  void keep_text(std::string_view part) {
    const std::size_t room = kMaxTokenBytes - text_.size();
    if (part.size() > room) {
      text_left_out_ += part.size() - room;
      part = part.substr(0, room);
    }
    text_.append(part);
  }

  // The error text as read, or its start and how much was left out; each byte that is not UTF-8
  // becomes U+FFFD.
  std::string kept_error_text() const {
    if (text_left_out_ == 0) return scrub_utf8(text_);
    const std::size_t kept = whole_characters(text_);
    return scrub_utf8(std::string_view(text_).substr(0, kept)) +
           left_out_mark(text_.size() - kept + text_left_out_);
  }

  // The number as an error shows it: whole when short, else its start and how much more it had.
  std::string quoted_number() const {
    const std::size_t size = text_.size() + text_left_out_;
    if (size <= kQuotedNumberBytes) return text_;
    return text_.substr(0, kQuotedNumberBytes) + left_out_mark(size - kQuotedNumberBytes);
  }

  // The text is a valid JSON number; it fails only beyond a double's range. from_chars reads
  // subnormals itself and, unlike strtod, whatever the locale.
  static std::optional<double> to_double(const std::string& text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc::result_out_of_range) return value;
    // Refused as out of range, the number is too small or too large for a double: too small reads
    // as zero, of its sign.
    if (!below_one(text)) return std::nullopt;
    return text.starts_with('-') ? -0.0 : 0.0;
  }

  // Whether a valid JSON number's magnitude is below 1, from its digits and exponent alone.
  static bool below_one(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    const std::size_t exponent_at = text.find_first_of("eE");
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
      std::string_view digits = text.substr(exponent_at + 1);
      const bool negative = digits.starts_with('-');
      if (negative || digits.starts_with('+')) digits.remove_prefix(1);
      // An exponent beyond long long's range is far beyond a double's either way.
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
      if (ec == std::errc::result_out_of_range) return negative;
      if (negative) exponent = -exponent;
      text = text.substr(0, exponent_at);
    }
    // The decimal exponent of the leading non-zero digit: the integer digits after leading zeros,
    // or minus the zeros after the point before the first non-zero digit.
    const std::size_t point = std::min(text.find('.'), text.size());
    const std::size_t first = text.find_first_not_of("0.");
    if (first == std::string_view::npos) return true;  // zero
    const long long lead = first < point ? static_cast<long long>(point - first)
                                         : -static_cast<long long>(first - point - 1);
    return lead + exponent <= 0;
  }

  // Remembers the first value of the wrong type; reading goes on so that a syntax error later in
  // the text still wins.
  void refuse(std::string_view found, Slot slot) {
    if (error_) return;
    const SlotName name = name_of(slot);
    std::string message = "cannot read ";
    message.append(found);
    if (name.path.empty()) {
      message.append(" into value of type ").append(name.type);
    } else {
      message.append(" into field ").append(name.path).append(" of type ").append(name.type);
    }
    error_ = std::move(message);
  }

  // Sample counts where the open interval began, to which a repeated "streams" key goes back.
  struct SampleCounts {
    std::size_t bandwidth = 0;
    std::size_t rtt = 0;
  };

  Iperf3Report report_;
  Iperf3Stream stream_;  // the stream entry being read
  SampleCounts interval_start_;
  std::vector<Slot> frames_;  // the record's containers that are open, outermost first
  std::size_t skip_depth_ = 0;
  Slot next_ = Slot::kReport;
  bool in_text_ = false;
  Slot text_slot_ = Slot::kSkip;
  std::string text_;               // the string or number being read, at most kMaxTokenBytes of it
  std::size_t text_left_out_ = 0;  // the bytes of it beyond those
  std::string key_;
  bool key_too_long_ = false;
  std::optional<std::string> error_;
};

using Stream = json::DocumentStream<ReportHandler>;

}  // namespace

struct ReportReader::Impl {
  Stream stream{json::Mode::kSingleDocument};
};

ReportReader::ReportReader() : impl_(std::make_unique<Impl>()) {}
ReportReader::~ReportReader() = default;
ReportReader::ReportReader(ReportReader&&) noexcept = default;
ReportReader& ReportReader::operator=(ReportReader&&) noexcept = default;

void ReportReader::feed(std::string_view bytes) {
  impl_->stream.feed(bytes, [](Expected<Iperf3Report>&&) {});
}

Expected<Iperf3Report> ReportReader::finish() {
  std::optional<Expected<Iperf3Report>> outcome;
  impl_->stream.finish([&](Expected<Iperf3Report>&& o) { outcome.emplace(std::move(o)); });
  assert(outcome);
  return std::move(*outcome);
}

struct ReportStreamReader::Impl {
  explicit Impl(Sink s) : sink(std::move(s)) {}

  // Every object is a report and its outcome goes on. Of a run of other values (or of bytes that
  // begin none) only the first failure does, so that however iperf3's output goes wrong, failures
  // never outnumber its objects and the runs between them: 1 MiB of '"' is one failure, not half
  // a million.
  void hand_on(Expected<Iperf3Report>&& outcome) {
    if (stream.document_is_object()) {
      garbage_told = false;
    } else if (!outcome && std::exchange(garbage_told, true)) {
      return;
    }
    sink(std::move(outcome));
  }

  Sink sink;
  Stream stream{json::Mode::kStream};
  bool garbage_told = false;  // the run of values that are not objects has had its failure
};

ReportStreamReader::ReportStreamReader(Sink sink)
    : impl_(std::make_unique<Impl>(std::move(sink))) {}
ReportStreamReader::~ReportStreamReader() = default;
ReportStreamReader::ReportStreamReader(ReportStreamReader&&) noexcept = default;
ReportStreamReader& ReportStreamReader::operator=(ReportStreamReader&&) noexcept = default;

void ReportStreamReader::feed(std::string_view bytes) {
  impl_->stream.feed(bytes, [this](Expected<Iperf3Report>&& o) { impl_->hand_on(std::move(o)); });
}

void ReportStreamReader::finish() {
  impl_->stream.finish([this](Expected<Iperf3Report>&& o) { impl_->hand_on(std::move(o)); });
}

}  // namespace orvo::iperf
