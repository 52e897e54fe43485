#include "support/doctor_rows.h"

#include <algorithm>

namespace vyn::test {

std::vector<std::string> rows_text(const std::vector<DoctorCheck>& rows, bool sorted) {
  std::vector<std::string> out;
  for (const DoctorCheck& row : rows) {
    out.push_back(row.name + " | " + row.detail + " | " + word(row.status));
  }
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vyn::test
