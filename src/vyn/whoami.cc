/*
 * Reports an agent's id with the liveness and existence of its perch, returning early with an
 * error when the id is missing or its perch can't be located.
 */
#include "vyn/whoami.h"

#include "common/liveness.h"
#include "common/path_probe.h"
#include "common/perch_path.h"
#include "common/vynery.h"
#include "vyn/agent_id.h"
#include "vyn/display.h"

namespace vyn {

Result<WhoamiOutcome> whoami_result(const Home& home, const std::optional<std::string>& id) {
  if (!id) return std::unexpected(Error::usage("VYN is not set"));
  auto perch = perch_for_stores(home, *id);
  if (!perch) return std::unexpected(perch.error());
  return WhoamiOutcome{*id, perch_is_live(perch->dir), path_exists(perch->dir)};
}

}  // namespace vyn
