#include "vyn/whoami.h"

#include "common/liveness.h"
#include "common/perch_path.h"
#include "platform/env.h"
#include "vyn/display.h"

namespace vyn {

std::optional<std::string> own_agent_id() {
  auto id = platform::get_env("VYN");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::expected<WhoamiOutcome, std::string> whoami_result(const Home& home) {
  auto id = own_agent_id();
  if (!id) return std::unexpected(std::string("VYN is not set"));
  auto perch = resolve_perch(home, *id);
  if (!perch) return std::unexpected(invalid_agent_id_message(*id));
  return WhoamiOutcome{*id, perch_is_live(perch->dir)};
}

std::expected<WhoamiOutcome, std::string> whoami_result() { return whoami_result(Home::locate()); }

}  // namespace vyn
