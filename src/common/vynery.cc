// The id tests and filesystem helpers of the suite home. The home itself is in home.cc, the
// perches in perch_store.cc.
#include <string>
#include <system_error>

#include "common/vynery.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace vyn {

bool is_worker_id(std::string_view id) {
  std::size_t marker = id.rfind("-w");
  if (marker == std::string_view::npos || marker == 0) return false;
  std::string_view digits = id.substr(marker + 2);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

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
