#include "vyn/presence.h"

#include <array>
#include <system_error>

#include "common/liveness.h"
#include "common/perch_files.h"
#include "vyn/stop.h"

namespace vyn {

namespace fs = std::filesystem;

bool agent_in_use(const Home& home, const fs::path& perch_dir, std::string_view id) {
  return accepts_messages(perch_dir) || is_host_served(perch_dir) ||
         other_live_listener(home, id).has_value();
}

std::optional<fs::file_time_type> perch_last_seen(const fs::path& perch_dir) {
  const fs::path spool = spool_path(perch_dir);
  const std::array<fs::path, 4> signs{info_json_path(perch_dir), ready_path(perch_dir), spool,
                                      fs::path(spool).concat("-wal")};
  std::optional<fs::file_time_type> newest;
  for (const auto& sign : signs) {
    std::error_code ec;
    auto written = fs::last_write_time(sign, ec);
    if (!ec && (!newest || written > *newest)) newest = written;
  }
  return newest;
}

bool offline_longer_than(const fs::path& perch_dir, std::chrono::system_clock::duration offline_for,
                         std::chrono::system_clock::time_point now) {
  auto seen = perch_last_seen(perch_dir);
  if (!seen) return true;
  return std::chrono::file_clock::to_sys(*seen) + offline_for < now;
}

}  // namespace vyn
