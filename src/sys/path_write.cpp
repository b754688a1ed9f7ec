// A named path's check before the work, and its write: a regular file replaced by a rename.
#include "sys/path_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sys/fd.hpp"
#include "sys/syscall.hpp"

namespace orvo::sys {
namespace {

// The folder that holds `path`, as a path: "." for a bare name.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file is made in a folder that can be searched and written in, by the rights we act with.
Expected<void> check_folder(const std::string& path) {
  const std::string folder = folder_of(path);
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(syscall_error(folder, errno));
  }
  return {};
}

// Whatever is at `path` that no file can be written over.
Expected<void> check_not_directory(mode_t mode) {
  if (S_ISDIR(mode)) return fail("is a directory");
  if (S_ISSOCK(mode)) return fail("is a socket");
  return {};
}

// A temporary file beside a path, removed when it goes unless it has been renamed into place.
class TemporaryFile {
 public:
  // Creates it exclusively, under a hidden name of this process beside `path`, with `mode` less
  // the umask. Fails with "open: <reason>".
  static Expected<TemporaryFile> create(const std::string& path, mode_t mode) {
    // Bounded: a name left by an earlier process with our pid is passed by, not opened.
    constexpr int kTries = 100;
    // Short enough that the suffix keeps the name within NAME_MAX.
    constexpr std::size_t kNameBytes = 200;
    const std::size_t slash = path.find_last_of('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string stem = path.substr(0, name_at) + "." + path.substr(name_at, kNameBytes) +
                             "." + std::to_string(::getpid());
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY;
    int err = EEXIST;
    for (int n = 0; n < kTries && err == EEXIST; ++n) {
      std::string name = stem + "." + std::to_string(n) + ".tmp";
      const int fd = retry_eintr([&] { return ::open(name.c_str(), kFlags, mode); });
      if (fd >= 0) return TemporaryFile(std::move(name), Fd(fd));
      err = errno;
    }
    return std::unexpected(syscall_error("open", err));
  }

  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }

  [[nodiscard]] int fd() const noexcept { return file_.get(); }

  // Flushes it to the disk, closes it and renames it over `target`, where it stays. Fails with
  // "fsync: <reason>", "close: <reason>" or "rename: <reason>", and is removed then.
  Expected<void> put_in_place(const std::string& target) {
    // On the disk before the name moves: a crash leaves the old file or the new one, never an
    // empty one in its place.
    if (Expected<int> synced = checked("fsync", retry_eintr([&] { return ::fsync(fd()); }));
        !synced) {
      return std::unexpected(std::move(synced.error()));
    }
    if (::close(file_.release()) == -1) return std::unexpected(syscall_error("close", errno));
    if (::rename(path_.c_str(), target.c_str()) == -1) {
      return std::unexpected(syscall_error("rename", errno));
    }
    path_.clear();
    return {};
  }

 private:
  TemporaryFile(std::string path, Fd file) : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;  // empty once renamed into place
  Fd file_;
};

}  // namespace

Expected<void> check_path_writable(const std::string& path) {
  struct stat link{};
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno != ENOENT) return std::unexpected(errno_error(errno));
    return check_folder(path);
  }
  if (Expected<void> usable = check_not_directory(link.st_mode); !usable) return usable;
  if (S_ISREG(link.st_mode)) return check_folder(path);
  // A FIFO, a device, or a link to what it names (/dev/stdout): written through, so it is that
  // which must be writable.
  struct stat target{};
  if (::stat(path.c_str(), &target) == 0) {
    if (Expected<void> usable = check_not_directory(target.st_mode); !usable) return usable;
  }
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(errno_error(errno));
  }
  return {};
}

Expected<ServedWrite> write_path_serving_signals(const std::string& path, std::string_view text,
                                                 const std::string& context, int signal_fd) {
  struct stat link{};
  const bool exists = ::lstat(path.c_str(), &link) == 0;
  if (exists && !S_ISREG(link.st_mode)) {
    return write_file_serving_signals(path, text, context, signal_fd);
  }
  constexpr mode_t kReadableByAll = 0644;
  Expected<TemporaryFile> file = TemporaryFile::create(path, kReadableByAll);
  if (!file) return std::unexpected(Error::wrap(context, std::move(file.error())));
  // The file it replaces keeps its permissions, as a truncated one would.
  if (exists && ::fchmod(file->fd(), link.st_mode & 07777) == -1) {
    return std::unexpected(Error::wrap(context, syscall_error("fchmod", errno)));
  }
  Expected<ServedWrite> written = write_serving_signals(file->fd(), text, context, signal_fd);
  if (!written || written->interrupted()) return written;
  if (Expected<void> placed = file->put_in_place(path); !placed) {
    return std::unexpected(Error::wrap(context, std::move(placed.error())));
  }
  return written;
}

}  // namespace orvo::sys
