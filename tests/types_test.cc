/*
 * Checks how perch and tracked-agent records are read from JSON: strictly as whole records, and
 * loosely when only a pid is wanted. full_info and minimal_info build valid texts, and the tests
 * vary them by the pid and by extra members. Most cases parse text directly; the last two tests
 * write info.json into a temporary directory and read it through the file functions.
 */
#include "common/types.h"

#include <gtest/gtest.h>

#include "common/record_file.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

// An info.json text with every field, in which `replace` swaps one member's text.
std::string full_info(const std::string& extra = "") {
  // extra is pasted in just before the closing brace, so it must be empty or start with a comma.
  return R"({"vyn_id":"alpha","started":"2026-01-01T00:00:00Z","mode":"listen","pid":1234,)"
         R"("session_id":"s-1","state":"working","parent_pid":77,"parent_id":"root",)"
         R"("agent_id":"ag","cwd":"/w","project_history":[{"name":"p","branch":"main",)"
         R"("first_seen":"t1","last_seen":"t2"}])" +
         extra + "}";
}

// A minimal info.json with the required fields and `pid` as given, plus `extra` members.
std::string minimal_info(const std::string& pid = "1234", const std::string& extra = "") {
  // pid is pasted in as raw JSON, so 1234 gives a number and "1234" with its quotes gives a text.
  // That also lets a test put in null, {} or a number out of range. extra needs a leading comma
  // here too.
  return R"({"vyn_id":"alpha","started":"s","mode":"m","pid":)" + pid +
         R"(,"session_id":"s-1","state":"listener")" + extra + "}";
}

TEST(InfoJsonReader, ReadsEveryField) {
  // The added member is unknown to the reader and nested, and must be ignored without spoiling the
  // record.
  auto info = read_info_json(full_info(R"(,"unknown":{"deep":[1,2]})"));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->vyn_id, "alpha");
  EXPECT_EQ(info->started, "2026-01-01T00:00:00Z");
  EXPECT_EQ(info->mode, "listen");
  EXPECT_EQ(info->pid, PidValue(1234u));
  EXPECT_EQ(info->session_id, "s-1");
  EXPECT_EQ(info->state, PerchState::Working);
  EXPECT_EQ(info->parent_pid, 77u);
  EXPECT_EQ(info->parent_id, "root");
  EXPECT_EQ(info->agent_id, "ag");
  EXPECT_EQ(info->cwd, "/w");
  ASSERT_EQ(info->project_history.size(), 1u);
  EXPECT_EQ(info->project_history[0].branch, "main");
  EXPECT_EQ(info->project_history[0].last_seen, "t2");
}

TEST(InfoJsonReader, MissingOrNullOptionalsAreAbsentAndMissingListIsEmpty) {
  // The three texts leave the optional members out, set them to null, and give an empty list. All
  // must read the same. A null project_history is not among them, since that is a fault.
  for (const std::string& extra :
       {std::string(),
        std::string(R"(,"parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null)"),
        std::string(R"(,"project_history":[])")}) {
    auto info = read_info_json(minimal_info("1234", extra));
    ASSERT_TRUE(info) << extra << ": " << info.error().message;
    EXPECT_FALSE(info->parent_pid);
    EXPECT_FALSE(info->parent_id);
    EXPECT_FALSE(info->agent_id);
    EXPECT_FALSE(info->cwd);
    EXPECT_TRUE(info->project_history.empty());
  }
}

TEST(InfoJsonReader, PidIsANumberInRangeOrAText) {
  // 4294967295 is the largest 32-bit unsigned value and is still accepted; 4294967296 in the loop
  // below is one more and is refused. A quoted pid stays a text and is not turned into a number.
  EXPECT_EQ(read_info_json(minimal_info("4294967295"))->pid, PidValue(4294967295u));
  EXPECT_EQ(read_info_json(minimal_info("0"))->pid, PidValue(0u));
  EXPECT_EQ(read_info_json(minimal_info(R"("1234")"))->pid, PidValue(std::string("1234")));
  // 12.0 and 1e3 are refused although their values are whole: the number must be written as a
  // plain integer.
  for (const char* pid : {"4294967296", "-1", "12.0", "1e3", "null", "true", "{}", "[1]"}) {
    auto info = read_info_json(minimal_info(pid));
    ASSERT_FALSE(info) << pid;
    // The message is compared word for word, so rewording it in the reader breaks this test.
    EXPECT_EQ(info.error().message, "data did not match any variant of untagged enum PidValue")
        << pid;
  }
}

TEST(InfoJsonReader, AnyFaultMakesTheWholeRecordUnreadable) {
  // Each text should fail for its own reason, with the rest of the record kept valid where it can
  // be. In the pid case the repeat comes from the helper, which has already written "pid":1 before
  // extra adds "pid":2.
  const std::string faults[] = {
      // missing required keys
      R"({"vyn_id":"a","started":"s","mode":"m","pid":1,"state":"live"})",
      R"({"started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
      // a key given twice, at the top and inside a list element
      minimal_info("1", R"(,"cwd":"a","cwd":"b")"),
      minimal_info("1", R"(,"pid":2)"),
      minimal_info(
          "1",
          R"(,"project_history":[{"name":"p","name":"q","branch":"b","first_seen":"1","last_seen":"2"}])"),
      // wrong types
      R"({"vyn_id":7,"started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
      R"({"vyn_id":null,"started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
      minimal_info("1", R"(,"cwd":5)"),
      minimal_info("1", R"(,"parent_pid":-1)"),
      minimal_info("1", R"(,"parent_pid":4294967296)"),
      minimal_info("1", R"(,"parent_pid":"12")"),
      minimal_info("1", R"(,"parent_pid":1.5)"),
      minimal_info("1", R"(,"project_history":null)"),
      minimal_info("1", R"(,"project_history":{})"),
      minimal_info("1", R"(,"project_history":[{"name":"p","first_seen":"1","last_seen":"2"}])"),
      minimal_info(
          "1", R"(,"project_history":[{"name":"p","branch":3,"first_seen":"1","last_seen":"2"}])"),
      minimal_info("1", R"(,"project_history":[1])"),
      // states are the lower-case words only
      R"({"vyn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"Listener"})",
      R"({"vyn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"unknown"})",
      // not a JSON object, not JSON, not UTF-8
      "[]",
      "",
      "{",
      minimal_info("1") + "x",
      "{\"vyn_id\":\"\xFF\"}",
  };
  // The checks do not stop the loop, so one run lists every text that was wrongly accepted. The
  // error is looked at only when there is one.
  for (const std::string& text : faults) {
    auto info = read_info_json(text);
    EXPECT_FALSE(info) << text;
    if (!info) {
      EXPECT_FALSE(info.error().message.empty());
      EXPECT_EQ(info.error().code, ErrorCode::Corrupt);
    }
  }
}

TEST(InfoJsonReader, EveryStateWordReads) {
  // Each state is written with state_word and must come back as the same value, which ties the
  // writer's words to the reader's. The list is kept by hand, so a new state has to be added here
  // to be covered.
  for (PerchState state :
       {PerchState::Listener, PerchState::Capsule, PerchState::Live, PerchState::Vethra,
        PerchState::Spine, PerchState::Touch, PerchState::Working}) {
    std::string text =
        R"({"vyn_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":")" +
        std::string(state_word(state)) + "\"}";
    auto info = read_info_json(text);
    ASSERT_TRUE(info) << text;
    EXPECT_EQ(info->state, state);
  }
  // The display name is separate from the stored word: it has a capital, which the reader would
  // refuse.
  EXPECT_STREQ(state_display(PerchState::Capsule), "Capsule");
}

TEST(TrackedAgentReader, RequiredOptionalAndListRules) {
  // Every known member is given, plus an unknown x that must be ignored.
  auto full = read_tracked_agent_info(
      R"({"agent_id":"a","last_started":"t","last_machine_name":"m","last_project_name":"p",)"
      R"("machine_history":[{"name":"m","first_seen":"1","last_seen":"2"}],)"
      R"("project_history":[{"name":"p","branch":"b","first_seen":"1","last_seen":"2"}],"x":1})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->last_machine_name, "m");
  EXPECT_EQ(full->last_project_name, "p");
  ASSERT_EQ(full->machine_history.size(), 1u);
  EXPECT_EQ(full->machine_history[0].last_seen, "2");
  EXPECT_EQ(full->project_history.size(), 1u);

  // last_project_name may be null and both lists may be missing, while last_machine_name has to be
  // there, as the first fault below shows.
  auto bare = read_tracked_agent_info(
      R"({"agent_id":"a","last_started":"t","last_machine_name":"m","last_project_name":null})");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->last_project_name);
  EXPECT_TRUE(bare->machine_history.empty());
  EXPECT_TRUE(bare->project_history.empty());

  // In order: a required member missing, a list that is null, a list element without its two
  // times, and a key given twice.
  for (
      const char* fault : {
          R"({"agent_id":"a","last_started":"t"})",
          R"({"agent_id":"a","last_started":"t","last_machine_name":"m","machine_history":null})",
          R"({"agent_id":"a","last_started":"t","last_machine_name":"m","machine_history":[{"name":"m"}]})",
          R"({"agent_id":"a","agent_id":"b","last_started":"t","last_machine_name":"m"})",
      }) {
    EXPECT_FALSE(read_tracked_agent_info(fault)) << fault;
  }
}

TEST(PidFromPerch, ReadsOnlyPlainNumbersInRange) {
  test::TempDir dir;
  struct Case {
    std::string json;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> parent_pid;
  };
  // Reading only the pids is looser than reading the record: {"pid":42} is enough, and a
  // session_id of the wrong type does no harm. The text must still be a complete JSON object, so
  // the array and the cut-off object give nothing. A quoted pid gives nothing either, although
  // read_info_json accepts it as a text.
  const Case cases[] = {
      {minimal_info("1234"), 1234u, std::nullopt},
      {minimal_info(R"("1234")"), std::nullopt, std::nullopt},
      {minimal_info("4294967295", R"(,"parent_pid":4294967295)"), 4294967295u, 4294967295u},
      {minimal_info("4294967296", R"(,"parent_pid":4294967296)"), std::nullopt, std::nullopt},
      {minimal_info("12.0", R"(,"parent_pid":12.0)"), std::nullopt, std::nullopt},
      {minimal_info("1e3"), std::nullopt, std::nullopt},
      {minimal_info("-1", R"(,"parent_pid":-1)"), std::nullopt, std::nullopt},
      {minimal_info("null", R"(,"parent_pid":null)"), std::nullopt, std::nullopt},
      {minimal_info("5", R"(,"parent_pid":6)"), 5u, 6u},
      {R"({"pid":42})", 42u, std::nullopt},  // no other field is needed
      {R"({"pid":42,"session_id":7})", 42u, std::nullopt},
      {"[42]", std::nullopt, std::nullopt},
      {"{\"pid\":42", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each round replaces the same file, so a result can only come from the current case.
    test::write_file(dir.path() / "info.json", c.json);
    EXPECT_EQ(read_pid(dir.path()), c.pid) << c.json;
    EXPECT_EQ(read_parent_pid(dir.path()), c.parent_pid) << c.json;
  }
  // A perch directory that does not exist gives no pid and no exception.
  EXPECT_FALSE(read_pid(dir.path() / "missing"));
}

TEST(PerchRecordFile, LoadsOrGivesNothing) {
  test::TempDir dir;
  EXPECT_FALSE(load_info_json(dir.path()));
  // A directory under the file's name exists but cannot be read as a file. It is removed again
  // below, before the real file is written in its place.
  fs::create_directory(dir.path() / "info.json");
  EXPECT_FALSE(load_info_json(dir.path()));
  EXPECT_FALSE(read_file(dir.path() / "info.json"));
  fs::remove(dir.path() / "info.json");
  test::write_file(dir.path() / "info.json", full_info());
  auto info = load_info_json(dir.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vyn_id, "alpha");
  // The first 20 characters are {"vyn_id":"alpha","s, which ends inside a key.
  test::write_file(dir.path() / "info.json", minimal_info("1").substr(0, 20));  // half written
  EXPECT_FALSE(load_info_json(dir.path()));
  // The raw bytes still read back in full, so the load above failed on the content and not on the
  // file, and it left the file as it was.
  EXPECT_EQ(read_file(dir.path() / "info.json"), minimal_info("1").substr(0, 20));
}

}  // namespace
}  // namespace vyn
