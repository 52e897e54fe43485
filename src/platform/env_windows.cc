// The environment on Windows is UTF-16. Two copies of it live in a process: the Win32 block
// (GetEnvironmentVariableW, inherited by child processes) and the C runtime's table
// (getenv). Reads use the Win32 block; set_env updates both so that neither goes stale.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>

#include "platform/env.h"
#include "platform/utf16_windows.h"

namespace vyn::platform {

std::optional<std::string> get_env(const char* name) {
  auto wide_name = utf8_to_wide(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(),
                                        static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n excludes the terminator; when the buffer is too small it includes it.
    if (n < value.size()) {
      value.resize(n);
      return wide_to_utf8(value);
    }
    value.resize(n);
  }
}

void set_env(const char* name, const std::optional<std::string>& value) {
  auto wide_name = utf8_to_wide(name);
  if (!wide_name) return;
  std::optional<std::wstring> wide_value;
  if (value) wide_value = utf8_to_wide_lossy(*value);
  // The C runtime cannot hold an empty value: an empty string removes its entry.
  // Only tests and benchmarks set variables; one that cannot be set (no memory) keeps its value.
  ::_wputenv_s(wide_name->c_str(), wide_value ? wide_value->c_str() : L"");
  ::SetEnvironmentVariableW(wide_name->c_str(), wide_value ? wide_value->c_str() : nullptr);
}

// Windows homes come only from LOCALAPPDATA and USERPROFILE.
std::optional<std::filesystem::path> user_data_dir() { return std::nullopt; }

std::string no_home_base_message() {
  return "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable USERPROFILE "
         "not found or not valid Unicode";
}

std::optional<std::filesystem::path> user_home_dir() {
  auto profile = get_env("USERPROFILE");
  if (!profile || profile->empty()) return std::nullopt;
  return std::filesystem::path(utf8_to_wide_lossy(*profile));
}

std::string no_user_home_message() { return "USERPROFILE is not set"; }

}  // namespace vyn::platform
