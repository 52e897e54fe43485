// Entry of the unit tests: GoogleTest with gmock, no options of our own.
//
// Tests hand the library an explicit home. So that a call which reads the environment by
// mistake cannot reach the user's real suite home, DWY_HOME is pointed below a regular file
// unless the caller set it (the Windows run sets one; a test's child process inherits the
// one its test chose): any such call then fails with a layout error.
//
// A run split into shards (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) keeps the split to itself:
// once GoogleTest has picked this shard's tests, the variables leave the environment, so that
// a child process started to run one named test runs it whatever shard started it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/env.h"
#include "platform/process.h"

namespace {

std::filesystem::path guard_home() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  auto file = base / ("vyn-tests-no-home-" + std::to_string(vyn::platform::current_pid()));
  std::ofstream(file) << "not a directory: tests pass their home explicitly\n";
  return file / "home";
}

// Clears the shard variables once the tests of this shard have been chosen.
class ShardsStayInThisProcess : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    vyn::platform::set_env("GTEST_TOTAL_SHARDS", std::nullopt);
    vyn::platform::set_env("GTEST_SHARD_INDEX", std::nullopt);
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ShardsStayInThisProcess);
  std::filesystem::path guard;
  if (!vyn::platform::get_env("DWY_HOME")) {
    guard = guard_home();
    vyn::platform::set_env("DWY_HOME", guard.string());
  }
  int status = RUN_ALL_TESTS();
  std::error_code ec;
  if (!guard.empty()) std::filesystem::remove(guard.parent_path(), ec);
  return status;
}
