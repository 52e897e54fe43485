#include <windows.h>
#include <shellapi.h>

#include <io.h>
#include <stdio.h>

#include "platform/terminal.h"

namespace vyn::platform {

namespace {

std::string utf8_from_wide(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size) - 1);  // drop the terminating NUL
  return out;
}

}  // namespace

// argv holds the arguments in the ANSI code page, which loses every character outside it;
// the UTF-16 command line keeps them all.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
  LocalFree(wide);
  return args;
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

// A console shows ANSI sequences only in virtual-terminal mode (Windows 10 and later), and
// UTF-8 text only with the UTF-8 output code page. A redirected output is not a console, and
// GetConsoleMode fails for it.
bool enable_terminal_colour() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode)) return false;
  // Without the UTF-8 code page non-ASCII text shows garbled, nothing worse; colour still works.
  SetConsoleOutputCP(CP_UTF8);
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace vyn::platform
