// Reading JSON documents incrementally: bytes go in as they arrive, typed records come out.
#pragma once

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/syntax_scanner.hpp"

namespace orvo::json {

enum class Mode {
  // Exactly one document, white space around it allowed ("unexpected end of JSON input" when the
  // input ends early). Its outcome is known only at the end of the input: an error anywhere in the
  // text wins over a wrong type inside the document.
  kSingleDocument,
  // Documents one after another ("unexpected EOF" when the input ends inside one). Each outcome is
  // handed on the moment its document's last byte has been read. After a syntax error the reader
  // resumes at the next line that begins with "{", so one bad document does not end the stream.
  kStream,
};

// Valid JSON that the reader cannot represent (a number whose exponent is out of its range, a \u
// escape that pairs no surrogates) fails its document like a wrong type does: the failure counts
// once the document has ended, and a syntax error in the document (or, for a single document,
// anywhere after it) or the end of the input inside it wins over it. How the input is cut into
// pieces never changes an outcome.

// Events of a document reach the handler without error codes. The handler decides what the bytes
// mean; the stream only knows JSON. A Handler provides:
//   using Result = ...;
//   void begin();                    // a new document starts; forget everything of the last one
//   void object_begin(); void object_end(); void array_begin(); void array_end();
//   void key_part(std::string_view); void key(std::string_view);        // key = the last part
//   void string_part(std::string_view); void string(std::string_view);  // likewise
//   void number_part(std::string_view); void number(std::string_view);  // the number's text
//   void boolean(bool); void null();
//   Expected<Result> end();          // the whole document has been read

namespace detail {

std::size_t skip_space(std::string_view bytes);

// What the fast reader knows about where it stands when it has just read a line break.
struct Position {
  const std::vector<std::uint8_t>* containers;  // 1 = array, 0 = object; outermost first
  bool after_key;                               // the last token was an object key
  char last_significant;                        // the last byte that was not white space
};

// The scanner state at a line break the fast reader accepted (no token can span one).
SyntaxScanner scanner_at(const Position& position);

// Text of a failure that the fast reader found but the scanner did not: input valid to the grammar
// yet refused by the reader (an exponent or a \u escape it cannot represent).
std::string describe_reader_error(const boost::json::error_code& ec);

}  // namespace detail

template <class Handler>
class DocumentStream {
 public:
  using Result = typename Handler::Result;
  using Outcome = Expected<Result>;

  explicit DocumentStream(Mode mode, Handler handler = Handler())
      : mode_(mode), parser_(parse_options(), std::move(handler)) {
    parser_.handler().handler.begin();
  }

  // The handler, for inspection between documents.
  Handler& handler() { return parser_.handler().handler; }

  // Whether the document whose outcome the sink is given (or was given last) began with "{": an
  // object, whole or not, rather than another value or bytes that begin none.
  [[nodiscard]] bool document_is_object() const noexcept { return document_is_object_; }

  // Reads the next bytes of the input. In stream mode `sink(Outcome)` is called for every document
  // that ends (or fails) within them; in single-document mode nothing is delivered before finish().
  template <class Sink>
  void feed(std::string_view bytes, Sink&& sink) {
    while (!bytes.empty()) {
      switch (phase_) {
        case Phase::kParsing:
          bytes = parse(bytes, sink);
          break;
        case Phase::kAfterDocument:
          bytes = check_trailing(bytes);
          break;
        case Phase::kResync:
          bytes = resync(bytes);
          break;
        case Phase::kScanning:
          bytes = scan_refused(bytes, sink);
          break;
        case Phase::kFailed:
          return;
      }
    }
  }

  // The input has ended. Single-document mode delivers its one outcome; stream mode delivers the
  // failure of a document cut short, and nothing after a clean end.
  template <class Sink>
  void finish(Sink&& sink) {
    switch (phase_) {
      case Phase::kParsing:
        if (mode_ == Mode::kSingleDocument || document_started_) finish_document(sink);
        break;
      case Phase::kAfterDocument:
      case Phase::kFailed:
        if (outcome_) sink(std::move(*outcome_));
        break;
      case Phase::kResync:
        break;
      case Phase::kScanning:
        finish_refused(sink);
        break;
    }
    outcome_.reset();
    phase_ = Phase::kParsing;
  }

 private:
  // kScanning: the fast reader refused the current document where the grammar did not; the
  // error scanner walks on to find the document's outcome.
  enum class Phase { kParsing, kAfterDocument, kResync, kScanning, kFailed };

  // Forwards Boost.JSON's events to the handler and keeps the little structure the error scanner
  // needs: the open containers and whether a key was the last token.
  struct Adapter {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit Adapter(Handler h) : handler(std::move(h)) {}

    Handler handler;
    std::vector<std::uint8_t> containers;
    bool after_key = false;

    using ec_t = boost::json::error_code;
    using sv_t = boost::json::string_view;
    static std::string_view view(sv_t s) { return {s.data(), s.size()}; }

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) {
      containers.push_back(0);
      after_key = false;
      handler.object_begin();
      return true;
    }
    bool on_object_end(std::size_t, ec_t&) {
      containers.pop_back();
      after_key = false;
      handler.object_end();
      return true;
    }
    bool on_array_begin(ec_t&) {
      containers.push_back(1);
      after_key = false;
      handler.array_begin();
      return true;
    }
    bool on_array_end(std::size_t, ec_t&) {
      containers.pop_back();
      after_key = false;
      handler.array_end();
      return true;
    }
    bool on_key_part(sv_t s, std::size_t, ec_t&) {
      handler.key_part(view(s));
      return true;
    }
    bool on_key(sv_t s, std::size_t, ec_t&) {
      after_key = true;
      handler.key(view(s));
      return true;
    }
    bool on_string_part(sv_t s, std::size_t, ec_t&) {
      handler.string_part(view(s));
      return true;
    }
    bool on_string(sv_t s, std::size_t, ec_t&) {
      after_key = false;
      handler.string(view(s));
      return true;
    }
    bool on_number_part(sv_t s, ec_t&) {
      handler.number_part(view(s));
      return true;
    }
    bool on_int64(std::int64_t, sv_t s, ec_t&) { return number(s); }
    bool on_uint64(std::uint64_t, sv_t s, ec_t&) { return number(s); }
    bool on_double(double, sv_t s, ec_t&) { return number(s); }
    bool number(sv_t s) {
      after_key = false;
      handler.number(view(s));
      return true;
    }
    bool on_bool(bool b, ec_t&) {
      after_key = false;
      handler.boolean(b);
      return true;
    }
    bool on_null(ec_t&) {
      after_key = false;
      handler.null();
      return true;
    }
    bool on_comment_part(sv_t, ec_t&) { return true; }
    bool on_comment(sv_t, ec_t&) { return true; }
  };

  static boost::json::parse_options parse_options() {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    // Strings are bytes to us; invalid UTF-8 is repaired where a string is used, not refused here.
    options.allow_invalid_utf8 = true;
    return options;
  }

  // Feeds one piece to the fast reader: up to and including the last line break when there is one,
  // since a line break never lies inside a token and so gives the error scanner a clean restart.
  template <class Sink>
  std::string_view parse(std::string_view bytes, Sink& sink) {
    if (!document_started_) {
      const std::size_t first = detail::skip_space(bytes);
      if (first == bytes.size()) {
        // White space between documents belongs to no document.
        last_byte_is_newline_ = bytes.back() == '\n';
        return {};
      }
      document_started_ = true;
      document_is_object_ = bytes[first] == '{';
    }
    const void* newline = ::memrchr(bytes.data(), '\n', bytes.size());
    std::size_t limit = bytes.size();
    if (newline != nullptr) {
      limit = static_cast<std::size_t>(static_cast<const char*>(newline) - bytes.data()) + 1;
    }

    boost::json::error_code ec;
    const std::size_t used = parser_.write_some(true, bytes.data(), limit, ec);
    if (ec) {
      refuse(ec);
      return bytes;  // the error scanner reads these bytes again, from their start
    }
    if (parser_.done()) {
      if (used > 0) last_byte_is_newline_ = bytes[used - 1] == '\n';
      end_document(sink);
      return bytes.substr(used);
    }
    if (newline != nullptr) {
      remember_line_break(bytes.substr(0, limit));
    } else {
      remember_partial_line(bytes.substr(0, limit));
    }
    return bytes.substr(limit);
  }

  template <class Sink>
  void end_document(Sink& sink) {
    Outcome outcome = parser_.handler().handler.end();
    next_document();
    if (mode_ == Mode::kStream) {
      sink(std::move(outcome));
    } else {
      outcome_ = std::move(outcome);
      phase_ = Phase::kAfterDocument;
    }
  }

  template <class Sink>
  void finish_document(Sink& sink) {
    boost::json::error_code ec;
    parser_.write_some(false, "", 0, ec);
    if (!ec && parser_.done()) {
      end_document(sink);
      if (outcome_) sink(std::move(*outcome_));
      return;
    }
    next_document();
    sink(Outcome(std::unexpect, mode_ == Mode::kSingleDocument ? "unexpected end of JSON input"
                                                               : "unexpected EOF"));
  }

  // The fast reader refused a byte of the current document. The error scanner, restarted at the
  // last state the reader vouched for, reads the bytes since then again and decides: a syntax
  // error, or the reader's own refusal once the document has ended. Where the reader stopped
  // within a piece, and which code it gave, depends on where the input was cut; the scanner's
  // answer does not.
  void refuse(const boost::json::error_code& ec) {
    refusal_ = Error(detail::describe_reader_error(ec));
    phase_ = Phase::kScanning;
  }

  // The document was refused by the fast reader; scans on to its first syntax error or, in stream
  // mode, to its end.
  template <class Sink>
  std::string_view scan_refused(std::string_view bytes, Sink& sink) {
    if (!pending_.empty()) {
      std::optional<std::string> message = scanner_.scan(pending_);
      pending_.clear();
      if (message) return fail_syntax(bytes, 0, Error(std::move(*message)), sink);
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (std::optional<std::string> message = scanner_.scan(bytes.substr(i, 1))) {
        return fail_syntax(bytes, i, Error(std::move(*message)), sink);
      }
      if (mode_ == Mode::kStream && scanner_.after_top_level_value()) {
        last_byte_is_newline_ = bytes[i] == '\n';
        Error refusal = std::move(*refusal_);
        next_document();
        phase_ = Phase::kParsing;
        sink(Outcome(std::unexpect, std::move(refusal)));
        return bytes.substr(i + 1);
      }
    }
    last_byte_is_newline_ = bytes.back() == '\n';
    return {};
  }

  // The input ended while the scanner walked a refused document.
  template <class Sink>
  void finish_refused(Sink& sink) {
    const char* cut_short =
        mode_ == Mode::kSingleDocument ? "unexpected end of JSON input" : "unexpected EOF";
    Error error = scanner_.at_top_level_end() ? std::move(*refusal_) : Error(cut_short);
    next_document();
    sink(Outcome(std::unexpect, std::move(error)));
  }

  // The scanner refused `bytes[at]` (at 0 also when the refused byte came before `bytes`).
  // Returns the bytes from the refused one on, where a stream resynchronises.
  template <class Sink>
  std::string_view fail_syntax(std::string_view bytes, std::size_t at, Error error, Sink& sink) {
    const bool line_start = at == 0 ? last_byte_is_newline_ : bytes[at - 1] == '\n';
    next_document();
    if (mode_ == Mode::kStream) {
      sink(Outcome(std::unexpect, std::move(error)));
      phase_ = Phase::kResync;
      resync_line_start_ = line_start;
    } else {
      outcome_ = Outcome(std::unexpect, std::move(error));
      phase_ = Phase::kFailed;
    }
    return bytes.substr(at);
  }

  // Single-document mode: only white space may follow the document.
  std::string_view check_trailing(std::string_view bytes) {
    const std::size_t first = detail::skip_space(bytes);
    if (first < bytes.size()) {
      SyntaxScanner scanner({}, SyntaxScanner::Step::kEndTop);
      outcome_ = Outcome(std::unexpect, *scanner.scan(bytes.substr(first, 1)));
      phase_ = Phase::kFailed;
    }
    return {};
  }

  // Stream mode after a syntax error: skip to the next line that begins with "{".
  std::string_view resync(std::string_view bytes) {
    while (!bytes.empty()) {
      if (resync_line_start_ && bytes.front() == '{') {
        phase_ = Phase::kParsing;
        return bytes;
      }
      const void* newline = std::memchr(bytes.data(), '\n', bytes.size());
      if (newline == nullptr) {
        resync_line_start_ = false;
        last_byte_is_newline_ = false;
        return {};
      }
      bytes.remove_prefix(
          static_cast<std::size_t>(static_cast<const char*>(newline) - bytes.data()) + 1);
      resync_line_start_ = true;
      last_byte_is_newline_ = true;
    }
    return bytes;
  }

  // A document has ended or failed: the next one starts from scratch.
  void next_document() {
    parser_.reset();
    Adapter& adapter = parser_.handler();
    adapter.containers.clear();
    adapter.after_key = false;
    adapter.handler.begin();
    scanner_ = SyntaxScanner();
    pending_.clear();
    refusal_.reset();
    document_started_ = false;
  }

  // `bytes` ended with a line break and was accepted: restart the error scanner's state here.
  void remember_line_break(std::string_view bytes) {
    last_byte_is_newline_ = true;
    char last = 0;
    const std::size_t end = bytes.find_last_not_of(" \t\r\n");
    if (end != std::string_view::npos) {
      last = bytes[end];
    } else {
      const std::size_t pending_end = pending_.find_last_not_of(" \t\r\n");
      if (pending_end == std::string::npos) {
        pending_.clear();  // nothing but white space since the last restart point
        return;
      }
      last = pending_[pending_end];
    }
    const Adapter& adapter = parser_.handler();
    scanner_ = detail::scanner_at({&adapter.containers, adapter.after_key, last});
    pending_.clear();
  }

  // `bytes` was accepted but ended inside a line: keep it for the error scanner, and when a line
  // grows too long to keep, move the scanner's state past it instead.
  void remember_partial_line(std::string_view bytes) {
    last_byte_is_newline_ = false;
    pending_.append(bytes);
    if (pending_.size() > kMaxPending) {
      (void)scanner_.scan(pending_);
      pending_.clear();
    }
  }

  static constexpr std::size_t kMaxPending = 64 * 1024;

  Mode mode_;
  boost::json::basic_parser<Adapter> parser_;
  Phase phase_ = Phase::kParsing;
  std::optional<Outcome> outcome_;  // single-document mode: the outcome, delivered at the end
  bool document_started_ = false;   // a byte other than white space belongs to the current document
  bool document_is_object_ = false;  // the current (or last) document began with "{"
  SyntaxScanner scanner_;            // the grammar's state where pending_ begins
  std::string pending_;              // accepted bytes since scanner_'s state
  std::optional<Error> refusal_;     // kScanning: the fast reader's refusal, for the document's end
  bool last_byte_is_newline_ = true;
  bool resync_line_start_ = false;
};

}  // namespace orvo::json
