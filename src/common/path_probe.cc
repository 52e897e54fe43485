#include "common/path_probe.h"

#include <system_error>

namespace vyn {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  // Metadata follows links: a link whose target is gone is nothing.
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool is_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace vyn
