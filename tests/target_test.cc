#include "vyn/target.h"

#include <gtest/gtest.h>

#include <string>

#include "common/spool.h"
#include "platform/process.h"
#include "support/home.h"
#include "vyn/delivery.h"
#include "vyn/send.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::make_perch;
using test::TempHome;

// A record in the given mode, with the pid and parent pid as JSON.
std::string record(std::string_view mode, std::string_view pid,
                   std::optional<std::string_view> parent = std::nullopt) {
  std::string text = test::info_json("t", "listener", pid, parent);
  return text.replace(text.find("\"listen\""), 8, "\"" + std::string(mode) + "\"");
}

// Every decision comes from the one read of the perch: liveness from `ready` and the pids,
// acknowledgement and linked answers from the record's mode.
TEST(Target, JudgesLivenessAndAcknowledgementFromOneRead) {
  const std::string live = std::to_string(platform::current_pid());
  const std::string dead = std::to_string(test::dead_pid());
  struct Case {
    std::string name;
    std::optional<std::string> info;
    bool ready;
    bool live;
    bool acknowledges;
    bool links_answers;
  };
  const Case cases[] = {
      {"vyn's listener", record("listen", live), true, true, true, true},
      {"a host's server", record("mcp", live), true, true, true, false},
      {"a ring waiting", record("ring", live), true, true, true, false},
      {"an agent-side listener", record("agent", live), true, true, false, false},
      {"a session hook", record("hook", live), true, true, false, false},
      {"no ready", record("listen", live), false, false, true, true},
      {"dead pid", record("listen", dead), true, false, true, true},
      {"dead pid, live parent", record("agent", dead, live), true, true, false, false},
      {"dead pid and parent", record("agent", dead, dead), true, false, false, true},
      {"pid as text", record("listen", "\"n/a\""), true, true, true, true},
      {"no record", std::nullopt, true, true, false, false},
      {"no JSON", std::string("{"), true, true, false, false},
      // The pids read as generic JSON (the last of a key named twice), the record refuses it.
      {"pid named twice", "{\"pid\":" + dead + "," + record("listen", live).substr(1), true, true,
       false, false},
      {"pid named twice, the last dead",
       "{\"pid\":" + live + "," + record("listen", dead).substr(1), true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    make_perch(home.vynery() / "t", c.info, c.ready);
    const Target target = Target::load(home.layout(), "t");
    ASSERT_TRUE(target.perch());
    EXPECT_TRUE(target.perch_exists());
    EXPECT_EQ(target.ready(), c.ready);
    EXPECT_EQ(target.live(), c.live);
    EXPECT_EQ(target.acknowledges(), c.acknowledges);
    EXPECT_EQ(target.links_answers(), c.links_answers);
  }
}

TEST(Target, AnIdThatNamesNoPerchCreatesNothing) {
  TempHome home;
  const Target target = Target::load(home.layout(), "../t");
  EXPECT_FALSE(target.perch());
  EXPECT_FALSE(target.live());
  EXPECT_FALSE(target.listener());
  EXPECT_FALSE(fs::exists(home.vynery()));
}

// A send decides from the target as it was loaded: a record rewritten after the load changes
// neither "live" nor "acknowledged", so the two cannot come from different versions of it.
TEST(Target, ASendJudgesTheTargetAsItWasLoaded) {
  TempHome home;
  const fs::path perch = home.vynery() / "t";
  make_perch(perch, record("agent", std::to_string(platform::current_pid())), true);
  const Target target = Target::load(home.layout(), "t");
  // Now vyn's listener, dead: judged afresh, the message would only be queued.
  const std::string dead = std::to_string(test::dead_pid());
  test::write_file(perch / "info.json", record("listen", dead, dead));

  auto sent = send_result(home.layout(), target, "me", "hello", standard_deliveries());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, SendStatus::Sent);
  EXPECT_EQ(pending_count_at(perch), 1);
  EXPECT_EQ(send_result(home.layout(), "t", "me", "hello")->status, SendStatus::Queued);
}

}  // namespace
}  // namespace vyn
