// What DirectoryWatch does alike on every system; the watch itself is in dir_watch_posix.cc
// and dir_watch_windows.cc.
#include "platform/dir_watch.h"

namespace vyn::platform {

DirectoryWatch::~DirectoryWatch() { release(); }

}  // namespace vyn::platform
