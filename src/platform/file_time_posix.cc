/*
 * Delegates to the standard library, whose error_code overload returns a failure instead of
 * throwing it.
 */
#include "platform/file_time.h"

namespace vyn::platform {

std::error_code set_last_write_time(const std::filesystem::path& path,
                                    std::filesystem::file_time_type time) {
  std::error_code ec;
  std::filesystem::last_write_time(path, time, ec);
  return ec;
}

}  // namespace vyn::platform
