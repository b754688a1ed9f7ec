// Flag definitions, the parser for a command's words and the flag table of its usage text.
#include "cli/flags.hpp"

#include <algorithm>
#include <cassert>
#include <string>

#include "cli/values.hpp"
#include "text/quote.hpp"

namespace orvo::cli {
namespace {

// Word printed after a value-taking flag in the usage table; table_entry never prints "bool",
// since booleans take no value.
[[nodiscard]] const char* type_word(FlagKind kind) noexcept {
  switch (kind) {
    case FlagKind::kText:
      return "string";
    case FlagKind::kInt:
      return "int";
    case FlagKind::kUint:
      return "uint";
    case FlagKind::kBool:
      return "bool";
  }
  return "";
}

// Works on the stored default text: the integer kinds hold std::to_string output, so only 0 counts
// as empty, and booleans only "false". These defaults get no "(default ...)" note in table().
[[nodiscard]] bool is_empty_default(const Flag& flag) {
  switch (flag.kind()) {
    case FlagKind::kText:
      return flag.default_text().empty();
    case FlagKind::kInt:
    case FlagKind::kUint:
      return flag.default_text() == "0";
    case FlagKind::kBool:
      return flag.default_text() == "false";
  }
  return false;
}

// Stores a successfully read value, or turns the reader's failure into the flag's error.
template <class T, class Reader>
[[nodiscard]] Expected<void> store(const Flag& flag, std::string_view value, T* target,
                                   Reader read) {
  // On failure the target is untouched and the message reads e.g. invalid argument "x" for "-p,
  // --port" flag: followed by the reader's reason.
  auto parsed = read(value);
  if (!parsed) {
    return fail("invalid argument " + text::quote(value) + " for " +
                text::quote(flag.display_name()) + " flag: " + parsed.error().message());
  }
  *target = *parsed;
  return {};
}

// The byte is widened through unsigned char so bytes at or above 0x80 reach quote_rune as positive
// values. `group` is what remains of the word at the failing letter: with j boolean, "-jx" reports
// 'x' in -x.
[[nodiscard]] std::string letter_in_group(char letter, std::string_view group) {
  return text::quote_rune(static_cast<unsigned char>(letter)) + " in -" +
         text::escape_controls(group);
}

[[nodiscard]] std::string table_entry(const Flag& flag) {
  // Both forms put "--" in column seven: "  -p, " and the six spaces are each six characters wide,
  // so long names line up.
  std::string entry = flag.shorthand() != kNoShorthand
                          ? std::string("  -") + flag.shorthand() + ", --" + flag.name()
                          : "      --" + flag.name();
  if (flag.takes_value()) entry.append(" ").append(type_word(flag.kind()));
  return entry;
}

}  // namespace

Flag::Flag(std::string name, char shorthand, std::string help, FlagKind kind,
           std::string default_text, Target target)
    : name_(std::move(name)),
      shorthand_(shorthand),
      help_(std::move(help)),
      kind_(kind),
      default_text_(std::move(default_text)),
      target_(target) {}

std::string Flag::display_name() const {
  if (shorthand_ == kNoShorthand) return "--" + name_;
  return std::string("-") + shorthand_ + ", --" + name_;
}

bool Flag::bool_value() const {
  // Only the assert checks the kind. If it is compiled out, std::get throws
  // std::bad_variant_access when the target is not a bool pointer.
  assert(kind_ == FlagKind::kBool);
  return *std::get<bool*>(target_);
}

Flag& Flag::require() noexcept {
  // Returns the flag so the call can be chained straight onto an add_* call.
  required_ = true;
  return *this;
}

Expected<void> Flag::set(std::string_view value) {
  // Text flags take any value, so `stored` stays at its default success and the flag is marked
  // changed. For the other kinds changed_ is set only when the reader accepted the value.
  Expected<void> stored;
  switch (kind_) {
    case FlagKind::kText:
      *std::get<std::string*>(target_) = std::string(value);
      break;
    case FlagKind::kInt:
      stored = store(*this, value, std::get<std::int64_t*>(target_), parse_int);
      break;
    case FlagKind::kUint:
      stored = store(*this, value, std::get<std::uint64_t*>(target_), parse_uint);
      break;
    case FlagKind::kBool:
      stored = store(*this, value, std::get<bool*>(target_), parse_bool);
      break;
  }
  if (stored) changed_ = true;
  return stored;
}

Flag& FlagSet::add_string(std::string name, char shorthand, std::string default_value,
                          std::string help, std::string& target) {
  // The bound variable holds the default from the moment of registration, so an unparsed or
  // flag-less run still reads the default.
  target = default_value;
  return add(std::move(name), shorthand, std::move(help), FlagKind::kText, std::move(default_value),
             &target);
}

Flag& FlagSet::add_int(std::string name, char shorthand, std::int64_t default_value,
                       std::string help, std::int64_t& target) {
  target = default_value;
  return add(std::move(name), shorthand, std::move(help), FlagKind::kInt,
             std::to_string(default_value), &target);
}

Flag& FlagSet::add_uint(std::string name, char shorthand, std::uint64_t default_value,
                        std::string help, std::uint64_t& target) {
  target = default_value;
  return add(std::move(name), shorthand, std::move(help), FlagKind::kUint,
             std::to_string(default_value), &target);
}

Flag& FlagSet::add_bool(std::string name, char shorthand, bool default_value, std::string help,
                        bool& target) {
  target = default_value;
  // These two spellings are the ones is_empty_default compares against, so a false default prints
  // no note.
  return add(std::move(name), shorthand, std::move(help), FlagKind::kBool,
             default_value ? "true" : "false", &target);
}

Flag& FlagSet::add(std::string name, char shorthand, std::string help, FlagKind kind,
                   std::string default_text, Flag::Target target) {
  // Names that the parser could never match are programming errors, not user errors.
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos);
  // "-" and "=" are excluded because parse_shorthands reads them as syntax and would never match
  // them as letters.
  assert(shorthand != '-' && shorthand != '=');
  assert(find(name) == nullptr);
  // kNoShorthand is skipped here, so any number of flags may have no shorthand.
  assert(shorthand == kNoShorthand || find_shorthand(shorthand) == nullptr);
  // Built with new rather than std::make_unique because the Flag constructor is private and only
  // FlagSet is its friend.
  flags_.push_back(std::unique_ptr<Flag>(new Flag(std::move(name), shorthand, std::move(help), kind,
                                                  std::move(default_text), target)));
  return *flags_.back();
}

Flag* FlagSet::find(std::string_view name) noexcept {
  for (const auto& flag : flags_) {
    if (flag->name() == name) return flag.get();
  }
  return nullptr;
}

// The const overloads forward to the non-const searches, which only read the list.
const Flag* FlagSet::find(std::string_view name) const noexcept {
  return const_cast<FlagSet*>(this)->find(name);
}

Flag* FlagSet::find_shorthand(char shorthand) noexcept {
  // Keeps flags without a shorthand from matching a '\0' letter inside a group.
  if (shorthand == kNoShorthand) return nullptr;
  for (const auto& flag : flags_) {
    if (flag->shorthand() == shorthand) return flag.get();
  }
  return nullptr;
}

const Flag* FlagSet::find_shorthand(char shorthand) const noexcept {
  return const_cast<FlagSet*>(this)->find_shorthand(shorthand);
}

std::vector<const Flag*> FlagSet::sorted() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const auto& flag : flags_) sorted.push_back(flag.get());
  // Projecting on Flag::name orders by long name; add's assert makes names unique, so no ties
  // arise.
  std::ranges::sort(sorted, {}, &Flag::name);
  return sorted;
}

Expected<std::vector<std::string>> FlagSet::parse(std::span<const std::string> words) {
  std::vector<std::string> positional;
  std::size_t next = 0;
  while (next < words.size()) {
    const std::string& word = words[next++];
    // Covers the empty word, a lone "-" and any word not starting with "-".
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      // Every word after "--" is positional as typed, even one like "-x".
      positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(next),
                        words.end());
      break;
    }
    // `next` is passed by reference, so a flag that consumes the following word moves the loop
    // past it.
    auto parsed =
        word[1] == '-' ? parse_long(word, words, next) : parse_shorthands(word, words, next);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
  }
  return positional;
}

Expected<void> FlagSet::parse_long(const std::string& word, std::span<const std::string> words,
                                   std::size_t& next) {
  const std::string_view name_and_value = std::string_view(word).substr(2);
  // front() has a character to read: the word is at least two bytes, starts with "--", and "--"
  // alone returned above. "---x" and "--=x" are rejected here.
  if (name_and_value.front() == '-' || name_and_value.front() == '=') {
    return fail("bad flag syntax: " + text::escape_controls(word));
  }
  const std::size_t equals = name_and_value.find('=');
  const std::string_view name = name_and_value.substr(0, equals);
  Flag* flag = find(name);
  if (flag == nullptr) return fail("unknown flag: --" + text::escape_controls(name));
  // The value runs from the first "="; it may be empty ("--host=" stores ""), and this is the only
  // long form in which a boolean takes a value ("--verbose=false").
  if (equals != std::string_view::npos) return flag->set(name_and_value.substr(equals + 1));
  if (!flag->takes_value()) return flag->set("true");
  // A flag that needs a value takes the next word whatever it looks like, even "--json".
  if (next < words.size()) return flag->set(words[next++]);
  return fail("flag needs an argument: " + text::escape_controls(word));
}

Expected<void> FlagSet::parse_shorthands(const std::string& word,
                                         std::span<const std::string> words, std::size_t& next) {
  std::string_view group = std::string_view(word).substr(1);
  while (!group.empty()) {
    const char letter = group.front();
    Flag* flag = find_shorthand(letter);
    if (flag == nullptr) return fail("unknown shorthand flag: " + letter_in_group(letter, group));
    Expected<void> stored;
    // Trace "-jp600" with j boolean and p an int: j is set to true and removed, leaving "p600"; p
    // takes a value and gets "600". "-p=5" takes this branch and stores "5".
    if (group.size() > 2 && group[1] == '=') {
      stored = flag->set(group.substr(2));
      group = {};
    } else if (!flag->takes_value()) {
      stored = flag->set("true");
      group.remove_prefix(1);
    } else if (group.size() > 1) {
      // The first letter that needs a value takes the rest of the group as that value.
      stored = flag->set(group.substr(1));
      group = {};
    } else if (next < words.size()) {
      stored = flag->set(words[next++]);
      group = {};
    } else {
      return fail("flag needs an argument: " + letter_in_group(letter, group));
    }
    // The first failure ends the group; letters before it have already been set.
    if (!stored) return stored;
  }
  return {};
}

std::vector<std::string> FlagSet::missing_required() const {
  std::vector<std::string> missing;
  // Walking sorted() rather than flags_ is what gives the byte order of names.
  for (const Flag* flag : sorted()) {
    if (flag->required() && !flag->changed()) missing.push_back(flag->name());
  }
  return missing;
}

std::string FlagSet::table() const {
  const std::vector<const Flag*> flags = sorted();
  std::vector<std::string> entries;
  std::size_t widest = 0;
  for (const Flag* flag : flags) {
    entries.push_back(table_entry(*flag));
    widest = std::max(widest, entries.back().size());
  }
  // Help lines after a newline restart under the first help line: the widest entry plus its
  // three-space gap.
  const std::string continuation = "\n" + std::string(widest + 3, ' ');
  std::string table;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const Flag& flag = *flags[i];
    std::string description = flag.help();
    if (!is_empty_default(flag)) {
      description.append(" (default ")
          .append(flag.kind() == FlagKind::kText ? text::quote(flag.default_text())
                                                 : flag.default_text())
          .append(")");
    }
    // Entries "  -p, --port int" (16 bytes) and "      --name string" (19) give widest 19, so port
    // gets 19 - 16 + 3 = 6 spaces and name 3.
    table.append(entries[i]).append(widest - entries[i].size() + 3, ' ');
    for (const char c : description) {
      if (c == '\n') {
        table.append(continuation);
      } else {
        table.push_back(c);
      }
    }
    table.push_back('\n');
  }
  return table;
}

}  // namespace orvo::cli
