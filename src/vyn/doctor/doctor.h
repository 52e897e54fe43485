// The doctor: thirteen health checks over the suite home, each row pass, warn or fail; with
// `fix` it also repairs what six of them find. Never fails as a value; only the layout's
// fatal failure escapes. Writes to standard error only the orphan check's repair notices.
// Caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/layout_error.h"
#include "common/outcomes.h"
#include "common/vynery.h"

namespace vyn {

enum class CheckStatus { Pass, Warn, Fail };

// "pass", "warn", "fail".
const char* status_word(CheckStatus status);

struct CheckRow {
  std::string name;
  std::string detail;
  CheckStatus status;
};

DoctorOutcome doctor_result(bool fix);

// Shared walks of the checks.
std::optional<std::vector<std::filesystem::path>> perch_candidates(const std::filesystem::path& root);
bool is_nested_dir(const std::filesystem::path& path);
std::string guarding_id(const std::filesystem::path& path);
// What a repair's row adds when it kept a perch directory for its spool (" -- kept: holds N
// pending messages", " -- kept: spool.db could not be read"); nothing for any other outcome.
std::optional<std::string> kept_note(const PerchRemovalResult& removal);

// The thirteen checks, in the order doctor_result runs them.
CheckRow check_layout();
CheckRow check_env_vars();
std::vector<CheckRow> check_stale_perches(bool fix);
std::vector<CheckRow> check_orphan_dirs(bool fix);
CheckRow check_registry(bool fix);
std::vector<CheckRow> check_pid_files(bool fix);
std::vector<CheckRow> check_spool_capacity();
std::vector<CheckRow> check_tracked(bool fix);
std::vector<CheckRow> check_sync();
std::vector<CheckRow> check_self();
std::vector<CheckRow> check_duplicate_perches(bool fix);
std::vector<CheckRow> check_orphan_vethras();
CheckRow check_orphan_workers();

}  // namespace vyn
