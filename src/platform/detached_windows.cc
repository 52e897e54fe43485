#include "platform/detached.h"

namespace vyn::platform {

// The Windows build has no bridge (no NATS client is built for it), so nothing here starts
// one. A build with the client would use CreateProcessW with DETACHED_PROCESS and
// CREATE_NEW_PROCESS_GROUP, and run the bridge as a child for `serve`.
std::error_code start_detached(const std::filesystem::path&, const std::vector<std::string>&) {
  return std::make_error_code(std::errc::not_supported);
}

std::error_code exec_program(const std::filesystem::path&, const std::vector<std::string>&) {
  return std::make_error_code(std::errc::not_supported);
}

}  // namespace vyn::platform
