// Tests of flag definitions and the flag table, beyond what the product tree's runs show.
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::cli {
namespace {

TEST(FlagTable, AlignsHelpTextsAndShowsNonEmptyDefaults) {
  FlagSet flags;
  std::string name;
  std::string empty_text;
  std::int64_t count = 0;
  std::uint64_t size = 0;
  bool verbose = false;
  bool colour = false;
  flags.add_string("name", 'N', "a \"b\"\tc", "Name to use", name);
  flags.add_string("label", kNoShorthand, "", "Label", empty_text);
  flags.add_int("count", 'c', -3, "How many\nat most", count);
  flags.add_uint("size", kNoShorthand, 0, "Size", size);
  flags.add_bool("verbose", 'v', false, "Talk more", verbose);
  flags.add_bool("colour", kNoShorthand, true, "Use colour", colour);
  // Sorted by long name; texts start three columns after the longest entry
  // ("      --label string", 20 characters); a line break in a help text is indented to match.
  EXPECT_EQ(flags.table(),
            "      --colour         Use colour (default true)\n"
            "  -c, --count int      How many\n"
            "                       at most (default -3)\n"
            "      --label string   Label\n"
            "  -N, --name string    Name to use (default \"a \\\"b\\\"\\tc\")\n"
            "      --size uint      Size\n"
            "  -v, --verbose        Talk more\n");
}

TEST(FlagTable, IsEmptyForNoFlags) {
  const FlagSet flags;
  EXPECT_TRUE(flags.empty());
  EXPECT_EQ(flags.table(), "");
}

TEST(Flag, AssignsTheDefaultAtOnceAndTracksWhatWasGiven) {
  FlagSet flags;
  std::int64_t port = 99;
  bool json = true;
  Flag& port_flag = flags.add_int("port", 'p', 0, "Port", port).require();
  flags.add_bool("json", 'j', false, "JSON", json);
  EXPECT_EQ(port, 0);
  EXPECT_FALSE(json);
  EXPECT_TRUE(port_flag.required());
  EXPECT_EQ(flags.missing_required(), std::vector<std::string>{"port"});

  // A refused value leaves the variable and the given mark alone.
  ASSERT_FALSE(flags.parse(std::vector<std::string>{"--port", "x"}).has_value());
  EXPECT_EQ(port, 0);
  EXPECT_FALSE(port_flag.changed());

  // The default value given explicitly still counts as given.
  ASSERT_TRUE(flags.parse(std::vector<std::string>{"-p", "0"}).has_value());
  EXPECT_TRUE(port_flag.changed());
  EXPECT_TRUE(flags.missing_required().empty());
}

TEST(FlagSet, MissingRequiredFlagsComeInByteOrder) {
  FlagSet flags;
  std::string a;
  std::string b;
  std::string c;
  flags.add_string("zone", 'z', "", "", a).require();
  flags.add_string("Zeta", kNoShorthand, "", "", b).require();
  flags.add_string("alpha", kNoShorthand, "", "", c).require();
  EXPECT_EQ(flags.missing_required(), (std::vector<std::string>{"Zeta", "alpha", "zone"}));
}

TEST(Flag, DisplayNameUsedInValueErrors) {
  FlagSet flags;
  bool plain = false;
  std::int64_t number = 0;
  flags.add_bool("plain", kNoShorthand, false, "", plain);
  flags.add_int("number", 'n', 0, "", number);
  EXPECT_EQ(flags.find("plain")->display_name(), "--plain");
  EXPECT_EQ(flags.find_shorthand('n')->display_name(), "-n, --number");
  const Expected<std::vector<std::string>> parsed =
      flags.parse(std::vector<std::string>{"--plain=yes"});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(
      parsed.error().message(),
      R"(invalid argument "yes" for "--plain" flag: cannot read "yes" as bool: invalid syntax)");
}

}  // namespace
}  // namespace orvo::cli
