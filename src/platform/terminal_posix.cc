#include <unistd.h>

#include "platform/terminal.h"

namespace vyn::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// POSIX terminals take UTF-8 and ANSI sequences as they are.
bool enable_terminal_colour() { return stdout_is_terminal(); }

}  // namespace vyn::platform
