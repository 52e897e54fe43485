// `vyn forget`, run as a child process against temporary homes: what it removes, what it
// refuses, and that --force keeps every pending message, even while senders race it.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/db.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/cli.h"
#include "support/home.h"
#include "vyn/host_session.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::vyn_cli;

class Forget : public ::testing::Test {
 protected:
  test::TempHome home_{test::set_dwy_home};
  fs::path perch(const std::string& id) const { return home_.vynery() / id; }
  void make_offline(const std::string& id) {
    test::make_perch(perch(id), test::info_json(id, "listener", std::to_string(test::dead_pid())),
                     false);
  }
  // The bodies an archive kept aside holds as never delivered.
  static std::set<std::string> undelivered_in(const fs::path& archive) {
    std::set<std::string> bodies;
    auto db = Connection::open(archive);
    EXPECT_TRUE(db) << archive;
    if (!db) return bodies;
    auto rows = db->prepare(
        "SELECT body FROM messages JOIN undelivered ON undelivered.message_id = messages.id");
    EXPECT_TRUE(rows);
    if (!rows) return bodies;
    while (rows->step().value_or(false)) bodies.insert(rows->column_text(0).value_or(""));
    return bodies;
  }
};

TEST_F(Forget, RemovesAnOfflineAgentWithItsRegistryRowAndSessionLines) {
  make_offline("old");
  make_offline("kept");
  ASSERT_TRUE(register_listener("old", "127.0.0.1:1", test::dead_pid(), "s", home_.vynery()));
  ASSERT_TRUE(remember_session(home_.layout(), "s-old", "old"));
  ASSERT_TRUE(remember_session(home_.layout(), "s-kept", "kept"));

  auto forgotten = vyn_cli({"forget", "old"});
  EXPECT_EQ(forgotten.code, 0) << forgotten.err;
  EXPECT_EQ(forgotten.out, "forgot old\n");
  EXPECT_FALSE(fs::exists(perch("old")));
  EXPECT_TRUE(fs::exists(perch("kept")));
  auto rows = list_rows(home_.vynery());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->rows.empty());
  EXPECT_FALSE(session_agent(home_.layout(), "s-old"));
  EXPECT_EQ(session_agent(home_.layout(), "s-kept"), "kept");

  auto again = vyn_cli({"forget", "old"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "vyn: no perch for old\n");
}

TEST_F(Forget, RefusesAnAgentInUse) {
  const std::string live_pid = std::to_string(platform::current_pid());
  test::make_perch(perch("online"), test::info_json("online", "listener", live_pid), true);
  // A coding-agent host that still runs serves this one, without `ready`.
  test::make_perch(perch("served"),
                   R"({"vyn_id":"served","started":"s","mode":"hook","pid":)" + live_pid +
                       R"(,"session_id":"x","state":"listener"})",
                   false);
  for (const std::string id : {"online", "served"}) {
    SCOPED_TRACE(id);
    auto refused = vyn_cli({"forget", id, "--force"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find(id + " is in use"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::exists(perch(id) / "info.json"));
  }
  auto bad = vyn_cli({"forget", "a/b"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("vyn: not a valid agent id")) << bad.err;
}

TEST_F(Forget, PendingMessagesKeepThePerchUnlessForcedIntoTheArchive) {
  make_offline("bob");
  ASSERT_TRUE(enqueue_at(perch("bob"), "alice", "first"));
  ASSERT_TRUE(enqueue_at(perch("bob"), "alice", "second"));

  auto refused = vyn_cli({"forget", "bob"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "vyn: bob has 2 pending messages: nothing forgotten (vyn forget --force bob keeps "
            "them as undelivered in its archive and forgets it)\n");
  EXPECT_EQ(pending_count_if_present(perch("bob")).value_or(-1), 2);

  auto forced = vyn_cli({"forget", "bob", "--force", "--json"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  auto out = nlohmann::json::parse(forced.out);
  EXPECT_EQ(out["status"], "forgotten");
  EXPECT_EQ(out["archived"], 2);
  EXPECT_FALSE(fs::exists(perch("bob")));
  const fs::path archive = std::string(out["archive"]);
  EXPECT_EQ(archive.parent_path(), home_.vynery());
  if (!platform::is_windows()) {
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(undelivered_in(archive), (std::set<std::string>{"first", "second"}));
  // The archive kept aside is no perch: list and the doctor pass it by.
  EXPECT_EQ(vyn_cli({"list", "--json"}).out, "{\"online\":[],\"offline\":[]}\n");
}

// A perch whose nested perch holds messages stays even when forced, and every message of its
// own is still pending, none left behind in its archive as undelivered.
TEST_F(Forget, AForcedForgetThatCannotRemoveThePerchLeavesItsMessagesPending) {
  make_offline("carol");
  ASSERT_TRUE(enqueue_at(perch("carol"), "alice", "own"));
  const fs::path worker = perch("carol") / "nested" / "carol-w1";
  test::make_perch(worker,
                   test::info_json("carol-w1", "working", std::to_string(test::dead_pid())));
  ASSERT_TRUE(enqueue_at(worker, "alice", "the worker's"));

  auto refused = vyn_cli({"forget", "carol", "--force"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "vyn: the perches nested in carol hold 1 pending message: nothing forgotten\n");
  EXPECT_EQ(pending_count_if_present(perch("carol")).value_or(-1), 1);
  EXPECT_EQ(pending_count_if_present(worker).value_or(-1), 1);
  if (fs::exists(perch("carol") / "history.db")) {
    EXPECT_TRUE(undelivered_in(perch("carol") / "history.db").empty());
  }
  EXPECT_EQ(vyn_cli({"send", "carol", "still here", "--from", "alice"}).code, 0);
}

// Senders that race a forced forget: each message a send reported stored is in the archive
// kept aside (the spool is closed before its messages move) or pending in a perch made anew
// after the removal; nothing else is stored.
TEST_F(Forget, ForcedForgetLosesNoMessageOfSendersAtTheSameTime) {
  make_offline("bob");
  ASSERT_TRUE(enqueue_at(perch("bob"), "alice", "before"));
  constexpr int SENDERS = 12;
  std::vector<std::unique_ptr<test::RunningCli>> sends;
  for (int i = 0; i < SENDERS / 2; ++i) {
    sends.push_back(std::make_unique<test::RunningCli>(
        std::vector<std::string>{"send", "bob", "m" + std::to_string(i), "--from", "alice"}));
  }
  test::RunningCli forget({"forget", "bob", "--force", "--json"});
  for (int i = SENDERS / 2; i < SENDERS; ++i) {
    sends.push_back(std::make_unique<test::RunningCli>(
        std::vector<std::string>{"send", "bob", "m" + std::to_string(i), "--from", "alice"}));
  }
  auto forgot = forget.wait();
  std::set<std::string> stored{"before"};
  for (int i = 0; i < SENDERS; ++i) {
    auto sent = sends[i]->wait();
    if (sent.code == 0) stored.insert("m" + std::to_string(i));
  }
  ASSERT_EQ(forgot.code, 0) << forgot.err;
  auto out = nlohmann::json::parse(forgot.out);
  std::set<std::string> kept = undelivered_in(std::string(out["archive"]));
  // A send that found the perch gone only after it had looked it up may have stored into a
  // new one made at its place (as under Wine): its message is pending there.
  if (fs::exists(perch("bob") / "spool.db")) {
    auto spool = Connection::open(perch("bob") / "spool.db");
    ASSERT_TRUE(spool);
    auto rows = spool->prepare("SELECT body FROM messages WHERE delivered = 0");
    ASSERT_TRUE(rows);
    while (rows->step().value_or(false)) kept.insert(rows->column_text(0).value_or(""));
  }
  EXPECT_EQ(kept, stored);
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
