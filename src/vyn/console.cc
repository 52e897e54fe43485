/*
 * Hands the tool's questions about arguments, streams and environment to the platform layer,
 * adding the colour decision and the error text of a failed read. The shutdown watch runs a thread
 * that alternates between looking at two flags, the shutdown request and its own stop flag, and
 * sleeping on a wake handle. That thread uses the watch's state through a plain pointer, so the
 * destructor joins it before the state is freed.
 */
#include "vyn/console.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dir_watch.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/shutdown.h"
#include "platform/terminal.h"

namespace vyn {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return platform::utf8_arguments(argc, argv);
}

void prepare_console() { platform::prepare_console_utf8(); }

void use_protocol_streams() { platform::use_protocol_streams(); }

struct ShutdownWatch::State {
  std::function<void()> then;
  // Only its wake is used: the path names no directory.
  platform::DirectoryWatch wake = platform::DirectoryWatch::open({});
  std::atomic<bool> stopping{false};
  std::thread thread;

  void watch() {
    while (!stopping) {
      if (platform::shutdown_requested()) {
        then();
        platform::shutdown_finished();
        return;
      }
      // The one-second limit makes the loop look at both flags again even if no wake comes.
      wake.wait(std::chrono::seconds(1));
    }
  }
};

ShutdownWatch::ShutdownWatch(std::function<void()> then) : state_(std::make_unique<State>()) {
  // Set before the thread starts, so that the thread cannot find it empty.
  state_->then = std::move(then);
  platform::catch_shutdown_requests();
  platform::wake_on_shutdown(&state_->wake);
  state_->thread = std::thread([state = state_.get()] { state->watch(); });
}

ShutdownWatch::~ShutdownWatch() {
  // Set before the wake, so that the woken thread sees it and leaves the loop. The join also waits
  // for a `then` still running, so `then` must not destroy the watch.
  state_->stopping = true;
  state_->wake.wake();
  state_->thread.join();
  platform::stop_waking(&state_->wake);
}

std::optional<std::string> host_environment(const char* name) { return platform::get_env(name); }

TerminalChoices terminal_choices() {
  const bool colour =
      !platform::get_env("NO_COLOR").has_value() && platform::enable_terminal_colour();
  const bool error_is_terminal = platform::stderr_is_terminal();
  return TerminalChoices{colour, error_is_terminal && colour, error_is_terminal};
}

bool input_is_terminal() { return platform::stdin_is_terminal(); }

Result<std::string> read_standard_input() {
  auto input = platform::read_standard_input();
  if (!input) {
    return std::unexpected(Error::io("cannot read standard input: " + input.error().message()));
  }
  return *input;
}

std::string suite_home_text(const Home& home) { return platform::path_text_lossy(home.root); }

}  // namespace vyn
