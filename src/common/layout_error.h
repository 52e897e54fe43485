// The one fatal failure of the library: a directory of the suite home's layout that cannot be
// created, or no base for the default home. Its what() is the layout message, ": ", and the
// cause. The operations let it through; only the outermost caller (a tool, the suite's case
// runner) catches it.
#pragma once

#include <stdexcept>

namespace vyn {

class LayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vyn
