// The receiving side end to end: listen, recv, ring and whoami run as the built `vyn`, as
// separate processes against a temporary home, with real sockets and spools.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "support/cli.h"
#include "support/home.h"
#include "vyn/send.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using test::CliResult;
using test::eventually;
using test::lines_of;
using test::vyn_cli;
using Running = test::RunningCli;

std::vector<json> messages_of(const CliResult& result) {
  std::vector<json> messages;
  for (const auto& line : lines_of(result.out)) messages.push_back(json::parse(line));
  return messages;
}

bool is_ready(const test::TempHome& home, const std::string& id) {
  return eventually([&] { return fs::exists(home.vynery() / id / "ready"); });
}

std::int64_t count_rows(const fs::path& perch, const char* where) {
  auto db = Connection::open(perch / "spool.db");
  if (!db) return -1;
  auto query = db->prepare(std::string("SELECT COUNT(*) FROM messages WHERE ") + where);
  if (!query || query->step() != true) return -1;
  return query->column_int64(0).value_or(-1);
}

// Ends a listener that has shown everything: a message is marked delivered only once its
// line was written and flushed, so once nothing is pending every line is in the pipe.
CliResult end_when_drained(Running& listener, const fs::path& perch) {
  EXPECT_TRUE(eventually([&] { return count_rows(perch, "delivered = 0") == 0; }));
  return listener.kill();
}

void fill(const fs::path& perch, int count) {
  auto db = open_spool(perch);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("BEGIN"));
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(append_message(*db, perch, "bob", "m" + std::to_string(i)));
  ASSERT_TRUE(db->execute("COMMIT"));
}

std::string echo_command() { return platform::is_windows() ? "more" : "cat"; }

bool has_entry(const json& list, const char* side, const std::string& id) {
  for (const auto& entry : list[side]) {
    if (entry["id"] == id) return true;
  }
  return false;
}

TEST(ReceiveCli, TwoAgentsConverse) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  const fs::path alice = home.vynery() / "alice";

  // A direct message is shown with its sender; the listener then ends cleanly.
  Running first({"listen", "alice", "--once", "--json"});
  ASSERT_TRUE(is_ready(home, "alice"));
  EXPECT_EQ(vyn_cli({"send", "alice", "hi there", "--from", "bob", "--json"}).out,
            R"({"target":"alice","status":"sent","queued":false})"
            "\n");
  auto shown = first.wait();
  EXPECT_EQ(shown.code, 0) << shown.err;
  auto messages = messages_of(shown);
  ASSERT_EQ(messages.size(), 1u) << shown.out;
  EXPECT_EQ(messages[0]["from"], "bob");
  EXPECT_EQ(messages[0]["body"], "hi there");
  EXPECT_FALSE(fs::exists(alice / "ready"));
  EXPECT_TRUE(load_info_json(alice).has_value());
  EXPECT_EQ(lookup_address("alice", home.vynery()), std::nullopt);

  // Ring is answered through --exec; list shows the listener online, then offline once stopped.
  Running second({"listen", "alice", "--exec", echo_command()});
  ASSERT_TRUE(is_ready(home, "alice"));
  EXPECT_TRUE(has_entry(json::parse(vyn_cli({"list", "--json"}).out), "online", "alice"));
  auto rang = vyn_cli({"ring", "alice", "ping", "--from", "bob", "--json"});
  EXPECT_EQ(rang.out, R"({"target":"alice","status":"sent_and_replied","reply":"ping"})"
                      "\n")
      << rang.err;
  EXPECT_EQ(rang.code, 0);
  EXPECT_EQ(vyn_cli({"stop", "alice"}).code, 0);
  second.wait();
  EXPECT_TRUE(has_entry(json::parse(vyn_cli({"list", "--json"}).out), "offline", "alice"));
  EXPECT_EQ(vyn_cli({"send", "alice", "while away", "--from", "bob", "--json"}).out,
            R"({"target":"alice","status":"queued","queued":true})"
            "\n");

  // The next listener shows the queued message first.
  auto third = vyn_cli({"listen", "alice", "--once", "--json"});
  messages = messages_of(third);
  ASSERT_EQ(messages.size(), 1u) << third.out << third.err;
  EXPECT_EQ(messages[0]["body"], "while away");

  // A home used only through these commands is healthy (without git, the tracked row fails
  // whatever the home holds).
  auto doctor = json::parse(vyn_cli({"doctor", "--json"}).out);
  for (const auto& check : doctor["checks"]) {
    if (test::no_git_on_windows() && check["name"] == "tracked") continue;
    EXPECT_NE(check["status"], "fail") << check.dump();
  }
}

TEST(ReceiveCli, ListenRefusesASecondListenerAndBadIdsChangingNothing) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  Running first({"listen", "solo"});
  ASSERT_TRUE(is_ready(home, "solo"));
  const auto info_before = read_file(home.vynery() / "solo" / "info.json");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"listen", "solo"},
       "vyn: solo is already listening (pid " + std::to_string(first.pid()) + ")\n"},
      {{"listen"}, "vyn: no agent id: give ID or set VYN\n"},
      {{"listen", "a/b"}, "vyn: not a valid agent id: \"a/b\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto result = vyn_cli(c.args);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(read_file(home.vynery() / "solo" / "info.json"), info_before);
  EXPECT_FALSE(fs::exists(home.vynery() / "a"));
  first.kill();
}

TEST(ReceiveCli, ConcurrentRecvShowEveryMessageExactlyOnce) {
  test::TempHome home{test::set_dwy_home};
  const fs::path box = home.vynery() / "box";
  fill(box, 300);
  Running a({"recv", "box", "--json"});
  Running b({"recv", "box", "--json"});
  std::multiset<std::int64_t> ids;
  for (auto* child : {&a, &b}) {
    for (const auto& message : messages_of(child->wait()))
      ids.insert(message["id"].get<std::int64_t>());
  }
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 300u);
  auto again = vyn_cli({"recv", "box"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
}

TEST(ReceiveCli, RecvPeeksLimitsAndRefuses) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  fill(home.vynery() / "box", 3);

  auto peeked = vyn_cli({"recv", "box", "--peek", "--max", "2", "--json"});
  EXPECT_EQ(messages_of(peeked).size(), 2u);
  EXPECT_EQ(peeked.code, 0);
  auto one = vyn_cli({"recv", "box", "--max", "1"});
  ASSERT_EQ(lines_of(one.out).size(), 1u);
  EXPECT_NE(one.out.find("bob: m0"), std::string::npos) << one.out;
  {
    test::ScopedEnv vyn("VYN", std::string("box"));
    auto rest = messages_of(vyn_cli({"recv", "--json"}));
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0]["body"], "m1");
    EXPECT_EQ(rest[1]["body"], "m2");
  }

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"recv", "ghost"}, 1, "vyn: no perch for ghost\n"},
      {{"recv"}, 2, "vyn: no agent id: give ID or set VYN\n"},
      {{"recv", "a:b"}, 2, "vyn: not a valid agent id: \"a:b\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto result = vyn_cli(c.args);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_FALSE(fs::exists(home.vynery() / "ghost"));
}

TEST(ReceiveCli, AListenerKilledWhileDrainingLosesNothing) {
  test::TempHome home{test::set_dwy_home};
  const fs::path big = home.vynery() / "big";
  constexpr int COUNT = 1500;
  fill(big, COUNT);

  Running first({"listen", "big", "--json"});
  // Taken rows move on into the history, so progress shows as fewer pending ones.
  ASSERT_TRUE(eventually([&] { return count_rows(big, "delivered = 0") <= COUNT - 100; }));
  auto killed = first.kill();
  // Windows ends a terminated process asynchronously, and until it is gone its registry row
  // names a live listener.
  ASSERT_TRUE(eventually([&] { return !platform::pid_alive(first.pid()); }));
  Running second({"listen", "big", "--json"});
  auto rest = end_when_drained(second, big);

  std::multiset<std::int64_t> ids;
  for (const auto* shown : {&killed, &rest}) {
    for (const auto& message : messages_of(*shown)) ids.insert(message["id"].get<std::int64_t>());
  }
  // The one message the killed listener was showing may be shown again; none is lost.
  const std::set<std::int64_t> unique(ids.begin(), ids.end());
  EXPECT_LE(ids.size() - unique.size(), 1u) << "shown twice";
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(COUNT)) << rest.err;
  EXPECT_FALSE(messages_of(killed).empty());
}

// Sends raw bytes as a sender would, and reports whether the listener ended the connection
// in order (it took the frame) rather than resetting it.
bool taken_in_order(const std::string& address, const std::string& bytes) {
  auto stream = platform::TcpStream::connect(*platform::parse_socket_address(address), 2s);
  if (!stream) return false;
  (void)stream->write_all(bytes);
  (void)stream->shutdown_send();
  auto end = stream->wait_for_peer_end(15s);
  return end && *end == platform::TcpStream::PeerEnd::Closed;
}

TEST(ReceiveCli, MalformedFramesLeaveTheListenerRunningAndLoseNothing) {
  test::TempHome home{test::set_dwy_home};
  Running listener({"listen", "m", "--json", "--once"});
  ASSERT_TRUE(is_ready(home, "m"));
  auto address = lookup_address("m", home.vynery());
  ASSERT_TRUE(address);
  // A connection that sends nothing is held while the others are served.
  auto silent = platform::TcpStream::connect(*platform::parse_socket_address(*address), 2s);
  ASSERT_TRUE(silent);

  const std::string oversized(
      "\xff\xff\xff\xff"
      "abc",
      7);
  const std::string truncated = std::string("\0\0\0\x64", 4) + "only ten b";
  for (const auto& bad : {oversized, truncated, std::string("garbage, not a frame\n")}) {
    bool taken = taken_in_order(*address, bad);
    // Wine does not reliably turn an abortive close into a reset.
    if (!platform::is_windows()) {
      EXPECT_FALSE(taken);
    }
  }
  EXPECT_EQ(vyn_cli({"send", "m", "ok", "--from", "bob", "--json"}).out,
            R"({"target":"m","status":"sent","queued":false})"
            "\n");
  auto shown = listener.wait();
  EXPECT_EQ(shown.code, 0);
  auto messages = messages_of(shown);
  ASSERT_EQ(messages.size(), 1u) << shown.out;
  EXPECT_EQ(messages[0]["body"], "ok");
  EXPECT_EQ(count_rows(home.vynery() / "m", "1"), 1);
}

TEST(ReceiveCli, ManyConcurrentSendersLoseNothingAndKeepEachSendersOrder) {
  test::TempHome home{test::set_dwy_home};
  Running listener({"listen", "burst", "--json"});
  ASSERT_TRUE(is_ready(home, "burst"));
  constexpr int SENDERS = 8, EACH = 25;
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int s = 0; s < SENDERS; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < EACH; ++i) {
        auto outcome =
            send_result(home.layout(), "burst", "s" + std::to_string(s), std::to_string(i));
        if (outcome && outcome->status == SendStatus::Sent) ++sent;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(sent.load(), SENDERS * EACH);
  auto shown = end_when_drained(listener, home.vynery() / "burst");

  std::map<std::string, std::vector<int>> by_sender;
  for (const auto& message : messages_of(shown)) {
    by_sender[message["from"]].push_back(std::stoi(message["body"].get<std::string>()));
  }
  ASSERT_EQ(by_sender.size(), static_cast<std::size_t>(SENDERS));
  std::vector<int> in_order(EACH);
  for (int i = 0; i < EACH; ++i) in_order[i] = i;
  for (const auto& [from, bodies] : by_sender) EXPECT_EQ(bodies, in_order) << from;
}

TEST(ReceiveCli, RingAndWhoamiAnswerAsTheOutcomeSays) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  fs::create_directories(home.vynery() / "away");
  Running bob({"listen", "bob"});
  ASSERT_TRUE(is_ready(home, "bob"));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string bob_pid = std::to_string(bob.pid());
  const std::vector<Case> cases{
      {{"ring", "away", "hi"}, 2, "", "vyn: ring needs a sender: give --from or set VYN\n"},
      {{"ring", "away", "hi", "--from", "bob"},
       2,
       "",
       "vyn: bob is listening (pid " + bob_pid + "); its listener receives the reply\n"},
      {{"ring", "ghost", "hi", "--from", "carol", "--json"},
       1,
       R"({"target":"ghost","status":"no_perch","reply":null})"
       "\n",
       ""},
      {{"ring", "away", "  ", "--from", "carol", "--json"},
       1,
       R"({"target":"away","status":"empty_message","reply":null})"
       "\n",
       ""},
      {{"ring", "away", "hi", "--from", "carol", "--timeout", "0", "--json"},
       0,
       R"({"target":"away","status":"queued","reply":null})"
       "\n",
       ""},
      {{"ring", "bob", "hi", "--from", "carol", "--timeout", "1", "--json"},
       1,
       "",
       "vyn: no reply from bob within 1 s (the message was delivered)\n"},
      {{"whoami"}, 2, "", "vyn: VYN is not set\n"},
      {{"ring", "carol", "hi", "--from", "carol"},
       2,
       "",
       "vyn: cannot ring carol from itself: give another TARGET\n"},
  };
  for (const auto& c : cases) {
    const std::string target = c.args.size() > 1 ? c.args[1] : "";
    SCOPED_TRACE(c.args.front() + " " + target + " " + c.args.back());
    auto result = vyn_cli(c.args);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    // Send's own refusals (no_perch, empty_message) leave the sender's perch unmade.
    if (c.code == 1 && !c.out.empty()) {
      EXPECT_FALSE(fs::exists(home.vynery() / "carol"));
    }
  }
  // Ring made the sender's perch as a listener would, but not live.
  auto carol = load_info_json(home.vynery() / "carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->mode, "ring");
  EXPECT_FALSE(fs::exists(home.vynery() / "carol" / "ready"));

  for (auto [id, live] : {std::pair{"bob", true}, {"carol", false}}) {
    test::ScopedEnv vyn("VYN", std::string(id));
    EXPECT_EQ(
        vyn_cli({"whoami", "--json"}).out,
        std::string(R"({"vyn_id":")") + id + R"(","is_live":)" + (live ? "true" : "false") + "}\n");
  }
  bob.kill();
}

// A command run through the shell: the test child with `args`, the same for sh and cmd.exe.
std::string child_command(const std::string& args) {
  return "\"" + std::string(VYN_TEST_CHILD) + "\" " + args;
}

TEST(ReceiveCli, AMessageIsMarkedDeliveredOnlyOnceItWasShown) {
  test::TempHome home{test::set_dwy_home};
  const fs::path box = home.vynery() / "box";
  fill(box, 3);
  if (!platform::is_windows()) {
    // Nothing can be written: everything stays pending, and the write error is the outcome.
    auto full = test::vyn_shell("\"$VYN\" recv box >/dev/full");
    EXPECT_EQ(full.code, 2);
    EXPECT_NE(full.err.find("vyn: cannot write to standard output"), std::string::npos) << full.err;
    EXPECT_EQ(count_rows(box, "delivered = 0"), 3);
  }

  // Beside a listener, which shows the perch's messages, recv takes none.
  Running listener({"listen", "box", "--json"});
  ASSERT_TRUE(eventually([&] { return count_rows(box, "delivered = 0") == 0; }));
  auto beside = vyn_cli({"recv", "box"});
  EXPECT_EQ(beside.code, 1);
  EXPECT_EQ(beside.out, "");
  EXPECT_EQ(beside.err, "vyn: box's messages are shown by its listener (pid " +
                            std::to_string(listener.pid()) +
                            "): `vyn recv box --peek` shows them without taking them\n");
  EXPECT_EQ(messages_of(listener.kill()).size(), 3u);
}

TEST(ReceiveCli, ARecvKilledWhileDrainingLosesNothing) {
  test::TempHome home{test::set_dwy_home};
  const fs::path big = home.vynery() / "big";
  constexpr int COUNT = 3000;
  fill(big, COUNT);
  Running first({"recv", "big", "--json"});
  ASSERT_TRUE(eventually([&] { return count_rows(big, "delivered = 1") >= 200; }));
  auto killed = first.kill();
  ASSERT_TRUE(eventually([&] { return !platform::pid_alive(first.pid()); }));
  auto rest = vyn_cli({"recv", "big", "--json"});

  std::multiset<std::int64_t> ids;
  for (const auto* shown : {&killed, &rest}) {
    for (const auto& message : messages_of(*shown)) ids.insert(message["id"].get<std::int64_t>());
  }
  // Every message shown; at most the one the killed recv was showing shown again.
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(COUNT))
      << rest.err;
  EXPECT_LE(ids.size(), static_cast<std::size_t>(COUNT + 1));
  EXPECT_EQ(count_rows(big, "delivered = 0"), 0);
}

TEST(ReceiveCli, ARingTakesTheAnswerToItsOwnRequestOnly) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  // Answers each message with its body, two seconds late.
  Running slowbot(
      {"listen", "slowbot", "--exec", child_command("sleep 2") + " && " + child_command("cat")});
  ASSERT_TRUE(is_ready(home, "slowbot"));

  auto first = vyn_cli({"ring", "slowbot", "q1", "--from", "alice", "--timeout", "1"});
  EXPECT_EQ(first.code, 1) << first.out << first.err;
  auto second = vyn_cli({"ring", "slowbot", "q2", "--from", "alice", "--timeout", "60"});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "q2\n");
  // The late answer to the first ring stays for alice to read.
  ASSERT_TRUE(eventually([&] { return count_rows(home.vynery() / "alice", "1") >= 2; }));
  auto left = vyn_cli({"recv", "alice", "--json"});
  auto messages = messages_of(left);
  ASSERT_EQ(messages.size(), 1u) << left.out;
  EXPECT_EQ(messages[0]["body"], "q1");
  EXPECT_EQ(messages[0]["from"], "slowbot");
  slowbot.kill();
}

TEST(ReceiveCli, AFailingExecCommandSendsNoAnswerAndSaysWhy) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  ASSERT_TRUE(open_spool(home.vynery() / "alice"));
  struct Case {
    std::string command;
    std::string notice;
  };
  const std::vector<Case> cases{
      {child_command("exit 3"), "vyn: --exec exited with 3 for message 1; no reply sent\n"},
      {child_command("big 2000000"),
       "vyn: --exec printed more than 1 MiB for message 1 and was killed; no reply sent\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove_all(home.vynery() / "bot");
    Running bot({"listen", "bot", "--once", "--exec", c.command});
    ASSERT_TRUE(is_ready(home, "bot"));
    ASSERT_EQ(vyn_cli({"send", "bot", "hello", "--from", "alice"}).code, 0);
    auto ended = bot.wait();
    EXPECT_EQ(ended.code, 1);
    EXPECT_NE(ended.err.find(c.notice), std::string::npos) << ended.err.substr(0, 300);
    EXPECT_EQ(count_rows(home.vynery() / "alice", "1"), 0);
  }
}

TEST(ReceiveCli, TerminatingAListenerEndsItsExecCommandAndKeepsTheMessage) {
  if (platform::is_windows()) GTEST_SKIP() << "sends SIGTERM through a POSIX shell";
  test::TempHome home{test::set_dwy_home};
  const fs::path pid_file = home.home() / "command.pid";
  Running bot({"listen", "bot", "--exec",
               "echo $$ > '" + pid_file.string() + "'; exec " + child_command("sleep 60")});
  ASSERT_TRUE(is_ready(home, "bot"));
  ASSERT_EQ(vyn_cli({"send", "bot", "hello", "--from", "alice"}).code, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  const auto command_pid =
      static_cast<std::uint32_t>(std::stoul(read_file(pid_file).value_or("0")));

  ASSERT_EQ(test::vyn_shell("kill -TERM " + std::to_string(bot.pid())).code, 0);
  // Well before the command's own end, and before the listener's limit for it.
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(bot.pid()); }, 10s));
  EXPECT_TRUE(test::wait_until_dead(command_pid));
  bot.wait();
  // The command never finished with the message: the next reader gets it.
  EXPECT_EQ(count_rows(home.vynery() / "bot", "delivered = 0"), 1);
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
