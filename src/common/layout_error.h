// The one fatal failure of the library: a directory of the suite home's layout that cannot be
// created, or no base for the default home. Its what() is the layout message, ": ", and the
// cause; path_text() names the directory that could not be created (empty when there is no
// base for the home). The operations let it through; only the outermost caller (a tool, the
// suite's case runner) catches it.
#pragma once

#include <stdexcept>
#include <string>

namespace vyn {

class LayoutError : public std::runtime_error {
 public:
  explicit LayoutError(const std::string& message) : std::runtime_error(message) {}
  LayoutError(const std::string& message, std::string path_text)
      : std::runtime_error(message), path_text_(std::move(path_text)) {}

  // The directory as UTF-8 text, or empty.
  const std::string& path_text() const noexcept { return path_text_; }

 private:
  std::string path_text_;
};

}  // namespace vyn
