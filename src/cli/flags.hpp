// Typed flags bound to program variables, and the flag set that parses a command's words.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace orvo::cli {

// Passed as the shorthand of a flag that has none.
inline constexpr char kNoShorthand = '\0';

enum class FlagKind { kText, kInt, kUint, kBool };

// One flag: its names, help text, default and the variable it writes. Made by FlagSet, which
// owns it; references to it stay valid for the life of the set.
class Flag {
 public:
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] char shorthand() const noexcept { return shorthand_; }  // kNoShorthand if none
  [[nodiscard]] const std::string& help() const noexcept { return help_; }
  [[nodiscard]] FlagKind kind() const noexcept { return kind_; }
  // The default as text: "localhost", "5", "false".
  [[nodiscard]] const std::string& default_text() const noexcept { return default_text_; }
  [[nodiscard]] bool required() const noexcept { return required_; }
  // True once a value was given on the command line, even one equal to the default.
  [[nodiscard]] bool changed() const noexcept { return changed_; }
  // Booleans take no separate value: written alone they mean true.
  [[nodiscard]] bool takes_value() const noexcept { return kind_ != FlagKind::kBool; }

  // "-p, --port", or "--port" for a flag without shorthand.
  [[nodiscard]] std::string display_name() const;

  // The current value of a boolean flag's variable. Only for kBool.
  [[nodiscard]] bool bool_value() const;

  // Marks the flag required: its command's action does not run unless it was given.
  Flag& require() noexcept;

  // Reads `value` by the flag's type, stores it in the bound variable and marks the flag
  // changed. On a value the type does not take, the variable is left alone and the error reads
  // `invalid argument "<value>" for "-p, --port" flag: <reason>`.
  [[nodiscard]] Expected<void> set(std::string_view value);

 private:
  friend class FlagSet;
  using Target = std::variant<std::string*, std::int64_t*, std::uint64_t*, bool*>;

  Flag(std::string name, char shorthand, std::string help, FlagKind kind, std::string default_text,
       Target target);

  std::string name_;
  char shorthand_;
  std::string help_;
  FlagKind kind_;
  std::string default_text_;
  Target target_;
  bool required_ = false;
  bool changed_ = false;
};

// The flags of one command. Each add_* assigns the default to the variable at once; the
// variable must outlive the set. Long names and shorthands must be unique within the set.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  Flag& add_string(std::string name, char shorthand, std::string default_value, std::string help,
                   std::string& target);
  Flag& add_int(std::string name, char shorthand, std::int64_t default_value, std::string help,
                std::int64_t& target);
  Flag& add_uint(std::string name, char shorthand, std::uint64_t default_value, std::string help,
                 std::uint64_t& target);
  Flag& add_bool(std::string name, char shorthand, bool default_value, std::string help,
                 bool& target);

  [[nodiscard]] Flag* find(std::string_view name) noexcept;
  [[nodiscard]] const Flag* find(std::string_view name) const noexcept;
  [[nodiscard]] Flag* find_shorthand(char shorthand) noexcept;
  [[nodiscard]] const Flag* find_shorthand(char shorthand) const noexcept;

  [[nodiscard]] bool empty() const noexcept { return flags_.empty(); }
  // In ascending byte order of long names.
  [[nodiscard]] std::vector<const Flag*> sorted() const;

  // Parses `words` as flags and positional words, in any mix, and returns the positional ones
  // in order. Forms: --name value, --name=value, -n value, -nvalue, -n=value; booleans alone
  // mean true and take a value only after "="; shorthands group (-jn, -jp600). "--" ends the
  // flags; a lone "-" and the empty word are positional. Stops at the first word it cannot
  // parse; flags before it have already been set. Errors: "unknown flag: --x",
  // "unknown shorthand flag: 'x' in -xj", "flag needs an argument: --port",
  // "flag needs an argument: 'p' in -p", "bad flag syntax: ---x", and Flag::set's errors. The
  // word as typed is shown with its control characters escaped (text::escape_controls).
  [[nodiscard]] Expected<std::vector<std::string>> parse(std::span<const std::string> words);

  // Long names of required flags not given on the command line, in ascending byte order.
  [[nodiscard]] std::vector<std::string> missing_required() const;

  // One line per flag in ascending byte order of long names: the entry ("  -p, --port int" or
  // "      --name"), padding so that every help text starts three columns after the longest
  // entry, the help text and " (default ...)" unless the default is the type's empty value.
  [[nodiscard]] std::string table() const;

 private:
  Flag& add(std::string name, char shorthand, std::string help, FlagKind kind,
            std::string default_text, Flag::Target target);
  [[nodiscard]] Expected<void> parse_long(const std::string& word,
                                          std::span<const std::string> words, std::size_t& next);
  [[nodiscard]] Expected<void> parse_shorthands(const std::string& word,
                                                std::span<const std::string> words,
                                                std::size_t& next);

  // unique_ptr keeps each Flag where it is, so references handed out stay valid.
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace orvo::cli
