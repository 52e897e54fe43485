/*
 * Tests the doctor checks for environment variables, wrapper pid files and offline perches. Apart
 * from the environment test, each one builds a throwaway home, fills it with pid files or perch
 * records, runs one check through a DoctorRun and compares its rows flattened to "name | detail |
 * status". The DoctorRun flag turns repair on. Liveness rests on two pids: the test process's own,
 * which is certainly running, and one from test::dead_pid().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/vynery.h"
#include "platform/process.h"
#include "support/doctor_rows.h"
#include "support/home.h"
#include "vyn/doctor/doctor.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

using test::info_json;
using test::make_perch;
using test::rows_text;
using test::ScopedEnv;
using test::TempHome;

// nullopt leaves a variable unset, while "" sets it to nothing. Only presence counts: an empty
// $VYN with $LIVE=1 passes.
struct EnvCase {
  std::optional<std::string> vyn;
  std::optional<std::string> live;
  std::string expected;
};

TEST(DoctorEnvVars, ReportsPresentAndMissingVariables) {
  const std::string hint = " (restart Claude Code to re-run the SessionStart hook) | warn";
  const std::vector<EnvCase> cases = {
      {"", "1", "env vars | $VYN and $LIVE both set | pass"},
      {"1", std::nullopt, "env vars | missing: $LIVE" + hint},
      {std::nullopt, "", "env vars | missing: $VYN" + hint},
      {std::nullopt, std::nullopt, "env vars | missing: $VYN, $LIVE" + hint},
  };
  for (const EnvCase& c : cases) {
    // Every case sets or clears both variables, so values from the shell that runs the tests
    // cannot change a row.
    ScopedEnv vyn("VYN", c.vyn);
    ScopedEnv live("LIVE", c.live);
    EXPECT_EQ(rows_text({check_env_vars()}), std::vector<std::string>{c.expected});
  }
}

TEST(DoctorPidFiles, EmptyStatusDirectoryPassesWithCountZero) {
  TempHome home;
  fs::create_directories(home.home() / "status");
  // No pid files still gives one summary row, not an empty list.
  EXPECT_EQ(rows_text(check_pid_files(DoctorRun(home.layout(), false))),
            std::vector<std::string>{"pid files | 0 wrapper pid files, all alive | pass"});
}

TEST(DoctorPidFiles, MissingStatusDirectoryIsCreatedAndUnlistableOneGivesNoRows) {
  {
    TempHome home;
    EXPECT_EQ(rows_text(check_pid_files(DoctorRun(home.layout(), true))),
              std::vector<std::string>{"pid files | 0 wrapper pid files, all alive | pass"});
    EXPECT_TRUE(fs::is_directory(home.home() / "status"));
  }
  TempHome home;
  // A regular file in the directory's place cannot be listed, and the result is then no row at
  // all, not even the summary.
  test::write_file(home.home() / "status", "not a directory");
  EXPECT_TRUE(check_pid_files(DoctorRun(home.layout(), true)).empty());
}

TEST(DoctorPidFiles, IgnoresUnreadableAndForeignFilesInTheSummaryCount) {
  TempHome home;
  std::string me = std::to_string(platform::current_pid());
  // A leading plus and a trailing newline still parse, so this is the one file counted below.
  test::write_wrapper_pid(home.home(), "live", "+" + me + "\n");
  test::write_wrapper_pid(home.home(), "letters", "abc");
  // 4294967296 is 2^32, one more than a 32-bit pid can hold.
  test::write_wrapper_pid(home.home(), "huge", "4294967296");
  // The pid here is dead, so a row would appear if the .txt ending were not filtered out.
  test::write_file(home.home() / "status" / ".vethra-wrapper-dead.txt",
                   std::to_string(test::dead_pid()));
  fs::create_directories(home.home() / "status" / ".vethra-wrapper-dir.pid");
  EXPECT_EQ(rows_text(check_pid_files(DoctorRun(home.layout(), true))),
            std::vector<std::string>{"pid files | 1 wrapper pid files, all alive | pass"});
  // Repair is on, yet a file whose content is no pid stays on disk.
  EXPECT_TRUE(fs::exists(home.home() / "status" / ".vethra-wrapper-letters.pid"));
}

TEST(DoctorPidFiles, ReportsOnlyDeadWrappersAndRemovesThemUnderFix) {
  std::string me = std::to_string(platform::current_pid());
  std::uint32_t dead = test::dead_pid();
  for (bool fix : {false, true}) {
    TempHome home;
    test::write_wrapper_pid(home.home(), "a", me);
    test::write_wrapper_pid(home.home(), "b", me + "\n");
    fs::path dead_file =
        test::write_wrapper_pid(home.home(), "c", "  " + std::to_string(dead) + " \n");
    std::string detail = "dead pid " + std::to_string(dead) + (fix ? " -- removed" : "");
    // One dead wrapper replaces the summary: the two live files get no row of their own.
    EXPECT_EQ(rows_text(check_pid_files(DoctorRun(home.layout(), fix))),
              std::vector<std::string>{"pid:.vethra-wrapper-c.pid | " + detail + " | warn"})
        << "fix " << fix;
    EXPECT_EQ(fs::exists(dead_file), !fix);
    EXPECT_TRUE(fs::exists(home.home() / "status" / ".vethra-wrapper-a.pid"));
  }
}

TEST(DoctorSelf, ReportsOfflineOwnPerchesByStateAndSkipsWorkersAndLivePerches) {
  TempHome home;
  std::string dead = std::to_string(test::dead_pid());
  std::string me = std::to_string(platform::current_pid());
  fs::path v = home.vynery();
  for (const char* state : {"capsule", "spine", "touch", "working"}) {
    make_perch(v / state, info_json(state, state, dead));
  }
  make_perch(v / "lis", info_json("lis", "listener", dead));
  // The ready marker does not make up for a dead pid, so this perch is reported too.
  make_perch(v / "liv", info_json("liv", "live", dead), /*ready=*/true);
  make_perch(v / "lis" / "nested" / "lis-vethra", info_json("lis-vethra", "vethra", dead));
  make_perch(v / "up", info_json("up", "listener", me), /*ready=*/true);
  make_perch(v / "text-pid", info_json("text-pid", "listener", "\"n/a\""), /*ready=*/true);
  // Both worker perches have a dead pid and a state reported elsewhere in this test; the -w1 and
  // -w2 name endings are what keep them out.
  make_perch(v / "flat-w1", info_json("flat-w1", "listener", dead));
  make_perch(v / "lis" / "nested" / "lis-w2", info_json("lis-w2", "vethra", dead));
  make_perch(v / "broken", std::string_view("{\"pid\": 1}"));

  // Rows are sorted because directory listing order is unspecified.
  EXPECT_EQ(rows_text(check_self(DoctorRun(home.layout(), false)), /*sorted=*/true),
            (std::vector<std::string>{
                "perch:lis | OFFLINE self perch (persists per D-05) | warn",
                "perch:lis-vethra | OFFLINE vethra perch (persists per D-05) | warn",
                "perch:liv | OFFLINE self perch (persists per D-05) | warn",
            }));
}

TEST(DoctorSelf, EmptyMailboxGivesNoRows) {
  TempHome home;
  EXPECT_TRUE(check_self(DoctorRun(home.layout(), false)).empty());
}

}  // namespace
}  // namespace vyn
