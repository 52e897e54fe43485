/*
 * Words the refusals and failures that name an agent; the two wrappers put their text before the
 * cause's through in_context.
 */
#include "vyn/errors.h"

#include "vyn/display.h"

namespace vyn {

std::string invalid_agent_id_message(std::string_view id) {
  return "not a valid agent id: \"" + terminal_safe(id) + "\"";
}

Error unreadable_spool(std::string_view id, const Error& cause) {
  return in_context("cannot read the spool of " + std::string(id) + ": ", cause);
}

Error queue_failure(std::string_view id, const Error& cause) {
  return in_context("could not queue the message for " + std::string(id) + ": ", cause);
}

}  // namespace vyn
