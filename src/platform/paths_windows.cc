// A Windows path is UTF-16 that need not be well-formed: file names may hold unpaired
// surrogates, which have no UTF-8 form.
#include "platform/paths.h"
#include "platform/utf16_windows.h"

namespace vyn::platform {

std::optional<std::string> path_text(const std::filesystem::path& path) {
  return wide_to_utf8(path.native());
}

std::string path_text_lossy(const std::filesystem::path& path) {
  return wide_to_utf8_lossy(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(utf8_to_wide_lossy(text));
}

// NTFS and FAT keep a name's case but match names without regard to it.
bool file_names_ignore_case() { return true; }

}  // namespace vyn::platform
