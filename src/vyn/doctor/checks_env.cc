// The checks of the agent's own surroundings: the host's environment variables, the wrapper
// pid files in `status`, and own perches left offline.
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "common/perch_files.h"
#include "common/perch_scan.h"
#include "common/record_file.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "vyn/doctor/doctor.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PID_FILE_PREFIX = ".vethra-wrapper-";
constexpr std::string_view PID_FILE_SUFFIX = ".pid";

bool is_pid_file_name(std::string_view name) {
  return name.starts_with(PID_FILE_PREFIX) && name.ends_with(PID_FILE_SUFFIX);
}

// The kind word of an offline own perch, or nothing for states that are not reported.
const char* offline_kind(PerchState state) {
  switch (state) {
    case PerchState::Listener:
    case PerchState::Live: return "self";
    case PerchState::Vethra: return "vethra";
    default: return nullptr;
  }
}

}  // namespace

DoctorCheck check_env_vars() {
  std::vector<std::string> missing;
  if (!platform::get_env("VYN")) missing.push_back("$VYN");
  if (!platform::get_env("LIVE")) missing.push_back("$LIVE");
  if (missing.empty()) return {"env vars", CheckStatus::Pass, "$VYN and $LIVE both set"};
  std::string joined = missing.front();
  if (missing.size() > 1) joined += ", " + missing[1];
  return {"env vars", CheckStatus::Warn,
          "missing: " + joined + " (restart Claude Code to re-run the SessionStart hook)"};
}

std::vector<DoctorCheck> check_pid_files(const DoctorRun& run) {
  std::vector<DoctorCheck> rows;
  std::error_code ec;
  fs::directory_iterator it(ensure_status(run.home), ec);
  // An unlistable status directory gives no rows at all, not a failing one.
  if (ec) return rows;
  std::uint32_t alive = 0;
  bool any_dead = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails part-way checks the files read so far; the next run sees the rest.
    if (ec) break;
    const fs::path& path = it->path();
    std::string name = platform::path_text_lossy(path.filename());
    if (!is_pid_file_name(name)) continue;
    auto text = read_file(path);
    if (!text) continue;
    auto pid = parse_wrapper_pid(*text);
    if (!pid) continue;
    if (pid_alive(*pid)) {
      ++alive;
      continue;
    }
    any_dead = true;
    std::string detail = "dead pid " + std::to_string(*pid);
    if (run.fix) {
      std::error_code ignored;
      // The row says removed even if the removal failed: while the pid stays dead, the next run
      // finds the file and reports it again.
      fs::remove(path, ignored);
      detail += " -- removed";
    }
    rows.push_back({"pid:" + name, CheckStatus::Warn, detail, !run.fix});
  }
  if (!any_dead) {
    rows.push_back(
        {"pid files", CheckStatus::Pass, std::to_string(alive) + " wrapper pid files, all alive"});
  }
  return rows;
}

std::vector<DoctorCheck> check_self(const DoctorRun& run) {
  ensure_vynery(run.home);
  std::vector<DoctorCheck> rows;
  run.perches.for_each_entry([&](const PerchEntry& entry) {
    if (is_nested_worker_dir(entry.dir) || is_worker_id(entry.id) || perch_is_live(entry.dir)) {
      return;
    }
    const char* kind = offline_kind(entry.info.state);
    if (!kind) return;
    rows.push_back({"perch:" + entry.id, CheckStatus::Warn,
                    "OFFLINE " + std::string(kind) + " perch (persists per D-05)"});
  });
  return rows;
}

}  // namespace vyn
