#include "vyn/invocation.h"

#include "platform/env.h"

namespace vyn {

Invocation Invocation::from_environment() {
  return Invocation(Home::locate(), platform::get_env_non_empty("VYN"),
                    platform::get_env_non_empty("VYN_SESSION_ID"));
}

Invocation Invocation::from_environment_in(Home home) {
  return Invocation(std::move(home), platform::get_env_non_empty("VYN"),
                    platform::get_env_non_empty("VYN_SESSION_ID"));
}

}  // namespace vyn
