/*
 * A path's native bytes serve as its text, checked or repaired as UTF-8 but never re-encoded.
 */
#include "platform/paths.h"

#include "platform/utf8.h"

namespace vyn::platform {

// A POSIX path is bytes; it is text when those bytes are UTF-8.
std::optional<std::string> path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::string path_text_lossy(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

// `text` is not checked here: invalid UTF-8 goes into the path unchanged.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

bool file_names_ignore_case() { return false; }

std::expected<std::filesystem::path, std::error_code> executable_path() {
  std::error_code ec;
  // With `ec`, an unreadable link (/proc not mounted, say) comes back as an error instead of an
  // exception.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

}  // namespace vyn::platform
