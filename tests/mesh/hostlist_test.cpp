// Slurm hostlists expanded as Slurm's own tools do.
#include "mesh/hostlist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvo::mesh {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Expansion keeps each bound's zero padding (gpu08) but not a width it lacks (n9, n10). It
// multiplies bracket groups out left to right: rack1-n1, rack1-n2, rack2-n1 and then rack2-n2. A
// repeated name is kept only where it first appears ("a,b,a" gives a and b).
TEST(Hostlist, ExpandsAsSlurmWritesThem) {
  struct Case {
    const char* hostlist;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases{
      {"node1", {"node1"}},
      {"node[1-4,7]", {"node1", "node2", "node3", "node4", "node7"}},
      {"gpu[08-11],login1", {"gpu08", "gpu09", "gpu10", "gpu11", "login1"}},
      {"n[1-3]x", {"n1x", "n2x", "n3x"}},
      {"rack[1-2]-n[1-2]", {"rack1-n1", "rack1-n2", "rack2-n1", "rack2-n2"}},
      {"a,b,a", {"a", "b"}},
      {"n[9-10]", {"n9", "n10"}},
      {"n[0-1]", {"n0", "n1"}},
      {"[1-2]", {"1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostlist);
    const Expected<std::vector<std::string>> names = expand_hostlist(c.hostlist);
    // ASSERT ends this case before `*names` would read a failed result, and it prints the error's
    // own words.
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_THAT(*names, ElementsAreArray(c.names));
  }
}

TEST(Hostlist, RefusesWhatIsNoHostlist) {
  struct Case {
    const char* hostlist;
    const char* why;
  };
  // "n[1-2[3]]" counts as an unclosed "[" because brackets do not nest. "a[0-999]b[0-999]c[0-9]"
  // would give 1000 × 1000 × 10 = 10,000,000 names and is refused.
  const std::vector<Case> cases{
      {"", "empty name"},
      {"a,,b", "empty name"},
      {"n[1-3", "\"[\" without \"]\""},
      {"n1-3]", "\"]\" without \"[\""},
      {"n[3-1]", "range \"3-1\" is not ascending"},
      {"n[a-b]", "\"a-b\" is not a number or a range of numbers"},
      {"n[1,]", "\"\" is not a number"},
      {"n[1-2[3]]", "\"[\" without \"]\""},
      {"n[0-999999999]", "too many names"},
      {"a[0-999]b[0-999]c[0-9]", "too many names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostlist);
    const Expected<std::vector<std::string>> names = expand_hostlist(c.hostlist);
    ASSERT_FALSE(names);
    // HasSubstr lets the message carry text around the quoted input and its reason.
    EXPECT_THAT(names.error().message(),
                HasSubstr("invalid hostlist \"" + std::string(c.hostlist) + "\": " + c.why));
  }
}

TEST(Hostlist, CompressesNamesToAHostlistThatExpandsToThemAgain) {
  struct Case {
    std::vector<std::string> names;
    const char* hostlist;
  };
  // Only names next to each other merge into a range, and only when they share prefix, suffix and
  // digit width. Expanding the result must give back the same list in the same order.
  const std::vector<Case> cases{
      {{"node1", "node2", "node3", "node4", "node7"}, "node[1-4,7]"},
      {{"node1"}, "node1"},
      {{"gpu08", "gpu09", "gpu10", "login1"}, "gpu[08-10],login1"},
      {{"n9", "n10", "n11"}, "n[9-11]"},
      // Another width or no padding where padding was: a range of its own.
      {{"n8", "n09", "n010", "n011"}, "n[8,09,010-011]"},
      {{"node0", "node1", "node5", "node4"}, "node[0-1,5,4]"},
      // Runs in a row only, so that the order stays the allocation's.
      {{"a1", "b1", "a2", "a3"}, "a1,b1,a[2-3]"},
      {{"rack1-node1", "rack1-node2", "rack2-node1"}, "rack1-node[1-2],rack2-node1"},
      {{"login", "head", "x1234567890"}, "login,head,x1234567890"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostlist);
    const std::string hostlist = compress_hostlist(c.names);
    EXPECT_EQ(hostlist, c.hostlist);
    // Compressing an empty list gives "", which expand_hostlist refuses as an empty name, so there
    // is nothing to expand back.
    if (c.names.empty()) continue;
    const Expected<std::vector<std::string>> names = expand_hostlist(hostlist);
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, c.names);
  }
}

TEST(Hostlist, JoinsNamesWithCommas) {
  const std::vector<std::string> names{"node1", "node3"};
  // Names are joined as given, with no ranges formed.
  EXPECT_EQ(join_names(names), "node1,node3");
  EXPECT_EQ(join_names({}), "");
}

}  // namespace
}  // namespace orvo::mesh
