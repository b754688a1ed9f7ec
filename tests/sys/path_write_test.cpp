// A named path checked before the work and written whole: a regular file replaced by a rename
// (the old one left by a failed or interrupted write), a FIFO or a link written through.
#include "sys/path_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sys/fd.hpp"
#include "sys/signals.hpp"
#include "sys_test_support.hpp"

namespace orvo::sys {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The names in `dir`, to show that no temporary file is left beside the path.
std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted, because directory order is unspecified and the tests compare whole lists.
  std::ranges::sort(names);
  return names;
}

// A listening Unix socket bound at `path`, open while it lives.
Fd bound_socket(const std::string& path) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and at most size-1 bytes are copied, so sun_path stays
  // NUL-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // bind creates the socket file at `path`; that file is what makes the check report "is a
  // socket".
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return socket;
}

TEST(CheckPathWritable, NamesWhatKeepsAPathFromBeingWritten) {
  TempDir dir;
  const std::string folder = testing::make_directory(dir, "folder");
  const std::string file = dir.write("file", "x");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link_to_folder = dir.file("link");
  std::filesystem::create_directory_symlink(folder, link_to_folder);
  const Fd socket = bound_socket(dir.file("socket"));
  struct Case {
    std::string path;
    std::string why;  // empty: writable
  };
  // A missing parent is reported with the parent's path, while a regular file used as a directory
  // gives "not a directory" with no path.
  std::vector<Case> cases{
      {dir.file("new.svg"), ""},
      {file, ""},
      {fifo, ""},
      {"/dev/null", ""},
      {"/dev/stdout", ""},
      {folder, "is a directory"},
      {folder + "/", "is a directory"},
      {link_to_folder, "is a directory"},
      {dir.file("socket"), "is a socket"},
      {dir.file("none/new.svg"), dir.file("none") + ": no such file or directory"},
      {file + "/new.svg", "not a directory"},
  };
  // Root writes in any folder that is not on a read-only file system.
  if (::geteuid() != 0) {
    const std::string locked = testing::make_directory(dir, "locked");
    // Mode 0500 allows listing and entering but not creating, so a new file there is refused.
    ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
    cases.push_back({locked + "/new.svg", locked + ": permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Expected<void> usable = check_path_writable(c.path);
    if (c.why.empty()) {
      EXPECT_TRUE(usable) << usable.error().message();
    } else {
      ASSERT_FALSE(usable);
      EXPECT_EQ(usable.error().message(), c.why);
    }
  }
  // Looked at only: nothing made.
  std::vector<std::string> made{"fifo", "file", "folder", "link", "socket"};
  // Inserting at index 4 keeps the list sorted: fifo, file, folder, link, locked, socket.
  if (::geteuid() != 0) made.insert(made.begin() + 4, "locked");
  EXPECT_EQ(names_in(dir), made);
}

TEST(WritePathServingSignals, AFileIsReplacedWholeKeepingItsPermissions) {
  TempDir dir;
  const std::string fresh = dir.file("fresh.svg");
  const std::string old = testing::write_file_with_mode(dir, "old.svg", "old", 0600);
  const std::string text(300'000, 's');
  // Once for a path that does not exist yet and once for an existing file, with the same call.
  for (const std::string& path : {fresh, old}) {
    SCOPED_TRACE(path);
    const Expected<ServedWrite> written =
        write_path_serving_signals(path, text, "failed to write the heatmap", -1);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_FALSE(written->interrupted());
    EXPECT_EQ(orvo::testing::slurp(path), text);
  }
  // Only the two targets remain, so the temporary written beside each one was renamed into place.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"fresh.svg", "old.svg"}));
  struct stat status{};
  ASSERT_EQ(::stat(old.c_str(), &status), 0);
  // The replaced file keeps the 0600 of the file it replaced.
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once; with umask 022 a
  // new file gets 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(status.st_mode & 07777, 0644U & ~mask);
}

TEST(WritePathServingSignals, AFailedWriteLeavesTheOldFileAndNoTemporaryOne) {
  TempDir dir;
  const std::string old = dir.write("mesh.svg", "old heatmap");
  // A file may grow to 1000 bytes: the write beyond fails with EFBIG instead of the signal.
  testing::ScopedSignalHandler ignore(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1000;
  // Only the soft limit drops, to 1000 bytes against a write of 100000, so the write fails
  // partway.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Expected<ServedWrite> written =
      write_path_serving_signals(old, std::string(100'000, 'n'), "failed to write the heatmap", -1);
  // Restored before the assertions, so that a failure does not leave the limit in force for later
  // tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to write the heatmap: write: file too large");
  EXPECT_EQ(orvo::testing::slurp(old), "old heatmap");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"mesh.svg"});
}

TEST(WritePathServingSignals, ASignalBeforeTheEndLeavesTheOldFileAndNoTemporaryOne) {
  // Blocked, the signal stays pending and is read from the signalfd instead of ending the process.
  testing::ScopedBlockedSignals blocked({SIGUSR1});
  const Fd signals = open_signal_fd({SIGUSR1}).value();
  TempDir dir;
  const std::string old = dir.write("mesh.svg", "old heatmap");
  // The signal is already pending before the write starts, so the write is cut short at once.
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  const Expected<ServedWrite> written =
      write_path_serving_signals(old, "<svg/>\n", "failed to write the heatmap", signals.get());
  // A served signal is a success that carries the signal, not an error.
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->signal, SIGUSR1);
  EXPECT_EQ(orvo::testing::slurp(old), "old heatmap");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"mesh.svg"});
}

TEST(WritePathServingSignals, AFifoAndALinkAreWrittenThrough) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reader = std::async(std::launch::async, [&] {
    // The reader opens the FIFO only after a delay, so the write has to wait for a reader to
    // appear.
    std::this_thread::sleep_for(100ms);
    return testing::read_to_end(open_fd(fifo, O_RDONLY).value());
  });
  // 100000 bytes is more than a pipe holds, so the writer also has to wait while the reader drains
  // it.
  const std::string text(100'000, 'f');
  const Expected<ServedWrite> to_fifo = write_path_serving_signals(fifo, text, "heatmap", -1);
  ASSERT_TRUE(to_fifo) << to_fifo.error().message();
  EXPECT_EQ(reader.get().value_or(""), text);

  // A link stays a link: what it names is written, as /dev/stdout's file would be.
  const std::string target = dir.write("target.svg", "old");
  const std::string link = dir.file("link.svg");
  std::filesystem::create_symlink(target, link);
  const Expected<ServedWrite> to_link = write_path_serving_signals(link, "<svg/>\n", "heatmap", -1);
  ASSERT_TRUE(to_link) << to_link.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(orvo::testing::slurp(target), "<svg/>\n");
  // A FIFO or a link is written through in place: no temporary is made beside it and the link is
  // not replaced.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"fifo", "link.svg", "target.svg"}));
}

}  // namespace
}  // namespace orvo::sys
