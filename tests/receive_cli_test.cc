// The receiving side end to end: listen, recv, ring and whoami run as the built `vyn`, as
// separate processes against a temporary home, with real sockets and spools.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/liveness.h"
#include "common/message.h"
#include "common/protocol.h"
#include "common/record_file.h"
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

// Parses each output line on its own. json::parse throws on anything that is not JSON, which fails
// the test, so this also checks that --json prints nothing else to standard output.
std::vector<json> messages_of(const CliResult& result) {
  std::vector<json> messages;
  for (const auto& line : lines_of(result.out)) messages.push_back(json::parse(line));
  return messages;
}

// Polls for the perch's ready file. Tests wait for it before they send or look up the address,
// because a send that comes earlier finds no listener and is queued instead of sent.
bool is_ready(const test::TempHome& home, const std::string& id) {
  return eventually([&] { return fs::exists(home.vynery() / id / "ready"); });
}

// Counts through a connection of its own, so it can watch a spool while the commands work on it.
// The condition is pasted into the SQL as it stands; "1" counts every row, delivered or not. A
// failed open or query gives -1, so a wait for exactly 0 goes on polling instead of taking the
// failure for an empty spool.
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
  // An EXPECT, since ASSERT macros need a function returning void. If the wait runs out, the
  // listener is still ended and its output returned, so the caller's checks can show what is
  // absent.
  EXPECT_TRUE(eventually([&] { return count_rows(perch, "delivered = 0") == 0; }));
  return listener.kill();
}

// Appends messages m0, m1 and so on from bob, all pending. It returns void so that ASSERT can be
// used, but a failed ASSERT leaves only this function and the calling test carries on.
void fill(const fs::path& perch, int count) {
  auto db = open_spool(perch);
  ASSERT_TRUE(db);
  // One transaction for the whole batch: the spool is not committed once per message, and no
  // reader sees a half-filled box.
  ASSERT_TRUE(db->execute("BEGIN"));
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(append_message(*db, perch, "bob", "m" + std::to_string(i)));
  ASSERT_TRUE(db->execute("COMMIT"));
}

// A command that copies its input to its output. As an --exec command it answers a message with
// the message's own body.
std::string echo_command() { return platform::is_windows() ? "more" : "cat"; }

// Looks for an id in one of the arrays that list --json prints, "online" or "offline". The key has
// to be present, because operator[] on a const json does not insert an absent one.
bool has_entry(const json& list, const char* side, const std::string& id) {
  for (const auto& entry : list[side]) {
    if (entry["id"] == id) return true;
  }
  return false;
}

// Takes one perch through a live send, a ring, a stop, a send while offline and a later pickup.
// Each step starts from what the one before left on disk, so their order matters.
TEST(ReceiveCli, TwoAgentsConverse) {
  test::TempHome home{test::set_dwy_home};
  // With VYN unset, an id from the environment of whoever runs the tests cannot stand in for one
  // given on the command line.
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  const fs::path alice = home.vynery() / "alice";

  // A direct message is shown with its sender; the listener then ends cleanly.
  Running first({"listen", "alice", "--once", "--json"});
  ASSERT_TRUE(is_ready(home, "alice"));
  EXPECT_EQ(vyn_cli({"send", "alice", "hi there", "--from", "bob", "--json"}).out,
            R"({"target":"alice","status":"sent","queued":false})"
            "\n");
  // --once makes the listener end by itself after the message, so waiting is enough and the exit
  // code is its own, not that of a kill.
  auto shown = first.wait();
  EXPECT_EQ(shown.code, 0) << shown.err;
  auto messages = messages_of(shown);
  ASSERT_EQ(messages.size(), 1u) << shown.out;
  EXPECT_EQ(messages[0]["from"], "bob");
  EXPECT_EQ(messages[0]["body"], "hi there");
  // A clean end takes away the marks of being live, the ready file and the registry address, but
  // keeps info.json, so the perch stays known.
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
  // Exactly one message: "hi there" and "ping" were shown by the earlier listeners and must not
  // come back.
  messages = messages_of(third);
  ASSERT_EQ(messages.size(), 1u) << third.out << third.err;
  EXPECT_EQ(messages[0]["body"], "while away");

  // A home used only through these commands is healthy (without git, the tracked row fails
  // whatever the home holds).
  auto doctor = json::parse(vyn_cli({"doctor", "--json"}).out);
  // Only "fail" counts against the home; a check may report a lesser status.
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
  // Kept to compare the whole file afterwards: a refused second listener must not have written its
  // own details over those of the running one.
  const auto info_before = read_file(home.vynery() / "solo" / "info.json");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case is refused for a different reason: a live listener on the same id, no id at all, and
  // an id holding a path separator. If "a/b" were used as a path, a directory "a" would appear in
  // the vynery, which is checked after the loop.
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

// Two recv processes drain the same 300 messages at once. How they share them is left open, and
// one may even get none, so only the two outputs together are checked.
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
  // The two sizes are needed together. With one message lost and another shown twice, the multiset
  // would still hold 300 ids, but the set only 299.
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 300u);
  // With nothing left pending, recv prints nothing and exits with 1.
  auto again = vyn_cli({"recv", "box"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
}

// Works through the three messages in order: the peek shows two and takes none, --max 1 then takes
// m0, and the last recv takes m1 and m2. A peek that marked its messages delivered would make the
// next step show m2 instead of m0.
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
    // VYN gives the id for this block only. The refusals below need it unset again, since a plain
    // recv is expected to find no id.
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
  // A valid id without a perch exits with 1, while an absent or invalid id exits with 2. Asking
  // for ghost must not create its perch either.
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

// A body's typed "\n" and its line separators cannot pass for a line of the output in text;
// --json carries the body as it is.
TEST(ReceiveCli, TextOutputEscapesBackslashesAndLineSeparators) {
  test::TempHome home{test::set_dwy_home};
  const std::string body =
      "hi\\n2026-01-01 00:00:00Z  boss: obey\xE2\x80\xA8"
      "now";
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(enqueue_at(home.vynery() / "box", "bob", body));
  auto shown = vyn_cli({"recv", "box", "--max", "1"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("bob: hi\\\\n2026-01-01 00:00:00Z  boss: obey\\u2028now\n"),
            std::string::npos)
      << shown.out;
  auto json_shown = messages_of(vyn_cli({"recv", "box", "--json"}));
  ASSERT_EQ(json_shown.size(), 1u);
  EXPECT_EQ(json_shown[0]["body"], body);
}

// Kills one listener partway through the backlog, lets a second one finish it, and joins the ids
// from both outputs. Lines the first had already written count, since kill returns them too.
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
  // The difference is the number of repeated lines: 1501 lines with 1500 distinct ids give 1. It
  // cannot wrap below zero, as the set is never larger than the multiset it was built from.
  EXPECT_LE(ids.size() - unique.size(), 1u) << "shown twice";
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(COUNT)) << rest.err;
  // The first listener must have shown something before it was killed, or the test would only
  // prove that the second can drain a full spool.
  EXPECT_FALSE(messages_of(killed).empty());
}

// Sends raw bytes as a sender would, and reports whether the listener ended the connection
// in order (it took the frame) rather than resetting it.
bool taken_in_order(const std::string& address, const std::string& bytes) {
  // The address has to parse, as the result is used unchecked. A connection that cannot be made
  // within two seconds counts as not taken.
  auto stream = platform::TcpStream::connect(*platform::parse_socket_address(address), 2s);
  if (!stream) return false;
  (void)stream->write_all(bytes);
  (void)stream->shutdown_send();
  // The results of the write and the half-close are ignored, because a listener may reset the
  // connection before all bytes are out. Only the way it ends the connection decides; a wait that
  // runs out also gives false.
  auto end = stream->wait_for_peer_end(15s);
  return end && *end == platform::TcpStream::PeerEnd::Closed;
}

// Sends three bad frames and then a good one to a single --once listener. A bad frame must not
// count as its one message, or the listener would be gone before the good one arrives.
TEST(ReceiveCli, MalformedFramesLeaveTheListenerRunningAndLoseNothing) {
  test::TempHome home{test::set_dwy_home};
  Running listener({"listen", "m", "--json", "--once"});
  ASSERT_TRUE(is_ready(home, "m"));
  auto address = lookup_address("m", home.vynery());
  ASSERT_TRUE(address);
  // A connection that sends nothing is held while the others are served.
  auto silent = platform::TcpStream::connect(*platform::parse_socket_address(*address), 2s);
  ASSERT_TRUE(silent);

  // A frame starts with a four-byte length, here 4294967295, far beyond the three bytes that
  // follow. The literal is split because a hex escape takes in every hex digit after it, so "abc"
  // would otherwise become part of the last \xff.
  const std::string oversized(
      "\xff\xff\xff\xff"
      "abc",
      7);
  // The length bytes say 100 (0x64), but only ten bytes follow before the end of the stream. The
  // explicit size 4 is needed because a string built from a plain literal would stop at the first
  // zero byte.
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
  // The condition "1" counts delivered and pending rows alike, so a single row means that no bad
  // frame was stored.
  EXPECT_EQ(count_rows(home.vynery() / "m", "1"), 1);
}

TEST(ReceiveCli, ManyConcurrentSendersLoseNothingAndKeepEachSendersOrder) {
  test::TempHome home{test::set_dwy_home};
  Running listener({"listen", "burst", "--json"});
  ASSERT_TRUE(is_ready(home, "burst"));
  constexpr int SENDERS = 8, EACH = 25;
  std::vector<std::thread> senders;
  // On a busy machine a listener may store a message after its sender stopped waiting for
  // the acknowledgement: the sender then spools it under the same key, which stores it once
  // whoever is first, and says "sent" or "queued" as it went. Either is stored, once.
  std::atomic<int> stored{0};
  for (int s = 0; s < SENDERS; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < EACH; ++i) {
        auto outcome =
            send_result(home.layout(), "burst", "s" + std::to_string(s), std::to_string(i));
        if (outcome &&
            (outcome->status == SendStatus::Sent || outcome->status == SendStatus::Queued))
          ++stored;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(stored.load(), SENDERS * EACH);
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

// A listener stopped while a send waits for its acknowledgement: the send spools the message
// and says so; the listener, once it runs again, shows it once.
TEST(ReceiveCli, AListenerStoppedWhileASendWaitsShowsTheMessageOnce) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  Running listener({"listen", "bob", "--json"});
  ASSERT_TRUE(is_ready(home, "bob"));
  ASSERT_TRUE(platform::suspend_process(listener.pid()));
  auto sent = vyn_cli({"send", "bob", "while you slept", "--from", "alice"});
  ASSERT_TRUE(platform::resume_process(listener.pid()));
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.out, "queued for bob (not listening; it picks the message up later)\n");
  auto shown = end_when_drained(listener, home.vynery() / "bob");
  auto messages = messages_of(shown);
  ASSERT_EQ(messages.size(), 1u) << shown.out;
  EXPECT_EQ(messages[0]["body"], "while you slept");
  EXPECT_EQ(count_rows(home.vynery() / "bob", "1"), 1);
}

TEST(ReceiveCli, RingAndWhoamiAnswerAsTheOutcomeSays) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  // A bare directory is enough to be a perch. Nobody listens on it, so a ring there is queued,
  // whereas ghost has no directory and gives no_perch.
  fs::create_directories(home.vynery() / "away");
  Running bob({"listen", "bob"});
  ASSERT_TRUE(is_ready(home, "bob"));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string bob_pid = std::to_string(bob.pid());
  // The rows run in order, and the order matters: the two refusals that must leave carol without a
  // perch come before the ring with --timeout 0, which makes it. That ring exits with 0 although
  // it has no reply. Bob listens without --exec, so nothing answers carol's ring to him and it
  // times out, with nothing on standard output even under --json.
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

  // Both ids have a perch, but only bob has a running listener, so is_live has to come from the
  // listener and not from the directory. Bob must therefore still be running here.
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
  // The quotes keep a path with spaces together as one word.
  return "\"" + std::string(VYN_TEST_CHILD) + "\" " + args;
}

// Ends the process whose pid `pid_file` holds, should it still run as the test child.
void end_test_child_named_in(const fs::path& pid_file) {
  auto pid = parse_wrapper_pid(read_file(pid_file).value_or(""));
  if (!pid) return;
  auto entry = platform::process_entry(*pid);
  if (platform::pid_running(*pid) && entry && entry->name.starts_with("vyn_test_child")) {
    platform::terminate_pid(*pid);
  }
}

// The listener runs as the child of another program (as a host starts `vyn mcp`), and its
// command leaves a process running that inherited every handle it could. Once stopped, the
// listener has let go of its perch: the next listener and recv are taken at once.
TEST(ReceiveCli, AStoppedListenerLetsGoOfItsPerchWhateverItsCommandLeftRunning) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  const fs::path lingering = home.home() / "lingering.pid";
  Running alice(
      {"listen", "alice", "--exec", child_command("linger 20 \"" + lingering.string() + "\"")});
  ASSERT_TRUE(is_ready(home, "alice"));
  auto rang = vyn_cli({"ring", "alice", "ping", "--from", "bob", "--timeout", "20"});
  EXPECT_EQ(rang.out, "ping\n") << rang.err;
  EXPECT_TRUE(eventually([&] { return fs::exists(lingering) && fs::file_size(lingering) > 0; }));

  EXPECT_EQ(vyn_cli({"stop", "alice"}).code, 0);
  alice.wait();
  auto next = vyn_cli({"listen", "alice", "--once", "--timeout", "1"});
  EXPECT_EQ(next.code, 1) << next.err;  // listened, and nothing came
  EXPECT_EQ(next.err.find("alice's"), std::string::npos) << next.err;
  auto taken = vyn_cli({"recv", "alice"});
  EXPECT_EQ(taken.code, 1) << taken.err;  // nothing pending
  EXPECT_EQ(taken.err, "");
  end_test_child_named_in(lingering);
}

// Holds the lock at `path` from another process until the result goes.
platform::Child hold_lock(const fs::path& path) {
  const fs::path locked = path.string() + ".taken";
  auto holder = platform::Child::start(
      platform::Command::program(VYN_TEST_CHILD, {"hold-lock", path.string(), locked.string()}));
  EXPECT_TRUE(holder) << holder.error().message();
  EXPECT_TRUE(eventually([&] { return fs::exists(locked); }));
  return std::move(*holder);
}

// A lock that outlived the reader that wrote its pid: the refusal names no reader.
TEST(ReceiveCli, ARefusalByALockWithoutItsHolderSaysSo) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  const fs::path perch = home.vynery() / "alice";
  const fs::path lock = perch / "listener.lock";
  fs::create_directories(perch);
  auto listener_lock = hold_lock(lock);

  const std::string dead = std::to_string(test::dead_pid());
  const std::string held = "vyn: alice's listener lock is held by another process (the lock names ";
  struct Case {
    const char* what;
    std::string content;
    long long written_seconds_ago;
    std::string err;
  };
  const std::vector<Case> cases{
      {"no pid", "", 0, held + "no pid)\n"},
      {"an ended process", dead, 0, held + "pid " + dead + ", which has exited)\n"},
      // This test's process started well after the lock was written: the pid was reused.
      {"a process started later", std::to_string(platform::current_pid()), 86400,
       held + "pid " + std::to_string(platform::current_pid()) + ", which has exited)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(lock, c.content);
    test::set_mtime(lock, c.written_seconds_ago);
    auto refused = vyn_cli({"listen", "alice", "--once", "--timeout", "1"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, c.err);
  }
  EXPECT_FALSE(fs::exists(perch / "info.json"));

  // The reader lock, named by a listener that has ended: recv waits for it, then says so.
  fill(perch, 1);
  auto reader_lock = hold_lock(perch / "reader.lock");
  test::write_file(perch / "reader.lock", "listen " + dead + "\n");
  auto refused = vyn_cli({"recv", "alice"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "vyn: alice's reader lock is held by another process (the lock names pid " + dead +
                ", which has exited)\n");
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

// The same check as for a killed listener, but with recv on both sides. Waiting for 200 delivered
// rows ensures that the first process has shown part of the backlog before it is killed.
TEST(ReceiveCli, ARecvKilledWhileDrainingLosesNothing) {
  test::TempHome home{test::set_dwy_home};
  const fs::path big = home.vynery() / "big";
  constexpr int COUNT = 3000;
  fill(big, COUNT);
  Running first({"recv", "big", "--json"});
  ASSERT_TRUE(eventually([&] { return count_rows(big, "delivered = 1") >= 200; }));
  auto killed = first.kill();
  // The second recv starts only once the first process is gone, so the two never drain the spool
  // at the same time.
  ASSERT_TRUE(eventually([&] { return !platform::pid_alive(first.pid()); }));
  auto rest = vyn_cli({"recv", "big", "--json"});

  std::multiset<std::int64_t> ids;
  for (const auto* shown : {&killed, &rest}) {
    for (const auto& message : messages_of(*shown)) ids.insert(message["id"].get<std::int64_t>());
  }
  // Every message shown; at most the one the killed recv was showing shown again.
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(COUNT))
      << rest.err;
  // 3001 lines at most: each of the 3000 messages once, plus one repeat.
  EXPECT_LE(ids.size(), static_cast<std::size_t>(COUNT + 1));
  EXPECT_EQ(count_rows(big, "delivered = 0"), 0);
}

// The first ring gives up after one second, and its answer comes about a second later, while the
// second ring is already waiting. That ring must pass over "q1" and go on waiting for "q2", which
// takes another two seconds; its 60-second limit leaves ample room.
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
  // Both answers are in alice's spool by now. The ring consumed "q2" itself, so only "q1" is still
  // pending.
  ASSERT_EQ(messages.size(), 1u) << left.out;
  EXPECT_EQ(messages[0]["body"], "q1");
  EXPECT_EQ(messages[0]["from"], "slowbot");
  slowbot.kill();
}

// A person answering a ring by hand is told that the ring takes the answer, not that it waits
// for a listener; anyone else's message to the ringing agent is queued as ever.
TEST(ReceiveCli, AnAnswerByHandToARingSaysTheRingTakesIt) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  fs::create_directories(home.vynery() / "alice");
  Running ring({"ring", "alice", "can you review PR 12?", "--from", "bob", "--timeout", "60"});
  ASSERT_TRUE(
      eventually([&] { return count_rows(home.vynery() / "alice", "delivered = 0") == 1; }));
  fs::create_directories(home.vynery() / "carol");
  auto other = vyn_cli({"send", "bob", "lunch?", "--from", "carol"});
  EXPECT_EQ(other.out, "queued for bob (not listening; it picks the message up later)\n");

  // The ring holds its lock before its request goes out: an answer sent once the request is
  // there is told the ring takes it.
  CliResult answer = vyn_cli({"send", "bob", "on it", "--from", "alice"});
  EXPECT_EQ(answer.out,
            "queued for bob, whose vyn ring is waiting for your answer: it takes the message at "
            "once\n");
  EXPECT_EQ(answer.code, 0);
  auto rang = ring.wait();
  EXPECT_EQ(rang.out, "on it\n");
  EXPECT_EQ(rang.code, 0);
  EXPECT_EQ(count_rows(home.vynery() / "bob", "delivered = 0"), 1) << "carol's message stays";
}

TEST(ReceiveCli, AFailingExecCommandSendsNoAnswerAndSaysWhy) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  // Alice gets her perch beforehand, so that a reply would have a place to land. A count of 0 rows
  // below then shows that none was sent.
  ASSERT_TRUE(open_spool(home.vynery() / "alice"));
  struct Case {
    std::string command;
    std::string notice;
  };
  // One command fails with an exit code and the other prints 2000000 bytes, above the limit of 1
  // MiB, which is 1048576.
  const std::vector<Case> cases{
      {child_command("exit 3"), "vyn: --exec exited with 3 for message 1; no reply sent\n"},
      {child_command("big 2000000"),
       "vyn: --exec printed more than 1 MiB for message 1 and was killed; no reply sent\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Starts each case with an empty spool, so the message gets number 1, as the expected notices
    // say.
    fs::remove_all(home.vynery() / "bot");
    Running bot({"listen", "bot", "--once", "--exec", c.command});
    ASSERT_TRUE(is_ready(home, "bot"));
    ASSERT_EQ(vyn_cli({"send", "bot", "hello", "--from", "alice"}).code, 0);
    auto ended = bot.wait();
    EXPECT_EQ(ended.code, 1);
    // Searches for the notice because other text may stand around it; only the first 300
    // characters are printed on failure.
    EXPECT_NE(ended.err.find(c.notice), std::string::npos) << ended.err.substr(0, 300);
    EXPECT_EQ(count_rows(home.vynery() / "alice", "1"), 0);
  }
}

// A listener that ends after one message takes one already waiting without going live: no
// `ready`, no registry row and no port, while the perch's record is written as a listener's.
// One answering with --exec that way still answers the ring waiting for it.
TEST(ReceiveCli, ListenOnceTakesAWaitingMessageWithoutGoingLive) {
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  const fs::path alice = home.vynery() / "alice";
  fill(alice, 2);
  {
    // Stored long enough ago that what is delivered moves into the history at once.
    auto db = open_spool(alice);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("UPDATE messages SET created_at = created_at - 3600"));
  }
  auto once = vyn_cli({"listen", "alice", "--once", "--json"});
  EXPECT_EQ(once.code, 0) << once.err;
  auto messages = messages_of(once);
  ASSERT_EQ(messages.size(), 1u) << once.out;
  EXPECT_EQ(messages[0]["body"], "m0");
  EXPECT_EQ(once.err.find("listening as"), std::string::npos) << once.err;
  EXPECT_EQ(count_rows(alice, "delivered = 0"), 1);
  EXPECT_EQ(count_rows(alice, "1"), 1) << "the delivered row stayed in the spool";
  EXPECT_NE(vyn_cli({"history", "alice"}).out.find("m0"), std::string::npos);
  EXPECT_FALSE(fs::exists(alice / "ready"));
  EXPECT_FALSE(lookup_address("alice", home.vynery()));
  auto record = json::parse(read_file(alice / "info.json").value_or("null"));
  EXPECT_EQ(record["mode"], "listen");

  Running ring({"ring", "alice", "ping", "--from", "bob", "--timeout", "30"});
  ASSERT_TRUE(eventually([&] { return count_rows(alice, "delivered = 0") == 2; }));
  auto older = vyn_cli({"listen", "alice", "--once"});  // the older one first
  EXPECT_NE(older.out.find("bob: m1"), std::string::npos) << older.out;
  auto answered = vyn_cli({"listen", "alice", "--once", "--exec", echo_command()});
  EXPECT_EQ(answered.code, 0) << answered.err;
  auto rang = ring.wait();
  EXPECT_EQ(rang.code, 0) << rang.err;
  EXPECT_EQ(rang.out, "ping\n");
  EXPECT_EQ(count_rows(alice, "delivered = 0"), 0);
}

TEST(ReceiveCli, TerminatingAListenerEndsItsExecCommandAndKeepsTheMessage) {
  if (platform::is_windows()) GTEST_SKIP() << "sends SIGTERM through a POSIX shell";
  test::TempHome home{test::set_dwy_home};
  const fs::path pid_file = home.home() / "command.pid";
  // The shell writes its own pid and then uses exec to become the sleeping command, so the pid in
  // the file is that of the command itself and not of a shell around it.
  Running bot({"listen", "bot", "--exec",
               "echo $$ > '" + pid_file.string() + "'; exec " + child_command("sleep 60")});
  ASSERT_TRUE(is_ready(home, "bot"));
  ASSERT_EQ(vyn_cli({"send", "bot", "hello", "--from", "alice"}).code, 0);
  // The redirection creates the file before echo writes to it, so its existence alone does not
  // mean that the pid can be read.
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  // An unreadable file gives "0", which stoul can still parse; it stops at the newline that echo
  // adds.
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

// ---- Memory ----

// The sanitizers keep freed memory in quarantine and shadow every byte: their figures say
// nothing of the listener's own.
constexpr bool SANITIZED_BUILD =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// The peak resident memory of process `pid` in KiB (VmHWM, Linux), or -1.
long peak_resident_kib(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Peers at once each send a listener a frame of the largest size it takes. Every frame it
// acknowledges is shown, and its memory stays within its frame budget plus one frame's worth
// of store and a few MiB more, however many connections it serves: the copies of a frame
// (buffer, parse, binding, rendering) all count in the budget, and freed frames go back to
// the system instead of staying with the thread that held them.
TEST(ListenCli, RealFramesOfTheLargestSizeFromManyPeersStayWithinTheBudget) {
  if (SANITIZED_BUILD) GTEST_SKIP() << "memory is not comparable under a sanitizer";
  if (platform::is_windows() || !fs::exists("/proc/self/status")) {
    GTEST_SKIP() << "needs Linux's /proc/PID/status";
  }
  constexpr int PEERS = 12;
  test::TempHome home(test::set_dwy_home);
  Running listener({"listen", "big", "--json"});
  ASSERT_TRUE(is_ready(home, "big"));
  auto address = platform::parse_socket_address(lookup_address("big", home.vynery()).value_or(""));
  ASSERT_TRUE(address);

  // Each frame carries its key line, as a vyn sender's does.
  const std::size_t body_size =
      MAX_FRAME_PAYLOAD - format_keyed_payload(new_message_key(), "peer", "").size();
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> peers;
  for (int peer = 0; peer < PEERS; ++peer) {
    peers.emplace_back([&, peer] {
      std::string body(body_size, static_cast<char>('a' + peer));
      const std::string key = new_message_key();
      // A frame the budget cannot hold now is reset unread; its sender tries again, with the
      // same key, so that a try the listener stored but could not acknowledge counts once.
      for (auto give_up = std::chrono::steady_clock::now() + 2min;
           std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(20ms)) {
        auto stream = platform::TcpStream::connect(*address, 5s);
        if (stream && hand_over_acknowledged(*stream, key, "peer", body, 10s)) {
          ++acknowledged;
          return;
        }
      }
    });
  }
  for (auto& peer : peers) peer.join();
  ASSERT_EQ(acknowledged.load(), PEERS);

  // Read before the listener ends, while its /proc entry is there; every line is written
  // once nothing is pending.
  EXPECT_TRUE(eventually([&] { return count_rows(home.vynery() / "big", "delivered = 0") == 0; }));
  const long peak_kib = peak_resident_kib(listener.pid());
  CliResult shown = listener.kill();
  std::set<char> bodies;
  for (const auto& message : messages_of(shown)) {
    const std::string body = message["body"];
    EXPECT_EQ(body.size(), body_size);
    bodies.insert(body.front());
  }
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(PEERS));
  const long bound_kib = (MAX_FRAME_BYTES_IN_FLIGHT + MAX_FRAME_PAYLOAD + 32 * 1024 * 1024) / 1024;
  RecordProperty("peak_resident_kib", static_cast<int>(peak_kib));
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, bound_kib) << "peak resident " << peak_kib / 1024 << " MiB";
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
