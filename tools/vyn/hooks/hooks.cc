#include "hooks/hooks.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent_text.h"
#include "command.h"
#include "mcp/tools.h"
#include "output.h"
#include "vyn/console.h"
#include "vyn/display.h"
#include "vyn/host_session.h"
#include "vyn/list.h"
#include "vyn/pending_wait.h"
#include "vyn/recv.h"
#include "vyn/remote.h"
#include "vyn/roster.h"
#include "vyn/setup_surroundings.h"

namespace vyn::cli::hooks {
namespace {

using nlohmann::json;

// Bounds the batch asked of recv_batch; how many of these are really taken is decided by
// fit_messages against OUTPUT_LIMIT.
constexpr std::int64_t TAKE_AT_MOST = 500;
// How long a hook waits behind another reader of the agent's messages: every event but idle
// ends within 5 s.
constexpr std::chrono::milliseconds HOOK_READER_WAIT{2000};

// A field the host left out, or sent with another type, is empty or false here, so the handlers
// must cope with an empty session_id or cwd.
struct HookInput {
  std::string session_id;
  std::string cwd;
  std::string event_name;  // hook_event_name, as the host calls the event
  std::string source;      // session-start: startup, resume, clear, compact, fork
  bool stop_hook_active = false;
};

// Checks the type before reading, since get would throw on a number or null; such a field counts
// as absent.
std::string string_field(const json& input, const char* name) {
  auto found = input.find(name);
  return found != input.end() && found->is_string() ? found->get<std::string>() : std::string();
}

HookInput read_input(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object.
  // Broken JSON, empty input and a bare array thus all end as a default HookInput, and the event
  // still runs.
  json input = json::parse(text, nullptr, false);
  if (!input.is_object()) return {};
  auto active = input.find("stop_hook_active");
  return HookInput{string_field(input, "session_id"), string_field(input, "cwd"),
                   string_field(input, "hook_event_name"), string_field(input, "source"),
                   active != input.end() && active->is_boolean() && active->get<bool>()};
}

// Invalid UTF-8 in a message becomes the replacement character, where the default handler would
// throw. fit_messages measures with this same function, so the size it checks is the size printed.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Prints the host's JSON and flushes it; false when it could not be written whole.
bool print_json(const json& value) {
  write_out(dump(value) + "\n");
  // Flushed before the check, so that an error appearing only when the buffer is written still
  // counts: take_and_print decides by this result whether messages were delivered.
  flush_out();
  return output_ok();
}

// The host's name for the event it runs `vyn hook EVENT` at, when its input does not say.
std::string event_name(const HookInput& input, const HookOptions& options, HookEvent event) {
  if (!input.event_name.empty()) return input.event_name;
  return std::string(host_event(host_row(options.host), event));
}

json context_output(const std::string& event, const std::string& text) {
  return json{{"hookSpecificOutput", json{{"hookEventName", event}, {"additionalContext", text}}}};
}

json stop_output(const HookOptions& options, const std::string& reason) {
  return json{{"decision", host_row(options.host).keep_going_decision}, {"reason", reason}};
}

// What tells a hook which agent it acts for (vyn/host_session.h's resolve_agent).
AgentClues hook_clues(const Invocation& invocation, const HookInput& input,
                      std::optional<std::uint32_t> host) {
  AgentClues clues;
  clues.environment = invocation.agent_id;
  clues.session_id = input.session_id;
  clues.host_pid = host;
  return clues;
}

std::optional<std::string> hook_agent(const Invocation& invocation, const HookInput& input) {
  auto resolved = resolve_agent(invocation.home, hook_clues(invocation, input, host_process()));
  if (!resolved) return std::nullopt;
  return std::move(resolved->id);
}

int hook_error(const std::string& message) {
  print_error(message);
  // This must stay different from WAKE_STATUS, or a failed idle hook would wake the agent.
  return EXIT_PROBLEM;  // every host takes 1 as an error that does not block the agent
}

// The agent's shell commands act as the same agent, in the same home. Appending keeps the
// file's mode; a file the hook makes is its owner's alone.
void hand_id_to_shell(const std::string& id, const HookOptions& options) {
  const std::string_view variable = host_row(options.host).shell_env_file;
  if (variable.empty()) return;
  auto file = host_environment(std::string(variable).c_str());
  if (!file || file->empty()) return;
  std::string lines = shell_export_line("VYN", id);
  if (options.home) lines += shell_export_line("DWY_HOME", *options.home);
  auto appended =
      append_to_host_file(std::filesystem::path(std::u8string(file->begin(), file->end())), lines);
  if (!appended) print_error(appended.error().message);
}

std::string pending_text(std::int64_t pending) {
  if (pending == 0) return "No message is pending for you.";
  return count_of(pending, "message") + " " + std::string(is_or_are(pending)) +
         " pending for you: they are shown before your next prompt, or call the vyn receive "
         "tool.";
}

// The agents online, each with its status when it has one: "web-299e (working on the parser)".
std::string online_text(const Home& home, const std::string& self) {
  std::string names;
  ListOutcome listed = list_result(home, true, false, false);
  add_remote_agents(home, listed, true);
  const Roster roster = roster_of(home, std::move(listed), false);
  for (const auto& agent : roster.shown.online) {
    if (agent.id == self) continue;
    names += (names.empty() ? "" : ", ") + terminal_safe(agent.id);
    auto status = roster.statuses.find(agent.id);
    if (status != roster.statuses.end()) names += " (" + terminal_safe(status->second) + ")";
  }
  return names.empty() ? "No other agent is online." : "Other agents online: " + names + ".";
}

// The MCP server's tools, as its tool list names them.
std::string tool_names() {
  std::string names;
  for (const auto& tool : mcp::tool_table()) {
    if (!names.empty()) names += ", ";
    names += tool.name;
  }
  return names;
}

int session_start(const Invocation& invocation, const HookInput& input,
                  const HookOptions& options) {
  const Home& home = invocation.home;
  auto host = host_process();
  SessionStart start{hook_clues(invocation, input, host), input.cwd,
                     std::string(host_row(options.host).name), host.value_or(0)};
  start.clues.starting_source = input.source;
  auto id = claim_session_agent(home, start);
  if (!id) return hook_error(id.error().message);
  hand_id_to_shell(*id, options);
  start_bridge_on_demand(home);
  std::int64_t pending = 0;
  if (auto waiter = PendingWaiter::open(home, *id)) pending = waiter->pending_now().value_or(0);
  const std::string text = "[vyn] You are agent " + terminal_safe(*id) +
                           " in vyn, the mailbox between the coding agents on this machine "
                           "(tools: " +
                           tool_names() + "). " + online_text(home, *id) + " " +
                           pending_text(pending);
  print_json(context_output(event_name(input, options, HookEvent::SessionStart), text));
  return EXIT_OK;
}

// The messages that fit in the output, as `output` makes it of their text; the note on the
// rest ends the text. Empty when not even the first one fits.
struct Fitted {
  // The messages counted are the first ones of the batch, without gaps, so the number can be
  // returned to recv_batch as how many were taken.
  std::size_t count = 0;
  json output;
};

Fitted fit_messages(const std::vector<MessagePart>& messages, const SenderPresences& presences,
                    const NotesOf& notes, const std::function<json(const std::string&)>& output) {
  Fitted fitted;
  std::string text;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].cut) break;  // longer than the whole output may be
    const Message& message = messages[i].message;
    std::string next = text + agent_message_text(message, presences, notes(message));
    const std::size_t rest = messages.size() - i - 1;
    const std::string note = rest == 0 ? std::string()
                                       : agent_pending_note(static_cast<std::int64_t>(rest),
                                                            "call the vyn receive tool to read");
    json candidate = output(agent_messages_heading(i + 1) + next + note);
    if (dump(candidate).size() + 1 > OUTPUT_LIMIT) break;
    text = std::move(next);
    fitted = {i + 1, std::move(candidate)};
  }
  return fitted;
}

// Takes what fits of the pending messages and prints it through `output`; the number taken.
int take_and_print(const Invocation& invocation, const std::string& id,
                   const std::function<json(const std::string&)>& output) {
  RecvOptions options;
  options.max = TAKE_AT_MOST;
  options.reader_wait = HOOK_READER_WAIT;
  options.taker = RecvTaker::Hook;
  // No body longer than the output can be shown, so none is read further than that.
  auto taken = recv_batch_prefix(
      invocation.home, id, options, OUTPUT_LIMIT, [&](const PendingParts& batch) -> std::size_t {
        const std::vector<MessagePart>& messages = batch.messages;
        if (messages.empty()) return 0;
        const NotesOf notes = [&](const Message& message) {
          return message_notes(invocation.home, id, message);
        };
        Fitted fitted =
            fit_messages(messages, sender_presences(invocation.home, messages), notes, output);
        if (fitted.count == 0) {
          std::string note =
              "[vyn] A message from another agent is too "
              "long to show here: call the vyn receive tool "
              "to read it.";
          print_json(output(note));
          return 0;
        }
        return print_json(fitted.output) ? fitted.count : 0;
      });
  if (!taken) {
    // A listener shows the agent's messages itself: nothing for the hook to do.
    if (taken.error().is(ErrorCode::Busy) || taken.error().is(ErrorCode::NoPerch)) return EXIT_OK;
    return hook_error(taken.error().message);
  }
  return EXIT_OK;
}

int prompt_submit(const Invocation& invocation, const HookInput& input,
                  const HookOptions& options) {
  auto id = hook_agent(invocation, input);
  if (!id) return EXIT_OK;
  const std::string event = event_name(input, options, HookEvent::PromptSubmit);
  return take_and_print(invocation, *id,
                        [&](const std::string& text) { return context_output(event, text); });
}

int stop(const Invocation& invocation, const HookInput& input, const HookOptions& options) {
  // Without this, messages that keep arriving could block every stop and the agent would never
  // finish; they stay pending instead.
  if (input.stop_hook_active) return EXIT_OK;
  auto id = hook_agent(invocation, input);
  if (!id) return EXIT_OK;
  return take_and_print(invocation, *id, [&](const std::string& text) {
    // Added inside the wrapper, so fit_messages counts this sentence towards the limit too.
    return stop_output(options, text + "Read them and answer where needed before you stop.");
  });
}

int idle(const Invocation& invocation, const HookInput& input, const HookOptions& options) {
  // Nobody would be woken: the host only waits for the hook to end before it exits.
  if (invocation.host_unattended) return EXIT_OK;
  auto id = hook_agent(invocation, input);
  if (!id) return EXIT_OK;
  auto waited = wait_while_idle(invocation.home, *id, host_process(), options.idle_limit);
  if (!waited) {
    if (waited.error().is(ErrorCode::NoPerch)) return EXIT_OK;
    return hook_error(waited.error().message);
  }
  if (waited->end != IdleEnd::Pending) return EXIT_OK;
  const std::int64_t n = waited->pending;
  // The host shows standard error to the agent it wakes.
  const std::string notice = "[vyn] " + count_of(n, "message") + " from other agents pending for " +
                             terminal_safe(*id) + ": call the vyn receive tool to read " +
                             std::string(it_or_them(n)) + "\n";
  std::fputs(notice.c_str(), stderr);
  return WAKE_STATUS;
}

int session_end(const Invocation& invocation, const HookInput& input) {
  if (auto id = hook_agent(invocation, input)) take_offline(invocation.home, *id);
  return EXIT_OK;
}

}  // namespace

std::vector<std::string> event_names() { return {HOOK_EVENTS.begin(), HOOK_EVENTS.end()}; }

int run_hook(const Invocation& invocation, std::string_view event, std::string_view input_text,
             const HookOptions& options) {
  const auto known = hook_event_named(event);
  if (!known) return hook_error("no hook event " + std::string(event));
  const HookInput input = read_input(input_text);
  switch (*known) {
    case HookEvent::SessionStart: return session_start(invocation, input, options);
    case HookEvent::PromptSubmit: return prompt_submit(invocation, input, options);
    case HookEvent::Stop: return stop(invocation, input, options);
    case HookEvent::Idle: return idle(invocation, input, options);
    case HookEvent::SessionEnd: return session_end(invocation, input);
  }
  return hook_error("no hook event " + std::string(event));
}

}  // namespace vyn::cli::hooks
