// Doctor rows as text, for comparing a check's rows against a table in one assertion.
#pragma once

#include <string>
#include <vector>

#include "vyn/doctor/doctor.h"

namespace vyn::test {

// "name | detail | status" for each row, in order, or sorted where the listing order of the
// file system decides the order of the rows.
std::vector<std::string> rows_text(const std::vector<DoctorCheck>& rows, bool sorted = false);

}  // namespace vyn::test
