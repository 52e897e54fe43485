#include "vyn/presence.h"

#include <array>
#include <system_error>

#include "common/liveness.h"
#include "common/perch_files.h"
#include "common/types.h"
#include "platform/process.h"

namespace vyn {

namespace fs = std::filesystem;

namespace {

// Clock granularity of file times and process start times, as stop allows for it.
constexpr std::chrono::seconds HOST_START_SLACK{2};

// Whether the coding-agent host, or the `vyn mcp`, that the perch's record names still runs:
// a record of mode "hook" or "mcp" whose pid runs now (an ended process that another still
// holds does not count) and did not start after the record was written (a pid reused).
bool host_runs(const fs::path& perch_dir) {
  std::error_code ec;
  const auto written = fs::last_write_time(info_json_path(perch_dir), ec);
  if (ec) return false;
  auto record = load_info_json(perch_dir);
  if (!record || (record->mode != MCP_MODE && record->mode != HOOK_MODE)) return false;
  auto pid = read_pid(perch_dir);
  if (!pid || !platform::pid_running(*pid)) return false;
  auto started = platform::process_start_time(*pid);
  return !started || *started <= std::chrono::file_clock::to_sys(written) + HOST_START_SLACK;
}

}  // namespace

bool agent_in_use(const Home& home, const fs::path& perch_dir, std::string_view id) {
  return accepts_messages(perch_dir) || host_runs(perch_dir) ||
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
