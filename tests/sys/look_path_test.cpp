// Program lookup on a search path, over a scratch tree of candidate directories.
#include "sys/look_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "sys_test_support.hpp"

namespace orvo::sys {
namespace {

using testing::make_directory;
using testing::write_file_with_mode;

// The error for a bare name that no entry of the search path turns into an executable file; the
// cases show it also comes for an empty path list and, in the last test, for an unset PATH.
constexpr const char* kNotFound = R"(exec: "iperf3": executable file not found in $PATH)";
// The error when the first executable found comes from an empty, "." or relative entry: such a
// match is refused rather than skipped, so later absolute entries are never tried.
constexpr const char* kRelative =
    R"(exec: "iperf3": cannot run executable found relative to current directory)";

// root/
//   empty/                  no iperf3
//   good/iperf3, good2/iperf3   executable
//   plain/iperf3            not executable (mode 0644)
//   hasdir/iperf3/          a directory
//   link/iperf3 -> ../good/iperf3
//   rel/iperf3              executable; the cases reach it through relative entries
// The current directory is root (no iperf3) or root/rel (one iperf3), as each case asks.
class LookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // "hasdir/iperf3" is a directory carrying the program's name, so lookup must reject it by its
    // type, not by its name.
    for (const char* dir : {"empty", "good", "good2", "plain", "hasdir/iperf3", "link", "rel"}) {
      make_directory(root_, dir);
    }
    write_file_with_mode(root_, "good/iperf3", "#!/bin/sh\n", 0755);
    write_file_with_mode(root_, "good2/iperf3", "#!/bin/sh\n", 0755);
    // Mode 0644 has no execute bit, so plain/iperf3 is a candidate that must be passed over.
    write_file_with_mode(root_, "plain/iperf3", "#!/bin/sh\n", 0644);
    write_file_with_mode(root_, "rel/iperf3", "#!/bin/sh\n", 0755);
    // The relative target is resolved from link/, so it reaches good/iperf3; the expected result
    // is still the link's own path.
    std::filesystem::create_symlink("../good/iperf3", root_.file("link/iperf3"));
    // The working directory is process-wide and enter() changes it; TearDown puts it back so later
    // tests do not run inside this test's scratch tree.
    previous_cwd_ = std::filesystem::current_path();
  }
  void TearDown() override { std::filesystem::current_path(previous_cwd_); }

  void enter(const std::string& relative_dir) {
    std::filesystem::current_path(root_.path() / relative_dir);
  }
  // `text` with every "{R}" replaced by the root's absolute path.
  std::string rooted(std::string text) const {
    for (auto at = text.find("{R}"); at != std::string::npos; at = text.find("{R}", at)) {
      // 3 is the length of "{R}"; for example "{R}/empty:{R}/good" becomes two absolute entries
      // under the scratch root.
      text.replace(at, 3, root_.path().string());
    }
    return text;
  }

  testing::TempDir root_;
  std::filesystem::path previous_cwd_;
};

struct Case {
  const char* label;
  const char* name;
  const char* path_list;
  // "." keeps the root, which holds no iperf3; "rel" makes an empty or "." entry find one.
  const char* cwd;       // relative to root
  // Both the error texts and the paths go through rooted(), so either may name the scratch root.
  const char* expected;  // a path ("{R}"-rooted), or the whole error text
  bool is_error;
};

TEST_F(LookPath, FollowsTheSearchRules) {
  const Case cases[] = {
      {"first holder wins", "iperf3", "{R}/empty:{R}/good:{R}/good2", ".", "{R}/good/iperf3",
       false},
      {"not executable is skipped", "iperf3", "{R}/plain:{R}/good2", ".", "{R}/good2/iperf3",
       false},
      {"directory is skipped", "iperf3", "{R}/hasdir:{R}/good", ".", "{R}/good/iperf3", false},
      {"symlink to executable", "iperf3", "{R}/link", ".", "{R}/link/iperf3", false},
      {"entry with trailing slash", "iperf3", "{R}/good/", ".", "{R}/good/iperf3", false},
      {"nothing executable", "iperf3", "{R}/empty:{R}/plain:{R}/hasdir", ".", kNotFound, true},
      {"empty PATH", "iperf3", "", "rel", kNotFound, true},
      {"empty entry without match", "iperf3", ":{R}/good", ".", "{R}/good/iperf3", false},
      {"relative entry without match", "iperf3", "empty:{R}/good", ".", "{R}/good/iperf3", false},
      {"leading empty entry", "iperf3", ":{R}/good", "rel", kRelative, true},
      {"middle empty entry", "iperf3", "{R}/empty::{R}/good", "rel", kRelative, true},
      {"trailing empty entry", "iperf3", "{R}/empty:", "rel", kRelative, true},
      {"relative entry first", "iperf3", "rel:{R}/good", ".", kRelative, true},
      {"dot entry first", "iperf3", ".:{R}/good", "rel", kRelative, true},
      {"absolute name", "{R}/good2/iperf3", "{R}/good", ".", "{R}/good2/iperf3", false},
      {"relative name with slash", "rel/iperf3", "", ".", "rel/iperf3", false},
      {"name of non-executable", "{R}/plain/iperf3", "{R}/good", ".",
       R"(exec: "{R}/plain/iperf3": permission denied)", true},
      {"name of directory", "{R}/hasdir/iperf3", "{R}/good", ".",
       R"(exec: "{R}/hasdir/iperf3": permission denied)", true},
      {"name of nothing", "{R}/missing", "{R}/good", ".",
       R"(exec: "{R}/missing": no such file or directory)", true},
      {"quoted name", "a\"b\\c", "{R}/good", ".",
       R"(exec: "a\"b\\c": executable file not found in $PATH)", true},
      {"name with control and invalid bytes", "a\tb\x01\xff", "{R}/good", ".",
       R"(exec: "a\tb\x01\xff": executable file not found in $PATH)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case sets its own directory, so no case depends on the one before it.
    enter(c.cwd);
    const auto found = look_path(rooted(c.name), rooted(c.path_list));
    if (c.is_error) {
      // The streamed *found is evaluated only when the assertion fails, that is, when a value is
      // present.
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_EQ(found.error().message(), rooted(c.expected));
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_EQ(*found, rooted(c.expected));
    }
  }
}

// Sets PATH (or unsets it, for nullopt) until destroyed.
class ScopedPath {
 public:
  explicit ScopedPath(const std::optional<std::string>& value) {
    // An absent PATH is remembered as an empty optional, so the destructor unsets it again rather
    // than leaving it set to "".
    if (const char* old = std::getenv("PATH")) previous_ = old;
    if (value) {
      ::setenv("PATH", value->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // Copies are deleted so that exactly one object restores PATH.
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath() {
    if (previous_) {
      ::setenv("PATH", previous_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST_F(LookPath, ReadsThePathEnvironmentVariable) {
  {
    ScopedPath path(rooted("{R}/empty:{R}/good2"));
    // The one-argument form reads PATH: the same directories as the first case, in the
    // environment.
    const auto found = look_path("iperf3");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, rooted("{R}/good2/iperf3"));
  }
  {
    // With PATH unset and rel/iperf3 in the current directory, the result is still "not found": no
    // PATH is not treated as an empty entry.
    ScopedPath path(std::nullopt);
    enter("rel");
    const auto found = look_path("iperf3");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message(), kNotFound);
  }
}

}  // namespace
}  // namespace orvo::sys
