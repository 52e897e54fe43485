// Which operating system this build of vyn runs on.
//
// The rest of vyn never branches on the platform; this exists for the tests, which skip the
// few cases that need something only one platform has (a real git under Wine, POSIX file
// names that are not Unicode). Any thread.
#pragma once

namespace vyn::platform {

// True in the Windows build.
bool is_windows();

}  // namespace vyn::platform
