#include <sys/stat.h>

#include "platform/directory.h"

namespace vyn::platform {

bool is_real_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// libstdc++ walks the tree with lstat here and unlinks links without following them.
std::error_code remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec;
}

}  // namespace vyn::platform
