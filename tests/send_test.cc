#include "vyn/send.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <utility>

#include "common/db.h"
#include "common/message.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/home.h"
#include "support/listener.h"
#include "vyn/agent_id.h"
#include "vyn/display.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

using test::info_json;
using test::make_perch;
using test::TempHome;

using Messages = std::vector<std::pair<std::string, std::string>>;

// The (from, body) pairs in a perch's spool; empty when it has none.
Messages spooled(const fs::path& perch) {
  if (!fs::exists(perch / "spool.db")) return {};
  auto db = Connection::open(perch / "spool.db");
  EXPECT_TRUE(db);
  auto query = db->prepare("SELECT from_id, body FROM messages ORDER BY id");
  EXPECT_TRUE(query);
  Messages messages;
  while (query->step() == true)
    messages.emplace_back(*query->column_text(0), *query->column_text(1));
  return messages;
}

std::string pid_text(std::uint32_t pid) { return std::to_string(pid); }

// The fixed seed gives the same bytes on each run, so a test that feeds them in as a broken file
// behaves the same every time. The cast keeps the low eight bits of each number.
std::string noise(std::size_t size) {
  std::mt19937 random(11);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The record of an agent-side listener: vyn's own ("listen") must acknowledge instead.
std::string agent_record(std::string_view id, std::string_view state, std::string_view pid,
                         std::optional<std::string_view> parent = std::nullopt) {
  // The 8 is the length of "listen" with its two quotes. If info_json stopped writing that word,
  // find would give npos and replace would throw, so the change shows up as a failed test and not
  // as a record of the wrong kind.
  std::string record = info_json(id, state, pid, parent);
  return record.replace(record.find("\"listen\""), 8, "\"agent\"");
}

// For agent-side listeners the status follows liveness alone; vyn's listener is "sent" only
// when it acknowledged the message, and this one has no listener to do so.
TEST(Send, OutcomeFollowsPerchAndLiveness) {
  const std::string live = pid_text(platform::current_pid());
  const std::string dead = pid_text(test::dead_pid());
  struct Case {
    std::string name;
    std::function<void(const fs::path& vynery)> setup;
    std::string target;
    std::string body;
    SendStatus status;
    bool spooled;  // where the message went, when it went anywhere
  };
  const Case cases[] = {
      {"no perch, even with an empty body", [](auto&) {}, "ghost", "", SendStatus::NoPerch, false},
      {"no perch", [](auto&) {}, "ghost", "hello", SendStatus::NoPerch, false},
      {"perch without ready, blank body", [](auto& v) { make_perch(v / "t", std::nullopt); }, "t",
       "   ", SendStatus::EmptyMessage, false},
      {"perch without ready", [](auto& v) { make_perch(v / "t", info_json("t", "listener", "1")); },
       "t", "hello", SendStatus::Queued, true},
      {"ready, no info.json", [](auto& v) { make_perch(v / "t", std::nullopt, true); }, "t",
       "hello", SendStatus::Sent, true},
      {"ready, blank body", [](auto& v) { make_perch(v / "t", std::nullopt, true); }, "t", "\t\n ",
       SendStatus::EmptyMessage, false},
      {"ready, info.json without pid", [](auto& v) { make_perch(v / "t", "{}", true); }, "t",
       "hello", SendStatus::Sent, true},
      {"ready, text pid",
       [](auto& v) { make_perch(v / "t", agent_record("t", "live", "\"x\""), true); }, "t", "hello",
       SendStatus::Sent, true},
      {"ready, live pid",
       [&](auto& v) { make_perch(v / "t", agent_record("t", "live", live), true); }, "t", "hello",
       SendStatus::Sent, true},
      {"ready, vyn's listener that never acknowledged",
       [&](auto& v) { make_perch(v / "t", info_json("t", "live", live), true); }, "t", "hello",
       SendStatus::Queued, true},
      {"ready, dead pid, live parent",
       [&](auto& v) { make_perch(v / "t", agent_record("t", "live", dead, live), true); }, "t",
       "hello", SendStatus::Sent, true},
      {"ready, dead pid, dead parent",
       [&](auto& v) { make_perch(v / "t", info_json("t", "live", dead, dead), true); }, "t",
       "hello", SendStatus::Queued, true},
      {"ready, dead pid, no parent",
       [&](auto& v) { make_perch(v / "t", info_json("t", "live", dead), true); }, "t", "hello",
       SendStatus::Queued, true},
      {"nested worker perch",
       [](auto& v) { make_perch(v / "a" / "nested" / "a-w1", std::nullopt, true); }, "a-w1",
       "hello", SendStatus::Sent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    c.setup(home.vynery());
    auto outcome = send_result(home.layout(), c.target, "me", c.body);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->target, c.target);
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(outcome->queued, c.status == SendStatus::Queued);

    fs::path perch =
        c.target == "a-w1" ? home.vynery() / "a" / "nested" / "a-w1" : home.vynery() / c.target;
    EXPECT_EQ(spooled(perch), (c.spooled ? Messages{{"me", "hello"}} : Messages{}));
    if (c.status == SendStatus::NoPerch) {
      EXPECT_FALSE(fs::exists(perch));
    }
    if (!c.spooled) {
      EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    }
  }
}

// An id that names no perch directory is refused as such, by the library, for every front end.
// A target id that names no perch has none, as a missing perch: NoPerch, nothing stored. The
// front ends refuse such an id before they send (check_agent_id).
TEST(Send, InvalidTargetIdsHaveNoPerch) {
  TempHome home;
  make_perch(home.vynery() / "b", std::nullopt, true);
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "a:b", "..-w1", ".session-cache"}) {
    auto outcome = send_result(home.layout(), id, "me", "hello");
    ASSERT_TRUE(outcome) << id;
    EXPECT_EQ(outcome->status, SendStatus::NoPerch) << id;
    auto checked = check_agent_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error().code, ErrorCode::InvalidId);
    EXPECT_EQ(checked.error().message, "not a valid agent id: \"" + terminal_safe(id) + "\"");
  }
  EXPECT_EQ(spooled(home.vynery() / "b"), Messages{});
  EXPECT_FALSE(fs::exists(home.vynery() / ".." / "spool.db"));
}

// A valid target ensures the home and its mailbox root (an invalid one creates nothing), and
// a nested target resolves there.
TEST(Send, EnsuresOnlyTheMailboxRootAndResolvesNestedTargets) {
  TempHome temp;
  const Home home = Home::at(temp.home() / "fresh");
  const fs::path vynery = home.vynery;
  EXPECT_EQ(send_result(home, "..", "me", "hello")->status, SendStatus::NoPerch);
  EXPECT_FALSE(fs::exists(home.root));
  EXPECT_EQ(send_result(home, "t", "me", "hello")->status, SendStatus::NoPerch);
  EXPECT_TRUE(fs::is_directory(vynery));
  EXPECT_FALSE(fs::exists(vynery / "t"));

  make_perch(vynery / "a" / "nested" / "a-w1", std::nullopt, true);
  auto outcome = send_result(home, "a-w1", "me", "hello");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, SendStatus::Sent);
  EXPECT_EQ(spooled(vynery / "a" / "nested" / "a-w1"), (Messages{{"me", "hello"}}));
}

TEST(Send, BodyIsTrimmedOfUnicodeWhiteSpace) {
  TempHome home;
  // Without the ready marker and without a listener, accepted sends are queued and collect in one
  // spool, which the last line compares as a whole.
  make_perch(home.vynery() / "t", std::nullopt);
  const Home layout = home.layout();
  ASSERT_EQ(send_result(layout, "t", "me", "  hi \n")->status, SendStatus::Queued);
  // U+3000 IDEOGRAPHIC SPACE and U+2003 EM SPACE around, U+00A0 inside stays.
  ASSERT_EQ(send_result(layout, "t", "", "\xe3\x80\x80h\xc2\xa0i\xe2\x80\x83")->status,
            SendStatus::Queued);
  // A body made of nothing but wide spaces trims to nothing, so it adds no third row below.
  ASSERT_EQ(send_result(layout, "t", "me", "\xe3\x80\x80\xe2\x80\x83")->status,
            SendStatus::EmptyMessage);
  // The empty sender is stored as it is. In the literals, "h" and "i" are not hex digits, so they
  // end the escapes before them; a letter from a to f in their place would be read as part of the
  // escape.
  EXPECT_EQ(spooled(home.vynery() / "t"), (Messages{{"me", "hi"}, {"", "h\xc2\xa0i"}}));
}

TEST(Send, ReachableListenerGetsOneFrameAndNothingIsSpooled) {
  // Readiness changes the reported status but not the route: the frame goes to the listener in
  // both rounds, and the one without ready is still reported as Queued.
  for (bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "live target" : "target without ready");
    TempHome home;
    make_perch(home.vynery() / "t", std::nullopt, ready);
    test::Listener listener;
    test::add_registry_row(home.vynery(), "t", listener.address(),
                           std::int64_t{platform::current_pid()});

    auto outcome = send_result(home.layout(), "t", ready ? "bob" : "", "  hi there ");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, ready ? SendStatus::Sent : SendStatus::Queued);
    EXPECT_EQ(outcome->queued, !ready);
    // The frame carries the trimmed body, "hi there" from "  hi there ", and the list must hold
    // exactly one frame.
    EXPECT_EQ(listener.received(),
              std::vector<std::string>{*frame_message(ready ? "bob" : "", "hi there")});
    // Even the spool file must be absent, so a delivery over the socket does not open one.
    EXPECT_FALSE(fs::exists(home.vynery() / "t" / "spool.db"));
    EXPECT_TRUE(lookup_address("t", home.vynery()));
  }
}

TEST(Send, RefusedConnectionSpoolsAndDropsTheRowOnlyForADeadListener) {
  struct Case {
    std::string name;
    // The row's pid can be a number or text, so that a case can store one that cannot be read as a
    // pid.
    std::variant<std::int64_t, std::string> pid;
    bool row_kept;
  };
  // The row goes only when its pid is known to be dead; a pid that cannot be judged keeps it.
  // 4294967296 is 2 to the 32nd, one more than a 32-bit pid can hold, and cutting it to 32 bits
  // would give 0.
  const Case cases[] = {
      {"dead listener", std::int64_t{test::dead_pid()}, false},
      {"live listener", std::int64_t{platform::current_pid()}, true},
      {"unreadable pid", std::string("n/a"), true},
      {"pid out of range", std::int64_t{4294967296}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    make_perch(home.vynery() / "t", std::nullopt, true);
    // Nothing listens on this port, so the connection is refused and the send falls back to the
    // spool.
    std::string address = "127.0.0.1:" + std::to_string(test::unused_port());
    test::add_registry_row(home.vynery(), "t", address, c.pid);

    auto outcome = send_result(home.layout(), "t", "me", "hello");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, SendStatus::Sent);
    EXPECT_EQ(spooled(home.vynery() / "t"), (Messages{{"me", "hello"}}));
    EXPECT_EQ(lookup_address("t", home.vynery()).has_value(), c.row_kept);
  }
}

TEST(Send, UnparsableAddressSpoolsAndKeepsTheRow) {
  TempHome home;
  make_perch(home.vynery() / "t", std::nullopt, true);
  // The same dead pid costs the row after a refused connection. Here the address is not accepted,
  // so no connection failure speaks against the listener and the row stays.
  test::add_registry_row(home.vynery(), "t", "localhost:80", std::int64_t{test::dead_pid()});
  EXPECT_EQ(send_result(home.layout(), "t", "me", "hello")->status, SendStatus::Sent);
  EXPECT_EQ(spooled(home.vynery() / "t"), (Messages{{"me", "hello"}}));
  EXPECT_EQ(lookup_address("t", home.vynery()), "localhost:80");
}

TEST(Send, BrokenRegistryStillSpools) {
  TempHome home;
  make_perch(home.vynery() / "t", std::nullopt);
  // A registry that is no database must not fail the send: the lookup finds no listener and the
  // message takes the spool.
  test::write_file(home.vynery() / ".registry", noise(4096));

  auto outcome = send_result(home.layout(), "t", "me", "hello");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->status, SendStatus::Queued);
  EXPECT_TRUE(outcome->queued);
  EXPECT_EQ(spooled(home.vynery() / "t"), (Messages{{"me", "hello"}}));
}

// Runs a program to its end; its exit code, or -1 when it could not be started.
int run_program(const std::string& program, const std::vector<std::string>& args) {
  auto child = platform::Child::start(platform::Command::program(program, args),
                                      {.error_stream = platform::ErrorStream::Capture});
  // A failed wait gives -1 as well, so callers that compare with 0 treat both as a failure.
  if (!child) return -1;
  auto output = child->wait();
  child->release();
  return output ? output->exit_code : -1;
}

// A body is at most 1 MiB once trimmed; a longer one is refused and nothing is stored.
TEST(Send, ABodyPastTheLimitIsRefusedAndNothingStored) {
  TempHome home;
  make_perch(home.vynery() / "t", std::nullopt, false);
  const std::string at_limit(MAX_BODY_BYTES, 'x');
  auto fits = send_result(home.layout(), "t", "me", "  " + at_limit + "\n");
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->status, SendStatus::Queued);
  auto too_long = send_result(home.layout(), "t", "me", at_limit + "y");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, ErrorCode::Usage);
  EXPECT_EQ(too_long.error().message,
            "the message is too long: 1048577 bytes (the limit is 1 MiB, 1048576 bytes)");
  EXPECT_EQ(spooled(home.vynery() / "t").size(), 1u);
}

// A spool whose append cannot succeed: the send reports it instead of claiming the message
// was queued, and writes no marker.
TEST(Send, FailedAppendIsTheErrorResult) {
  struct Case {
    std::string name;
    std::function<bool(const fs::path& perch)> setup;  // false: not possible here
    std::string store_error;
  };
  const Case cases[] = {
      {"spool.db is a directory",
       [](auto& perch) { return fs::create_directories(perch / "spool.db"); },
       "spool.db is not a regular file"},
      {"spool.db is a FIFO",
       [](auto& perch) { return run_program("mkfifo", {(perch / "spool.db").string()}) == 0; },
       "spool.db is not a regular file"},
      {"spool.db is not a database",
       [](auto& perch) {
         test::write_file(perch / "spool.db", noise(4096));
         return true;
       },
       "file is not a database"},
      {"spool.db is truncated",
       [](auto& perch) {
         test::fill_spool(perch, 200, 200 * 1000);
         test::cut_database(perch / "spool.db", 6000);
         return true;
       },
       "database disk image is malformed"},
      {"the perch path is a file",
       [](auto& perch) {
         fs::remove(perch);
         test::write_file(perch, "not a directory");
         return true;
       },
       "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    fs::path perch = home.vynery() / "t";
    make_perch(perch, std::nullopt);
    if (!c.setup(perch)) {
      std::fprintf(stderr, "skipped \"%s\": cannot be set up here\n", c.name.c_str());
      continue;
    }
    auto outcome = send_result(home.layout(), "t", "me", "hello");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "could not queue the message for t: " + c.store_error);
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
  }
}

// Another connection holds the spool's write lock for longer than the busy timeout without
// committing anything: the append gives up and the send says so.
TEST(Send, SpoolLockedPastTheBusyTimeoutIsTheErrorResult) {
  TempHome home;
  fs::path perch = home.vynery() / "t";
  make_perch(perch, std::nullopt);
  auto holder = open_spool(perch);
  ASSERT_TRUE(holder);
  // BEGIN EXCLUSIVE takes the lock at once, without a write, so the spool stays empty while the
  // send below waits.
  ASSERT_TRUE(holder->execute("BEGIN EXCLUSIVE"));

  auto locked = send_result(home.layout(), "t", "me", "while locked");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "could not queue the message for t: database is locked");
  EXPECT_EQ(locked.error().code, ErrorCode::Store);

  // Ends the transaction with nothing written. The spool must then hold just "after", which shows
  // that the refused message was not stored late.
  ASSERT_TRUE(holder->execute("COMMIT"));
  auto unlocked = send_result(home.layout(), "t", "me", "after");
  ASSERT_TRUE(unlocked) << unlocked.error().message;
  EXPECT_EQ(spooled(perch), (Messages{{"me", "after"}}));
}

// A tmpfs of 256 KiB mounted over a directory for the fixture's lifetime.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& dir) : dir_(dir) {
    // Mounting usually needs privileges. A failure is kept in mounted_, and the tests skip on it.
    mounted_ = run_program("mount", {"-t", "tmpfs", "-o", "size=256k", "tmpfs", dir.string()}) == 0;
  }
  ~SmallDisk() {
    // The -l detaches the mount even while a file on it is still open. Tests declare the disk
    // after the home, so it is unmounted before the home is destroyed.
    if (mounted_) run_program("umount", {"-l", dir_.string()});
  }
  // A copy would unmount the same directory a second time.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Changes the options of the mounted tmpfs and keeps its files: "ro" becomes "remount,ro".
  bool remount(const std::string& options) {
    return run_program("mount", {"-o", "remount," + options, dir_.string()}) == 0;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST(Send, FullDiskIsReportedForEveryMessageNotQueued) {
  TempHome home;
  fs::path perch = home.vynery() / "t";
  make_perch(perch, std::nullopt);
  SmallDisk disk(perch);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";

  std::set<std::string> queued;
  int refused = 0;
  for (int i = 0; i < 120; ++i) {
    std::string body = std::to_string(i) + ":" + std::string(4000, 'm');
    auto outcome = send_result(home.layout(), "t", "me", body);
    if (outcome) {
      EXPECT_EQ(outcome->status, SendStatus::Queued);
      queued.insert(body);
    } else {
      EXPECT_EQ(outcome.error().message,
                "could not queue the message for t: database or disk is full");
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(queued.empty());

  ASSERT_TRUE(disk.remount("size=8m"));  // room for the reader's journal files
  std::set<std::string> stored;
  for (const auto& [from, body] : spooled(perch)) stored.insert(body);
  EXPECT_EQ(stored, queued);
}

TEST(Send, ReadOnlySpoolIsTheErrorResult) {
  TempHome home;
  fs::path perch = home.vynery() / "t";
  make_perch(perch, std::nullopt);
  SmallDisk disk(perch);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  // The first send creates the spool while the disk is writable, so the later failure comes from
  // the read-only mount and not from a missing file.
  ASSERT_TRUE(send_result(home.layout(), "t", "me", "before"));
  ASSERT_TRUE(disk.remount("ro"));

  auto outcome = send_result(home.layout(), "t", "me", "while read-only");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message.starts_with("could not queue the message for t: "))
      << outcome.error().message;

  ASSERT_TRUE(disk.remount("rw"));
  EXPECT_EQ(spooled(perch), (Messages{{"me", "before"}}));
}

// Listeners that accept the connection but do not take the frame: the message goes to the
// spool. One that is merely still there when the limit passes counts as having taken it.
TEST(Send, FrameTheListenerDidNotTakeIsSpooled) {
  using test::ListenerBehaviour;
  const std::string big(16 << 20, 'b');  // far more than the socket buffers hold
  struct Case {
    std::string name;
    ListenerBehaviour behaviour;
    std::string body;
    bool spooled;
  };
  const Case cases[] = {
      {"resets after accepting", ListenerBehaviour::Reset, "hello", true},
      {"dies with the connection in its backlog", ListenerBehaviour::DieWithBacklog, "hello", true},
      {"stops reading mid-frame", ListenerBehaviour::StopReading, big, true},
      {"holds the connection past the limit", ListenerBehaviour::StopReading, "hello", false},
  };
  for (const auto& c : cases) {
    // Wine's sockets do not reliably turn an abortive close (or a listener closed with the
    // connection in its backlog) into a reset, so the Windows run cannot show these cases.
    bool resets =
        c.behaviour == ListenerBehaviour::Reset || c.behaviour == ListenerBehaviour::DieWithBacklog;
    if (resets && platform::is_windows()) continue;
    SCOPED_TRACE(c.name);
    TempHome home;
    make_perch(home.vynery() / "t", std::nullopt, true);
    test::Listener listener(1, std::chrono::seconds(10), c.behaviour);
    test::add_registry_row(home.vynery(), "t", listener.address(),
                           std::int64_t{platform::current_pid()});

    // A body past what a send accepts still reaches deliver from the suite's callers.
    if (c.body.size() > MAX_BODY_BYTES) {
      ASSERT_TRUE(deliver(home.layout(), "t", "me", c.body));
    } else {
      auto outcome = send_result(home.layout(), "t", "me", c.body);
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->status, SendStatus::Sent);
    }
    auto stored = spooled(home.vynery() / "t");
    EXPECT_EQ(stored.size(), c.spooled ? 1u : 0u);
    if (c.spooled && !stored.empty()) {
      EXPECT_TRUE(stored[0] == std::make_pair(std::string("me"), c.body));
    }
    EXPECT_TRUE(lookup_address("t", home.vynery()));
  }
}

// Registry rows naming an address that is not loopback are never connected to. Connecting to
// 0.0.0.0 or :: would reach this machine's own listener, so this shows the refusal without any
// traffic leaving the machine.
TEST(Send, NonLoopbackAddressIsNotTriedAndTheMessageSpooled) {
  for (std::string host : {"0.0.0.0", "[::]"}) {
    SCOPED_TRACE(host);
    TempHome home;
    make_perch(home.vynery() / "t", std::nullopt, true);
    test::Listener listener(1, std::chrono::milliseconds(1500));
    std::string address = host + ":" + std::to_string(listener.port());
    // The dead pid makes the row telling: a refused connection would have dropped it, so finding
    // it unchanged shows that no connection was tried.
    test::add_registry_row(home.vynery(), "t", address, std::int64_t{test::dead_pid()});

    auto outcome = send_result(home.layout(), "t", "me", "hello");
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->status, SendStatus::Sent);
    EXPECT_EQ(spooled(home.vynery() / "t"), (Messages{{"me", "hello"}}));
    EXPECT_EQ(lookup_address("t", home.vynery()), address);
    EXPECT_TRUE(listener.received().empty());
  }
}

// A target id that is no agent id is refused before anything is looked up: a registry row
// that names it gets no frame.
TEST(Send, DeliverRefusesAnInvalidTargetThoughTheRegistryNamesIt) {
  TempHome home;
  fs::create_directories(home.vynery());
  test::Listener listener(1, std::chrono::milliseconds(300));
  test::add_registry_row(home.vynery(), "a:b", listener.address(),
                         std::int64_t{platform::current_pid()});
  auto delivered = deliver(home.layout(), "a:b", "me", "hello");
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().code, ErrorCode::InvalidId);
  EXPECT_EQ(delivered.error().message, "not a valid agent id: \"a:b\"");
  EXPECT_TRUE(listener.received().empty());
}

}  // namespace
}  // namespace vyn

namespace vyn {
namespace {

// A caller that makes the key (a broadcast's copies share a thread) has the message stored and
// recorded under it; a key of the wrong form is refused, storing nothing.
TEST(Send, ACallerMadeKeyIsTheMessagesKey) {
  TempHome home;
  const Home layout = home.layout();
  std::filesystem::create_directories(home.vynery() / "bob");
  const std::string key = new_message_key();
  auto sent = send_checked(layout, "bob", "alice", "hi", {.key = key});
  ASSERT_TRUE(sent) << sent.error().message;
  auto db = open_spool(home.vynery() / "bob");
  ASSERT_TRUE(db);
  auto stored = peek_pending(*db);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().key, key);
  EXPECT_EQ(stored->front().links.thread, thread_of_key(key));
  auto refused = send_checked(layout, "bob", "alice", "hi", {.key = "ABC"});
  EXPECT_FALSE(refused);
  EXPECT_EQ(peek_pending(*db)->size(), 1u);
}

}  // namespace
}  // namespace vyn
