// rename(2) within one directory is atomic: a reader opens either the old file or the new
// one. The temporary file is fsync'ed before the rename, so after a crash the name holds the
// old bytes or all the new ones, and the directory after it, so that the rename itself lasts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/helpers_posix.h"
#include "platform/random.h"
#include "platform/replace_file.h"

namespace vyn::platform {
// A namespace of its own: a unity build compiles this file with the other platform files.
namespace replacing {
namespace {

namespace fs = std::filesystem;
using posix::last_error;
using posix::write_all;

constexpr int MOST_LINKS_FOLLOWED = 40;
constexpr mode_t NEW_FILE_MODE = 0600;

// The temporary file's content, mode and owner, synced and closed; the error of the first
// step that failed.
std::error_code fill_temporary(int fd, std::string_view bytes, const struct stat* old) {
  std::error_code failed = write_all(fd, bytes);
  if (!failed && old) {
    if (::fchmod(fd, old->st_mode & 07777) != 0) failed = last_error();
    // Only a privileged caller may give the file away; anyone else already owns it.
    if (!failed && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
      (void)::fchown(fd, old->st_uid, old->st_gid);
    }
  }
  if (!failed && ::fsync(fd) != 0) failed = last_error();
  if (::close(fd) != 0 && !failed) failed = last_error();
  return failed;
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // the rename is done; a file system that cannot sync a directory says so
  ::close(fd);
}

}  // namespace
}  // namespace replacing

namespace fs = std::filesystem;

std::error_code resolve_links(const fs::path& path, fs::path& target) {
  target = path;
  for (int links = 0;; ++links) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {};
    if (links == replacing::MOST_LINKS_FOLLOWED)
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    std::error_code ec;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return ec;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
}

std::error_code replace_file(const fs::path& path, std::string_view bytes, LinkAtPath link) {
  fs::path target = path;
  if (link == LinkAtPath::FollowIt) {
    if (auto failed = resolve_links(path, target)) return failed;
  }
  struct stat old {};
  const bool exists = ::lstat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return replacing::last_error();
  if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
    return std::make_error_code(std::errc::not_supported);
  }
  const bool keep_mode = exists && S_ISREG(old.st_mode);

  fs::path temporary = target;
  temporary += ".vyn-tmp-" + random_hex(6);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  replacing::NEW_FILE_MODE);
  if (fd < 0) return replacing::last_error();
  std::error_code failed = replacing::fill_temporary(fd, bytes, keep_mode ? &old : nullptr);
  if (!failed && ::rename(temporary.c_str(), target.c_str()) != 0) failed = replacing::last_error();
  if (failed) {
    ::unlink(temporary.c_str());
    return failed;
  }
  const fs::path dir = target.parent_path();
  replacing::sync_directory(dir.empty() ? fs::path(".") : dir);
  return {};
}

}  // namespace vyn::platform
