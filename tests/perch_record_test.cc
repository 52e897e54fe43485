#include "common/perch_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

#include "platform/process.h"
#include "platform/system.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// Binary mode returns the bytes as stored, without newline translation on Windows. A file that
// cannot be opened reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PerchRecord, OwnRecordHasTheElevenFieldsInOrderAndReadsBack) {
  test::TempDir dir;
  ASSERT_TRUE(
      write_info_json(dir.path(), own_perch_record("alice", "listen", dir.path(), std::nullopt)));

  // ordered_json keeps the keys in file order; the plain json type sorts them, which would hide
  // the order being checked.
  auto json = nlohmann::ordered_json::parse(read_all(dir.path() / "info.json"));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"vyn_id", "started", "mode", "pid", "session_id",
                                            "state", "parent_pid", "parent_id", "agent_id", "cwd",
                                            "project_history"}));
  // The time and the generated session id differ between runs, so only their shape is checked.
  // With no session given, the id is 32 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(json["started"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(std::regex_match(json["session_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(json["parent_id"].is_null());
  EXPECT_TRUE(json["agent_id"].is_null());
  EXPECT_EQ(json["project_history"], nlohmann::ordered_json::array());

  auto record = load_info_json(dir.path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->vyn_id, "alice");
  EXPECT_EQ(record->mode, "listen");
  EXPECT_EQ(record->state, PerchState::Listener);
  // `pid` is a variant, and std::get throws if the record was read back with another alternative
  // than the number.
  EXPECT_EQ(std::get<std::uint32_t>(record->pid), platform::current_pid());
  EXPECT_EQ(record->parent_pid, platform::parent_pid());
  EXPECT_TRUE(record->cwd.has_value());
}

TEST(PerchRecord, RewriteKeepsTheProjectHistoryAndTakesTheSessionGiven) {
  test::TempDir dir;
  test::write_file(dir.path() / "info.json",
                   R"({"vyn_id":"alice","started":"s","mode":"m","pid":1,"session_id":"old",)"
                   R"("state":"live","project_history":[{"name":"p","branch":"b",)"
                   R"("first_seen":"f","last_seen":"l"}]})");
  ASSERT_TRUE(write_info_json(
      dir.path(), own_perch_record("alice", "ring", dir.path(), std::string("sess-1"))));
  auto record = load_info_json(dir.path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->session_id, "sess-1");
  EXPECT_EQ(record->mode, "ring");
  ASSERT_EQ(record->project_history.size(), 1u);
  EXPECT_EQ(record->project_history[0].branch, "b");
  // Nothing but the record is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PerchRecord, ALinkAtTheRecordIsReplacedNotFollowed) {
  if (platform::is_windows()) GTEST_SKIP() << "symbolic links need rights Windows may not grant";
  test::TempDir dir;
  test::write_file(dir.path() / "elsewhere", "untouched");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "info.json");
  ASSERT_TRUE(
      write_info_json(dir.path(), own_perch_record("alice", "listen", dir.path(), std::nullopt)));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "info.json"));
  EXPECT_EQ(read_all(dir.path() / "elsewhere"), "untouched");
  EXPECT_TRUE(load_info_json(dir.path()));
}

}  // namespace
}  // namespace vyn
