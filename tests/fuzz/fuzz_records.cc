// The JSON record readers: perch records, tracked agent records, sync settings, wrapper pids.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/sync_settings.h"
#include "common/types.h"
#include "common/vynery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vyn::read_info_json(text);
  (void)vyn::read_tracked_agent_info(text);
  (void)vyn::parse_sync_settings(text);
  (void)vyn::parse_wrapper_pid(text);
  return 0;
}
