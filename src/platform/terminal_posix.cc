/*
 * Answers for the console with direct POSIX calls on the standard descriptors, so
 * read_standard_input does not see bytes that stdio has already buffered from stdin.
 */
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/terminal.h"

namespace vyn::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::expected<std::string, std::error_code> read_standard_input() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return bytes;
    if (got < 0) {
      // A signal interrupted the read before it took a byte; nothing is lost, so it is repeated.
      if (errno == EINTR) continue;
      // Any bytes gathered before the failure are dropped.
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

void use_protocol_streams() { ::signal(SIGPIPE, SIG_IGN); }

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void prepare_console_utf8() {}

// POSIX terminals take UTF-8 and ANSI sequences as they are.
bool enable_terminal_colour() { return stdout_is_terminal(); }

}  // namespace vyn::platform
