// Conversations through the built `vyn`: replies to a sender that never listened, threads in
// both directions of the history with each sent message's state, rings answered with
// --reply-to, and messages that expire unread.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/db.h"
#include "common/perch_files.h"
#include "platform/system.h"
#include "support/cli.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::CliResult;
using test::eventually;
using test::lines_of;
using test::vyn_cli;
using Running = test::RunningCli;

std::int64_t count_of(const fs::path& file, const std::string& sql) {
  auto db = Connection::open(file);
  if (!db) return -1;
  auto query = db->prepare(sql);
  if (!query || query->step() != true) return -1;
  return query->column_int64(0).value_or(-1);
}

std::int64_t pending_rows(const fs::path& perch) {
  return count_of(spool_path(perch), "SELECT COUNT(*) FROM messages WHERE delivered = 0");
}

std::string platform_cat() { return platform::is_windows() ? "more" : "cat"; }

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A person sends from a shell under an id that never listened; the answer is queued for it,
// shown as a reply to the person's own message, and both directions make one thread, each
// sent message with its state.
TEST(ThreadsCli, AReplyReachesASenderThatNeverListened) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  fs::create_directories(home.vynery() / "api");
  ASSERT_EQ(vyn_cli({"send", "api", "did you merge PR 12?", "--from", "me"}).code, 0);
  EXPECT_TRUE(fs::exists(info_json_path(home.vynery() / "me"))) << "the sender's mailbox";
  EXPECT_FALSE(fs::exists(ready_path(home.vynery() / "me")));
  ASSERT_EQ(vyn_cli({"send", "api", "unrelated", "--from", "me"}).code, 0);

  auto asked = vyn_cli({"recv", "api"});
  EXPECT_TRUE(holds(asked.out, "Z  #1 me: did you merge PR 12?\n")) << asked.out;

  auto refused = vyn_cli({"send", "me", "yes", "--from", "api", "--reply-to", "99"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(holds(refused.err, "api received no message 99 to reply to")) << refused.err;
  EXPECT_EQ(pending_rows(home.vynery() / "me"), 0) << "a refused reply stores nothing";
  auto no_sender = vyn_cli({"send", "me", "yes", "--reply-to", "1"});
  EXPECT_EQ(no_sender.code, 2) << no_sender.err;

  auto replied = vyn_cli({"send", "me", "yes, merged", "--from", "api", "--reply-to", "1"});
  EXPECT_EQ(replied.out, "queued for me (not listening; it picks the message up later)\n")
      << replied.err;
  auto read = vyn_cli({"recv", "me"});
  EXPECT_TRUE(holds(read.out,
                    "Z  #1 api: yes, merged\n  (in reply to your message 1: did you "
                    "merge PR 12?)\n"))
      << read.out;

  auto thread = vyn_cli({"history", "me", "--thread", "1"});
  auto lines = lines_of(thread.out);
  ASSERT_EQ(lines.size(), 3u) << thread.out << thread.err;
  EXPECT_TRUE(lines[0].ends_with("Z  sent #1 to api [answered]: did you merge PR 12?")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Z  #1 api: yes, merged")) << lines[1];
  auto all = vyn_cli({"history", "me", "--json"});
  auto entries = lines_of(all.out);
  ASSERT_EQ(entries.size(), 3u) << all.out;
  EXPECT_EQ(json::parse(entries[1])["body"], "unrelated");
  EXPECT_EQ(json::parse(entries[1])["state"], "shown");

  // The other side: what api sent was shown once me read it, in the thread api received.
  auto other = vyn_cli({"history", "api", "--thread", "1", "--json"});
  entries = lines_of(other.out);
  ASSERT_EQ(entries.size(), 2u) << other.out << other.err;
  EXPECT_EQ(json::parse(entries[0])["from"], "me");
  EXPECT_EQ(json::parse(entries[1])["to"], "me");
  EXPECT_EQ(json::parse(entries[1])["state"], "shown");
  EXPECT_EQ(vyn_cli({"history", "api", "--thread", "7"}).code, 2);
}

// The links travel in the frame to a listening agent, which stores and shows them.
TEST(ThreadsCli, AListenerShowsWhatAReplyAnswers) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  fs::create_directories(home.vynery() / "bob");
  ASSERT_EQ(vyn_cli({"send", "bob", "ping", "--from", "alice"}).code, 0);
  ASSERT_EQ(vyn_cli({"recv", "bob"}).code, 0);
  Running alice({"listen", "alice", "--once"});
  ASSERT_TRUE(eventually([&] { return fs::exists(ready_path(home.vynery() / "alice")); }));
  auto sent = vyn_cli({"send", "alice", "pong", "--from", "bob", "--reply-to", "1"});
  EXPECT_EQ(sent.out, "sent to alice\n") << sent.err;
  auto shown = alice.wait();
  EXPECT_TRUE(holds(shown.out, "#1 bob: pong\n  (in reply to your message 1: ping)\n"))
      << shown.out;
}

// A listener's --exec answer to a sender that never listened is queued for it, as a reply.
TEST(ThreadsCli, AnExecAnswerIsQueuedForASenderThatNeverListened) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  Running alice({"listen", "alice", "--once", "--exec", platform_cat()});
  ASSERT_TRUE(eventually([&] { return fs::exists(ready_path(home.vynery() / "alice")); }));
  ASSERT_EQ(vyn_cli({"send", "alice", "echo me", "--from", "bob"}).code, 0);
  auto answered = alice.wait();
  EXPECT_FALSE(holds(answered.err, "reply not sent")) << answered.err;
  auto read = vyn_cli({"recv", "bob"});
  EXPECT_TRUE(holds(read.out, "#1 alice: echo me\n  (in reply to your message 1: echo me)\n"))
      << read.out << read.err;
}

// A ring's request is shown as one, and an answer sent with --reply-to is linked to it, so the
// ring takes it as its answer.
TEST(ThreadsCli, ARingTakesTheReplyToItsRequest) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  fs::create_directories(home.vynery() / "alice");
  Running ring({"ring", "alice", "can you review PR 12?", "--from", "bob", "--timeout", "60"});
  ASSERT_TRUE(eventually([&] { return pending_rows(home.vynery() / "alice") == 1; }));
  auto request = vyn_cli({"recv", "alice"});
  EXPECT_TRUE(
      holds(request.out, "#1 bob: can you review PR 12?\n  (bob waits for your answer for "))
      << request.out;
  EXPECT_TRUE(holds(request.out, " s; reply with send --reply-to 1)\n")) << request.out;

  auto answer = vyn_cli({"send", "bob", "approved", "--from", "alice", "--reply-to", "1"});
  EXPECT_EQ(answer.code, 0) << answer.err;
  auto rang = ring.wait();
  EXPECT_EQ(rang.out, "approved\n") << rang.err;
  EXPECT_EQ(count_of(spool_path(home.vynery() / "bob"),
                     "SELECT COUNT(*) FROM answers WHERE token = 'alice#1'"),
            1);
  auto history = vyn_cli({"history", "bob", "--json"});
  auto entries = lines_of(history.out);
  ASSERT_EQ(entries.size(), 2u) << history.out;
  EXPECT_EQ(json::parse(entries[0])["state"], "answered");
}

// --ttl takes a duration; a message past it is shown by no reader, moves to the archive as
// expired, and its sender's history says so.
TEST(ThreadsCli, AnExpiredMessageIsNeverShown) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  fs::create_directories(home.vynery() / "bob");
  for (const char* bad : {"0s", "-5", "10x", "", "m", "1.5h"}) {
    SCOPED_TRACE(bad);
    auto refused = vyn_cli({"send", "bob", "hi", "--from", "alice", "--ttl", bad});
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(holds(refused.err, "--ttl takes a duration from 1 s")) << refused.err;
  }
  EXPECT_EQ(pending_rows(home.vynery() / "bob"), -1) << "nothing stored";
  ASSERT_EQ(vyn_cli({"send", "bob", "soon stale", "--from", "alice", "--ttl", "10m"}).code, 0);
  ASSERT_EQ(vyn_cli({"send", "bob", "lasting", "--from", "alice", "--ttl", "1d"}).code, 0);
  EXPECT_EQ(count_of(spool_path(home.vynery() / "bob"), "SELECT SUM(ttl_seconds) FROM messages"),
            600 + 86400);
  {
    auto db = Connection::open(spool_path(home.vynery() / "bob"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("UPDATE messages SET created_at = created_at - 3600"));
  }
  auto listed = json::parse(vyn_cli({"list", "--json"}).out);
  for (const auto& perch : listed["offline"]) {
    if (perch["id"] == "bob") {
      EXPECT_EQ(perch["pending"], 1) << listed.dump();
    }
  }
  auto read = vyn_cli({"recv", "bob"});
  EXPECT_FALSE(holds(read.out, "soon stale")) << read.out;
  EXPECT_TRUE(holds(read.out, "lasting")) << read.out;
  EXPECT_EQ(count_of(history_path(home.vynery() / "bob"),
                     "SELECT COUNT(*) FROM message_links WHERE expired = 1"),
            1);
  auto sender = vyn_cli({"history", "alice"});
  EXPECT_TRUE(holds(sender.out, "to bob [expired]: soon stale")) << sender.out;
  EXPECT_TRUE(holds(sender.out, "to bob [shown]: lasting")) << sender.out;
  EXPECT_FALSE(holds(vyn_cli({"history", "bob"}).out, "soon stale"));
}

}  // namespace
}  // namespace vyn
