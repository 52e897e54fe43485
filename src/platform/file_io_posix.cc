// Opening a FIFO for reading blocks until a writer comes, and opening some devices has side
// effects, so a read first checks the type with stat and opens only a regular file, with
// O_NONBLOCK in case the name was swapped in between; fstat then checks what was opened.
// A write opens without O_TRUNC and truncates only once fstat has shown a regular file. What
// it writes is its owner's alone: a new file is made 0600, an older one narrowed to that.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_io.h"
#include "platform/helpers_posix.h"

namespace vyn::platform {
namespace {

using posix::last_error;
using posix::write_all;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // Reads are done by now and writes went out with write(2); only a network file system may
    // report a late write failure here, and every such write is a marker or a best-effort edit.
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::error_code not_regular(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  return std::make_error_code(std::errc::not_supported);
}

// Reads at most `max_bytes` + 1 bytes, enough to tell that a file is over the cap.
std::expected<std::string, std::error_code> read_capped(int fd, std::size_t max_bytes) {
  std::string contents;
  char buffer[65536];
  while (contents.size() <= max_bytes) {
    std::size_t want = std::min(sizeof buffer, max_bytes + 1 - contents.size());
    ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return std::unexpected(std::make_error_code(std::errc::file_too_large));
}

}  // namespace

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(info));

  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(info));
  if (static_cast<unsigned long long>(info.st_size) > max_bytes) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return read_capped(fd.get(), max_bytes);
}

std::error_code write_file_no_follow(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW refuses a link as the last component (ELOOP), a dangling one included.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0600));
  if (fd.get() < 0) return last_error();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return not_regular(info);
  // A second hard link would let the write reach a file outside the directory.
  if (info.st_nlink > 1) return std::make_error_code(std::errc::too_many_links);
  // A file an earlier version made open to others is narrowed before it is written; like
  // every narrowing, as far as the system allows (only the file's owner may change its mode).
  if ((info.st_mode & 0077) != 0) (void)::fchmod(fd.get(), info.st_mode & 07700);
  if (::ftruncate(fd.get(), 0) != 0) return last_error();
  return write_all(fd.get(), bytes);
}

bool is_regular_or_absent(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return true;
  return S_ISREG(info.st_mode);
}

bool is_link(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::error_code make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return last_error();
  return {};
}

}  // namespace vyn::platform
