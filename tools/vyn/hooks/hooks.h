// `vyn hook EVENT`: what vyn does when a coding-agent host runs one of its hooks.
//
// The host runs the hook with a JSON object on standard input (session_id, cwd,
// hook_event_name, and per event source, prompt or stop_hook_active) and reads its standard
// output as JSON, or nothing when the hook has nothing to say. The events:
//   session-start  chooses and records the agent's id, answers "you are agent <id>" with the
//                  agents online and the number of messages pending
//   prompt-submit  takes the pending messages (as many as fit the host's limit on a hook's
//                  output) and adds them to the prompt's context
//   stop           takes the pending messages and keeps the agent going to read them ("block"),
//                  unless it is already going on because of a stop hook
//   idle           (run in the background) waits for a message without taking it, then exits
//                  with the status that wakes the agent; one waiter per agent; ends at once
//                  in a session nobody attends (Invocation::host_unattended)
//   session-end    takes the agent offline
// A hook never loses a message: what it takes it has printed and flushed first. Main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts.h"
#include "vyn/invocation.h"

namespace vyn::cli::hooks {

// The events, HOOK_EVENTS (hosts.h), as a list of names.
std::vector<std::string> event_names();

// The most a hook prints: one host replaces longer output by a preview at 10,000 characters.
inline constexpr std::size_t OUTPUT_LIMIT = 9000;

// The exit status with which a background hook wakes its agent.
inline constexpr int WAKE_STATUS = 2;

struct HookOptions {
  Host host = DEFAULT_HOOK_HOST;
  // The longest an idle hook waits.
  std::chrono::seconds idle_limit{3600};
  // The home the hook was told to act in (--home), which the agent's shell commands are then
  // given too; nothing when it acts in DWY_HOME's.
  std::optional<std::string> home;
};

// Runs `event` for the host's JSON `input`; returns the exit status. Writes the host's JSON
// to standard output and notices to standard error.
int run_hook(const Invocation& invocation, std::string_view event, std::string_view input,
             const HookOptions& options);

}  // namespace vyn::cli::hooks
