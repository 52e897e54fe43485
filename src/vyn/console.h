// What the command-line tool needs from its surroundings besides the operations: its
// arguments as UTF-8, a console ready for UTF-8 output, whether to colour its output or show
// progress, and where the suite home is.
//
// Call from the main thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/home.h"

namespace vyn {

// The program's arguments as UTF-8, the program name first (on Windows read from the UTF-16
// command line).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes the console (if there is one) show UTF-8 output; call once at start-up, before any
// output. A Windows console is switched to UTF-8 until the process exits.
void prepare_console();

// How the tool may draw on its streams, decided once, when it first needs to know.
struct TerminalChoices {
  // Standard output is a terminal that shows colour and NO_COLOR is not set (any value, even
  // an empty one, turns colour off). Deciding prepares a Windows console for it.
  bool colour = false;
  // The same for standard error, where notices go (with standard output a colour terminal
  // too, on POSIX).
  bool notice_colour = false;
  // Standard error is a terminal, where progress lines overwritten in place are read by a
  // person and not stored.
  bool progress = false;
};

// The choices for this process's streams and environment, as they are now.
TerminalChoices terminal_choices();

// Whether standard input is an interactive terminal: a person typing, not a host's pipe.
bool input_is_terminal();

// All of standard input as the bytes read (see platform::read_standard_input), or
// ErrorCode::Io, "cannot read standard input: " and the system's message.
Result<std::string> read_standard_input();

// Prepares standard input and output for a line protocol on them: bytes as they are (no CR LF
// translation on Windows), and a write to a reader that has gone fails instead of ending the
// process.
void use_protocol_streams();

// Runs `then` on a thread of its own once a request to end the process arrives (Ctrl-C, a
// termination signal, a closing console), for a program whose main thread is blocked in a
// read; `then` may end the process. Creating one installs the handlers for those requests, so
// they no longer end the process by themselves. Destroying it stops watching.
class ShutdownWatch {
 public:
  explicit ShutdownWatch(std::function<void()> then);
  ~ShutdownWatch();
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A variable of the environment the host program gave this process (CLAUDE_ENV_FILE), for
// what the tool hands over to the host; nothing when unset.
std::optional<std::string> host_environment(const char* name);

// Where `home` lies, as UTF-8 text (parts that are not valid Unicode replaced).
std::string suite_home_text(const Home& home);

}  // namespace vyn
