// A Windows path is UTF-16 that need not be well-formed: file names may hold unpaired
// surrogates, which have no UTF-8 form.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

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

// GetModuleFileNameW cuts the path to the buffer and says so only through its length, so the
// buffer grows until the path fits with room to spare (long paths reach 32767 units).
std::expected<std::filesystem::path, std::error_code> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return std::unexpected(
          std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() > 32768) {
      return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vyn::platform
