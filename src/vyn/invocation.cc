/*
 * Gathers the home, agent id and session id from the environment into one value.
 */
#include "vyn/invocation.h"

#include "platform/env.h"

namespace vyn {

Invocation Invocation::from_environment() {
  return Invocation(Home::locate(), platform::get_env_non_empty("VYN"),
                    platform::get_env_non_empty("VYN_SESSION_ID"));
}

}  // namespace vyn
