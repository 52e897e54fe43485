/*
 * Pairs the given id with the liveness of its perch, once a missing id and an id that resolves to
 * no perch have become errors.
 */
#include "vyn/whoami.h"

#include "common/liveness.h"
#include "common/perch_path.h"
#include "vyn/display.h"

namespace vyn {

Result<WhoamiOutcome> whoami_result(const Home& home, const std::optional<std::string>& id) {
  if (!id) return std::unexpected(Error::usage("VYN is not set"));
  auto perch = resolve_perch(home, *id);
  if (!perch) return std::unexpected(Error::invalid_id(invalid_agent_id_message(*id)));
  return WhoamiOutcome{*id, perch_is_live(perch->dir)};
}

}  // namespace vyn
