#include "vyn/console.h"

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/terminal.h"

namespace vyn {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return platform::utf8_arguments(argc, argv);
}

void prepare_console() { platform::prepare_console_utf8(); }

void use_binary_standard_streams() { platform::use_binary_standard_streams(); }

std::optional<std::string> host_environment(const char* name) { return platform::get_env(name); }

TerminalChoices terminal_choices() {
  const bool colour =
      !platform::get_env("NO_COLOR").has_value() && platform::enable_terminal_colour();
  const bool error_is_terminal = platform::stderr_is_terminal();
  return TerminalChoices{colour, error_is_terminal && colour, error_is_terminal};
}

Result<std::string> read_standard_input() {
  auto input = platform::read_standard_input();
  if (!input) {
    return std::unexpected(Error::io("cannot read standard input: " + input.error().message()));
  }
  return *input;
}

std::string suite_home_text(const Home& home) { return platform::path_text_lossy(home.root); }

}  // namespace vyn
