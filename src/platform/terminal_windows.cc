#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <cstdio>

#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "platform/helpers_windows.h"
#include "platform/terminal.h"

// The C runtime's (msvcrt's) split of the UTF-16 command line, which its headers leave out.
extern "C" {
struct _startupinfo {
  int newmode;
};
__declspec(dllimport) int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env,
                                                 int expand_wildcards, _startupinfo* startup);
}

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

bool is_console(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

UINT console_code_page_before = 0;

// The code page belongs to the console, not to the process: a cmd.exe that started vyn keeps
// whatever vyn left, so it gets its own back. Buffered output is written first, while the
// console still reads it as UTF-8.
void restore_console_code_page() {
  fflush(stdout);
  fflush(stderr);
  SetConsoleOutputCP(console_code_page_before);
}

}  // namespace

// argv holds the arguments in the ANSI code page, which loses every character outside it;
// the UTF-16 command line keeps them all. It is split by the C runtime's own parser, the one
// that gives a wmain its arguments (and argv the same words), rather than by shell32's
// CommandLineToArgvW: loading shell32 brings in user32 and the rest of the GUI libraries,
// which more than doubles what a start of the tool costs (under Wine 75 ms of CPU against
// 39 ms for a program that prints one line). The array belongs to the runtime.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  _startupinfo startup{};
  if (__wgetmainargs(&count, &wide, &environment, 0, &startup) != 0 || wide == nullptr) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
  return args;
}

namespace {

// A console gives text in UTF-16; ReadFile would give it in the console's input code page.
// Ctrl+Z at the start of a line ends the input, as it does for every console program.
std::expected<std::string, std::error_code> read_console(HANDLE in) {
  std::wstring text;
  wchar_t buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleW(in, buffer, 4096, &got, nullptr)) {
      return std::unexpected(windows::last_error());
    }
    if (got == 0) break;
    std::wstring_view chunk(buffer, got);
    auto end_mark = chunk.find(L'\x1a');
    if (end_mark != std::wstring_view::npos) {
      text.append(chunk.substr(0, end_mark));
      break;
    }
    text.append(chunk);
  }
  return utf8_from_wide(text.c_str());
}

}  // namespace

std::expected<std::string, std::error_code> read_standard_input() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return std::string();
  DWORD mode = 0;
  if (GetConsoleMode(in, &mode)) return read_console(in);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr)) {
      // The writer closed its end of the pipe: that is the end of the input.
      if (GetLastError() == ERROR_BROKEN_PIPE) return bytes;
      return std::unexpected(windows::last_error());
    }
    if (got == 0) return bytes;
    bytes.append(buffer, got);
  }
}

void use_protocol_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

// Without the UTF-8 output code page a console shows every non-ASCII character of the tool's
// UTF-8 output garbled. Output into a file or a pipe is bytes and needs nothing.
void prepare_console_utf8() {
  if (!is_console(STD_OUTPUT_HANDLE) && !is_console(STD_ERROR_HANDLE)) return;
  UINT current = GetConsoleOutputCP();
  if (current == 0 || current == CP_UTF8 || console_code_page_before != 0) return;
  if (!SetConsoleOutputCP(CP_UTF8)) return;
  console_code_page_before = current;
  atexit(restore_console_code_page);
}

// A console shows ANSI sequences only in virtual-terminal mode (Windows 10 and later). A
// redirected output is not a console, and GetConsoleMode fails for it.
bool enable_terminal_colour() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode)) return false;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace vyn::platform
