#include "vyn/doctor/doctor.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "common/vynery.h"
#include "platform/paths.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// The rows of one run are a few per perch; a count that would wrap means memory is
// corrupt, so the run stops here rather than report a wrong total.
void count_one(std::uint32_t& count) {
  if (count == std::numeric_limits<std::uint32_t>::max()) std::abort();
  ++count;
}

void append_row(std::vector<CheckRow>& rows, CheckRow row) { rows.push_back(std::move(row)); }

void append_rows(std::vector<CheckRow>& rows, std::vector<CheckRow> more) {
  for (CheckRow& row : more) rows.push_back(std::move(row));
}

}  // namespace

const char* status_word(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass: return "pass";
    case CheckStatus::Warn: return "warn";
    case CheckStatus::Fail: return "fail";
  }
  return "fail";
}

std::optional<std::vector<fs::path>> perch_candidates(const fs::path& root) {
  return perch_directories(root);
}

bool is_nested_dir(const fs::path& path) {
  return path.parent_path().filename() == fs::path("nested");
}

std::string guarding_id(const fs::path& path) {
  std::string name = platform::path_text_lossy(path.filename());
  constexpr std::string_view kVethraSuffix = "-vethra";
  if (name.ends_with(kVethraSuffix)) return name.substr(0, name.size() - kVethraSuffix.size());
  if (is_nested_dir(path)) {
    fs::path host = path.parent_path().parent_path().filename();
    if (!host.empty()) {
      if (auto host_name = platform::path_text(host)) return *host_name;
    }
  }
  return name;
}

std::optional<std::string> kept_note(const PerchRemovalResult& removal) {
  switch (removal.outcome) {
    case PerchRemoval::HoldsMessages:
      return " -- kept: holds " + std::to_string(removal.pending) + " pending messages";
    case PerchRemoval::SpoolUnreadable: return " -- kept: spool.db could not be read";
    default: return std::nullopt;
  }
}

DoctorOutcome doctor_result(bool fix) {
  // Each check's repairs are finished before the next one looks at the home.
  std::vector<CheckRow> rows;
  append_row(rows, check_layout());
  append_row(rows, check_env_vars());
  append_rows(rows, check_stale_perches(fix));
  append_rows(rows, check_orphan_dirs(fix));
  append_row(rows, check_registry(fix));
  append_rows(rows, check_pid_files(fix));
  append_rows(rows, check_spool_capacity());
  append_rows(rows, check_tracked(fix));
  append_rows(rows, check_sync());
  append_rows(rows, check_self());
  append_rows(rows, check_duplicate_perches(fix));
  append_rows(rows, check_orphan_vethras());
  append_row(rows, check_orphan_workers());

  DoctorOutcome outcome{{}, 0, 0, 0};
  outcome.checks.reserve(rows.size());
  for (CheckRow& row : rows) {
    switch (row.status) {
      case CheckStatus::Pass: count_one(outcome.pass_count); break;
      case CheckStatus::Warn: count_one(outcome.warn_count); break;
      case CheckStatus::Fail: count_one(outcome.fail_count); break;
    }
    outcome.checks.push_back(
        DoctorCheck{std::move(row.name), status_word(row.status), std::move(row.detail)});
  }
  return outcome;
}

}  // namespace vyn
