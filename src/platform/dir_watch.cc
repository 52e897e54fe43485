// What DirectoryWatch does alike on every system; the watch itself is in dir_watch_posix.cc
// and dir_watch_windows.cc.
#include "platform/dir_watch.h"

#include <utility>

namespace vyn::platform {

DirectoryWatch DirectoryWatch::open(const std::filesystem::path& dir,
                                    std::vector<std::filesystem::path> ignored) {
  DirectoryWatch watch;
  watch.ignored_ = std::move(ignored);
  watch.make_wake();
  watch.start_watching(dir);
  return watch;
}

DirectoryWatch DirectoryWatch::deferred(const std::filesystem::path& dir,
                                        std::vector<std::filesystem::path> ignored) {
  DirectoryWatch watch;
  watch.ignored_ = std::move(ignored);
  watch.make_wake();
  watch.deferred_dir_ = dir;
  return watch;
}

DirectoryWatch::~DirectoryWatch() { release(); }

}  // namespace vyn::platform
