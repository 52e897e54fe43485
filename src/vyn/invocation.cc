#include "vyn/invocation.h"

#include "platform/env.h"

namespace vyn {

namespace {

bool host_runs_unattended() {
  if (auto attended = platform::get_env_non_empty("CLAUDE_CODE_SESSION_ATTENDED")) {
    return *attended == "0";
  }
  auto entry = platform::get_env_non_empty("CLAUDE_CODE_ENTRYPOINT");
  return entry && entry->starts_with("sdk-");
}

}  // namespace

Invocation Invocation::from_environment() {
  Invocation invocation(Home::locate(), platform::get_env_non_empty("VYN"),
                        platform::get_env_non_empty("VYN_SESSION_ID"));
  invocation.host_unattended = host_runs_unattended();
  return invocation;
}

Invocation Invocation::from_environment_in(Home home) {
  return Invocation(std::move(home), platform::get_env_non_empty("VYN"),
                    platform::get_env_non_empty("VYN_SESSION_ID"));
}

}  // namespace vyn
