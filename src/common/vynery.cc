// The id tests of the suite home. The home itself is in home.cc, the perches' files in
// perch_files.cc.
#include "common/vynery.h"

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

}  // namespace vyn
