// Private modes on POSIX. mkdir and open take the mode as their last argument, and the umask
// can only take bits away from 0700 and 0600 that these do not grant anyway, so no call here
// changes the process-wide umask (which every thread shares). Narrowing uses fchmodat without
// following a link, so a name swapped for a link between the look and the change is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_mode.h"
#include "platform/helpers_posix.h"

namespace vyn::platform {
namespace {

using posix::last_error;

constexpr mode_t OWNER_ONLY_DIRECTORY = 0700;
constexpr mode_t OWNER_ONLY_FILE = 0600;
constexpr mode_t GROUP_AND_OTHERS = 0077;

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

bool is_directory_followed(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

EntryStatus entry_status(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  const EntryKind kind = kind_of(info.st_mode);
  const bool reachable = kind == EntryKind::File || kind == EntryKind::Directory;
  return {kind, reachable && (info.st_mode & GROUP_AND_OTHERS) != 0};
}

std::error_code create_private_directories(const std::filesystem::path& path) {
  if (path.empty() || is_directory_followed(path)) return {};
  const auto parent = path.parent_path();
  if (parent != path) {
    if (auto failed = create_private_directories(parent)) return failed;
  }
  if (::mkdir(path.c_str(), OWNER_ONLY_DIRECTORY) == 0) return {};
  if (errno == EEXIST && is_directory_followed(path)) return {};
  return last_error();
}

std::error_code create_private_file(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, OWNER_ONLY_FILE);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return last_error();
}

std::error_code narrow_to_owner(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  const EntryKind kind = kind_of(info.st_mode);
  if (kind != EntryKind::File && kind != EntryKind::Directory) return {};
  if ((info.st_mode & GROUP_AND_OTHERS) == 0) return {};
  const mode_t narrowed = info.st_mode & 07700;
  if (::fchmodat(AT_FDCWD, path.c_str(), narrowed, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return {};
}

unsigned set_creation_mask(unsigned mask) {
  return static_cast<unsigned>(::umask(static_cast<mode_t>(mask)));
}

}  // namespace vyn::platform
