// Who runs an operation, and in which home: the values a front end reads from its environment
// once, at its start, and hands to every operation, as git hands each command its repository
// and LevelDB passes its Options. The operations read no environment variable themselves;
// Invocation::from_environment is the one place that does. A plain value: any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/home.h"

namespace vyn {

struct Invocation {
  Home home;
  // The agent this process is (VYN): the default sender of send and ring, the default agent
  // of listen, recv and history. Nothing when unset or empty.
  std::optional<std::string> agent_id;
  // The host session this agent runs in (VYN_SESSION_ID), written into the records of the
  // perches it makes. Nothing when unset or empty.
  std::optional<std::string> session_id;
  // The coding-agent host runs its session with nobody at it (`claude -p`, the agent SDK),
  // so that nothing may hold it up waiting for a later message: CLAUDE_CODE_SESSION_ATTENDED
  // is "0", or, when that is unset, CLAUDE_CODE_ENTRYPOINT names one of the SDK's entry
  // points ("sdk-cli" for `claude -p`). The hosts' hook input carries no such field.
  bool host_unattended = false;

  // An invocation in `home` with no agent and no session: what a caller that names the
  // agent itself passes. Implicit, so that a Home serves wherever an Invocation is asked for.
  Invocation(Home home) : home(std::move(home)) {}
  Invocation(Home home, std::optional<std::string> agent_id, std::optional<std::string> session_id)
      : home(std::move(home)), agent_id(std::move(agent_id)), session_id(std::move(session_id)) {}

  // DWY_HOME and the home's fallbacks, VYN, VYN_SESSION_ID and the host's variables above,
  // read now. LayoutError when no
  // base for the home is set.
  static Invocation from_environment();
  // The same in `home`, chosen by the caller (`vyn hook --home DIR`) instead of DWY_HOME.
  static Invocation from_environment_in(Home home);
};

}  // namespace vyn
