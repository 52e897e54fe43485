/*
 * Checks what stopping an agent does to its perch directory, its recorded process, its undelivered
 * messages and the session cache. A typical test builds a temporary home, starts a real sleeper
 * process, writes its pid into a perch's record, calls stop_result, stop_agents or stop_plan, and
 * then looks at the files left and at whether the process ended. The sleeper has to start before
 * the record is written, because a process younger than its record is not terminated as the
 * recorded one. Table-driven tests make a new home for each case, so no case sees another's files.
 * With VYN_CLI defined, two tests also run the command line in child processes.
 */
#include "vyn/stop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/record_file.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/build_paths.h"
#include "support/cli.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::CliResult;
using test::info_json;
using test::make_perch;
using test::TempHome;
using test::write_file;

// The child's output when it ends within `limit`; nothing when it is still running then (it
// is killed).
std::optional<platform::ChildResult> ended_within(platform::Child& child,
                                                  std::chrono::milliseconds limit) {
  // Both a failed wait and a wait that ran out of time count as not ended, so callers have one
  // empty result to test.
  auto output = child.wait({.limit = limit});
  if (!output || output->timed_out) return std::nullopt;
  return *output;
}

// True when the child ends by a signal within a few seconds; the child is released after.
bool was_killed(platform::Child& child) {
  auto output = ended_within(child, 5000ms);
  if (!output) return false;
  // The pid is taken before release(), because wait_until_dead still needs it afterwards.
  const std::uint32_t pid = child.pid();
  child.release();
  // Killed by SIGKILL on POSIX; TerminateProcess leaves exit code 1 on Windows.
  const int killed_code = platform::is_windows() ? 1 : -1;
  // The exit code tells a kill from a normal end; the second check waits until the system no
  // longer reports the pid as alive.
  return output->exit_code == killed_code && test::wait_until_dead(pid);
}

// True when the child has not ended a while after stop returned (a kill takes effect at
// once). It is killed then.
bool was_spared(platform::Child& child) { return !ended_within(child, 300ms); }

// All mode without the pause between its passes, which only matters to agents starting up.
const StopOptions NO_PAUSE{.between_passes = [] {}};

// A pid that names no process to terminate.
constexpr const char* NO_PID = "\"n/a\"";

// Decimal text that info_json puts into the record as a JSON number, where NO_PID is a quoted
// string and so names no process.
std::string pid_of(const platform::Child& child) { return std::to_string(child.pid()); }

// Single mode for the perch alpha, or all mode.
Result<StopOutcome> stop_alpha_or_all(const TempHome& home, bool all) {
  // Only all mode makes two passes, so only this call needs the options that drop the pause.
  if (all) return stop_result(home.layout(), std::nullopt, true, NO_PAUSE);
  return stop_result(home.layout(), "alpha", false);
}

// Nothing when the file is missing, which the tests keep apart from an empty string: dropping the
// last line of the cache leaves an empty file, while all mode can delete the file.
std::optional<std::string> session_cache(const TempHome& home) {
  return read_file(home.vynery() / ".session-cache");
}

// The request is refused before anything is created, so the new home is still empty afterwards.
TEST(StopTest, NeitherIdNorAllIsAnErrorAndTouchesNothing) {
  TempHome home;
  auto result = stop_result(home.layout(), std::nullopt, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "stop requires an ID or --all");
  EXPECT_EQ(result.error().code, ErrorCode::Usage);
  EXPECT_TRUE(fs::is_empty(home.home()));
}

// A listener's perch is cleared, not removed: its process is terminated and its markers and inbox
// messages go, while the directory, the record, the spool and unrelated files stay.
TEST(StopSingleTest, TerminatesTheRecordedProcessAndClearsThePerch) {
  TempHome home;
  auto child = test::start_sleeper();
  const auto perch = home.vynery() / "alpha";
  // The recorded parent is this test process, so a stop that also terminated the parent would end
  // the test run itself.
  const auto parent_pid = std::to_string(platform::current_pid());
  make_perch(perch, info_json("alpha", "listener", pid_of(child), parent_pid), true);
  for (const char* name : {"poison", ".idle-ready", ".has-messages", "spool.db", "notes.txt"}) {
    write_file(perch / name, "x");
  }
  const std::vector<std::string> removed = {"a.msg", "b.msg"};
  // Only names that end in exactly `.msg`, in lower case and with something before the dot, count
  // as messages. That spares `c.MSG`, `d.msgx` and the bare `.msg`.
  const std::vector<std::string> kept = {"c.MSG", "d.msgx", ".msg", "noext", "e.msg.bak"};
  for (const auto& name : removed) write_file(perch / "inbox" / name, "m");
  for (const auto& name : kept) write_file(perch / "inbox" / name, "m");
  // A directory with a message's name must stay, as only files are deleted from the inbox.
  fs::create_directories(perch / "inbox" / "sub.msg");

  auto result = stop_result(home.layout(), "alpha", false);

  ASSERT_TRUE(result);
  EXPECT_EQ(result->stopped, std::vector<std::string>{"alpha"});
  EXPECT_EQ(result->mode, StopMode::Single);
  EXPECT_TRUE(was_killed(child));
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    EXPECT_FALSE(fs::exists(perch / name)) << name;
  }
  for (const char* name : {"info.json", "spool.db", "notes.txt", "inbox/sub.msg"}) {
    EXPECT_TRUE(fs::exists(perch / name)) << name;
  }
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(perch / "inbox" / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(perch / "inbox" / name)) << name;
}

// What the record says decides between clearing and removing. A working agent's perch is removed
// whole, and so is one whose record is missing, is not JSON or lacks fields, as
// `{"vyn_id":"alpha"}` does. The capsule case is the contrast: it is only cleared.
TEST(StopSingleTest, WorkingOrUnreadablePerchesAreRemovedWhole) {
  struct Case {
    const char* name;
    std::optional<std::string> info;
    bool remains;
  };
  const std::vector<Case> cases = {
      {"working", info_json("alpha", "working", NO_PID), false},
      {"unparsable", R"({"vyn_id":"alpha"})", false},
      {"not JSON", "{", false},
      {"no record", std::nullopt, false},
      {"capsule", info_json("alpha", "capsule", "\"n/a\""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto perch = home.vynery() / "alpha";
    make_perch(perch, c.info, true);
    // A message file in the inbox does not save a perch from removal; only undelivered messages in
    // the spool do, as the StopPendingTest cases show.
    write_file(perch / "inbox" / "a.msg", "m");
    ASSERT_TRUE(stop_result(home.layout(), "alpha", false));
    EXPECT_EQ(fs::exists(perch), c.remains);
    EXPECT_FALSE(fs::exists(perch / "ready"));
    EXPECT_FALSE(fs::exists(perch / "poison"));
  }
}

// Stopping an id that has no perch is a success, not an error. Its line in the session cache is
// still dropped, and no directory is made for it.
TEST(StopSingleTest, IdWithoutPerchStillForgetsItsSessionsAndIsReported) {
  TempHome home;
  write_file(home.vynery() / ".session-cache", "s-1\tghost\ns-2\tother\n");
  auto result = stop_result(home.layout(), "ghost", false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stopped, std::vector<std::string>{"ghost"});
  EXPECT_EQ(result->mode, StopMode::Single);
  EXPECT_FALSE(fs::exists(home.vynery() / "ghost"));
  EXPECT_EQ(session_cache(home), "s-2\tother\n");
}

// An id that could act as a path must never be joined to the mailbox root. Both perches here are
// of the kind that gets removed whole, so `a/b` taken as a path would delete the inner one and `.`
// or an empty id could reach the root itself.
TEST(StopSingleTest, InvalidIdTouchesNoDirectory) {
  TempHome home;
  const auto v = home.vynery();
  make_perch(v / "a", info_json("a", "working", NO_PID));
  make_perch(v / "a" / "b", info_json("b", "working", NO_PID));
  for (const char* id : {"..", ".", "a/b", "a\\b", "c:d", ""}) {
    SCOPED_TRACE(id);
    auto result = stop_result(home.layout(), id, false);
    ASSERT_TRUE(result);
    // The id is reported as stopped although nothing was done, just as for an id without a perch.
    EXPECT_EQ(result->stopped, std::vector<std::string>{id});
    EXPECT_TRUE(fs::exists(v / "a" / "b" / "info.json"));
    EXPECT_TRUE(fs::exists(v));
    // A marker here would mean that `..` had led stop out of the mailbox root.
    EXPECT_FALSE(fs::exists(home.home() / "poison"));
  }
}

// Two perches share the id alpha-w1, one directly under the root and one nested under alpha.
// Single mode takes the flat one and does not search the nested folders, so the nested record and
// its live process are left alone.
TEST(StopSingleTest, WorkerLookingIdUsesTheFlatPerch) {
  TempHome home;
  const auto v = home.vynery();
  auto nested_child = test::start_sleeper();
  make_perch(v / "alpha", info_json("alpha", "listener", "\"n/a\""));
  make_perch(v / "alpha" / "nested" / "alpha-w1",
             info_json("alpha-w1", "working", pid_of(nested_child)));
  make_perch(v / "alpha-w1", info_json("alpha-w1", "working", "\"n/a\""));

  ASSERT_TRUE(stop_result(home.layout(), "alpha-w1", false));

  EXPECT_FALSE(fs::exists(v / "alpha-w1"));
  EXPECT_TRUE(fs::exists(v / "alpha" / "nested" / "alpha-w1" / "info.json"));
  EXPECT_TRUE(platform::pid_alive(nested_child.pid()));
}

// A line belongs to an id when it ends in a tab followed by that id. For alpha this drops `s-a`
// but keeps `alpha-w1`, `alphabet` and `x alpha`, which has a space in place of the tab. Carriage
// returns are taken off before the comparison, and a kept last line gains a line feed. A file that
// is not UTF-8 is left byte for byte as it was, even where a line would match.
TEST(StopSessionCacheTest, DropsTheLinesOfOneIdAndRewritesWithLineFeeds) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"tab and id suffix", "s-a\talpha\ns-b\talpha-w1\ns-c\talpha\n", "s-b\talpha-w1\n"},
      {"carriage returns", "s-a\talpha\r\ns-b\tbeta\r\ns-c\tgamma\r\n", "s-b\tbeta\ns-c\tgamma\n"},
      {"last line kept", "s-a\talpha\ns-b\tbeta", "s-b\tbeta\n"},
      {"last line dropped", "s-b\tbeta\ns-a\talpha", "s-b\tbeta\n"},
      {"suffix needs the tab", "alpha\nx alpha\nbeta\talphabet\n",
       "alpha\nx alpha\nbeta\talphabet\n"},
      {"every line dropped", "s-a\talpha\n", ""},
      {"empty lines stay", "\n\ns-a\talpha\n", "\n\n"},
      {"not UTF-8", "s-a\talpha\n\xFF\n", "s-a\talpha\n\xFF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    write_file(home.vynery() / ".session-cache", c.before);
    forget_session(home.layout(), "alpha");
    EXPECT_EQ(session_cache(home), c.after);
  }

  TempHome home;
  // Without a cache there is nothing to forget, and the call must not create an empty file.
  forget_session(home.layout(), "alpha");
  EXPECT_FALSE(fs::exists(home.vynery() / ".session-cache"));
}

// Covers the mixture that one walk over the root can meet: cleared and removed perches, nested
// ones of both kinds, a record with nothing but a pid, and the root's own files.
TEST(StopAllTest, StopsEveryPerchAndReportsNestedIdsAfterTheirParent) {
  TempHome home;
  const auto v = home.vynery();
  auto alpha_child = test::start_sleeper();
  auto vethra_child = test::start_sleeper();
  auto worker_child = test::start_sleeper();
  make_perch(v / "alpha", info_json("alpha", "listener", pid_of(alpha_child)), true);
  write_file(v / "alpha" / "inbox" / "a.msg", "m");
  make_perch(v / "alpha" / "nested" / "alpha-vethra",
             info_json("alpha-vethra", "working", pid_of(vethra_child)), true);
  make_perch(v / "alpha" / "nested" / "alpha-w1", info_json("alpha-w1", "listener", "\"x\""), true);
  // This record has a pid but no other field. It is too incomplete to keep the perch, yet the pid
  // in it is still used to terminate the process.
  make_perch(v / "beta", R"({"pid":)" + pid_of(worker_child) + "}", true);
  make_perch(v / "gamma", info_json("gamma", "working", NO_PID));
  // A listener would only be cleared by itself, but it lies inside gamma, which is removed whole.
  // It must still be reported.
  make_perch(v / "gamma" / "nested" / "gamma-w2", info_json("gamma-w2", "listener", "\"x\""));
  write_file(v / ".session-cache", "s\talpha\n");
  write_file(v / ".registry", "");

  // All mode does not use the id: no perch is called `ignored`, and the result does not list it
  // either.
  auto result = stop_result(home.layout(), "ignored", true, NO_PAUSE);

  ASSERT_TRUE(result);
  EXPECT_EQ(result->mode, StopMode::All);
  auto stopped = result->stopped;
  // An id that is missing gets the position past the end, which would satisfy the order checks
  // below; the comparison of the whole list catches that case.
  const auto position = [&](const std::string& id) {
    return std::find(stopped.begin(), stopped.end(), id) - stopped.begin();
  };
  EXPECT_LT(position("alpha"), position("alpha-vethra"));
  EXPECT_LT(position("alpha"), position("alpha-w1"));
  EXPECT_LT(position("gamma"), position("gamma-w2"));
  // Only a parent before its nested agents is promised, so the list is sorted before it is
  // compared as a whole.
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"alpha", "alpha-vethra", "alpha-w1", "beta", "gamma",
                                               "gamma-w2"}));

  EXPECT_TRUE(was_killed(alpha_child));
  EXPECT_TRUE(was_killed(vethra_child));
  EXPECT_TRUE(was_killed(worker_child));
  EXPECT_TRUE(fs::exists(v / "alpha" / "info.json"));
  EXPECT_FALSE(fs::exists(v / "alpha" / "ready"));
  EXPECT_FALSE(fs::exists(v / "alpha" / "inbox" / "a.msg"));
  EXPECT_FALSE(fs::exists(v / "alpha" / "nested" / "alpha-vethra"));
  EXPECT_TRUE(fs::exists(v / "alpha" / "nested" / "alpha-w1" / "info.json"));
  EXPECT_FALSE(fs::exists(v / "alpha" / "nested" / "alpha-w1" / "ready"));
  EXPECT_FALSE(fs::exists(v / "beta"));
  EXPECT_FALSE(fs::exists(v / "gamma"));
  // All mode deletes the cache file, where single mode rewrites it without the lines of one id.
  EXPECT_FALSE(fs::exists(v / ".session-cache"));
  EXPECT_TRUE(fs::exists(v / ".registry"));
}

// An agent that is starting up may write its pid only after the first pass has read its record.
// The second pass reads the record again and terminates the process it names by then.
TEST(StopAllTest, SecondPassTerminatesAPidRecordedDuringThePause) {
  TempHome home;
  const auto perch = home.vynery() / "late";
  // The pid is a word, not a number, so the first pass finds no process to terminate.
  make_perch(perch, info_json("late", "listener", "\"starting\""));
  auto child = test::start_sleeper();
  bool paused = false;
  // The hook stands in for the pause and runs between the two passes, which makes the timing exact
  // without any sleeping. The child is already running, so its record is the newer of the two.
  const StopOptions record_during_pause{.between_passes = [&] {
    paused = true;
    write_file(perch / "info.json", info_json("late", "listener", pid_of(child)));
  }};
  auto result = stop_result(home.layout(), std::nullopt, true, record_during_pause);
  ASSERT_TRUE(result);
  EXPECT_TRUE(paused);
  // Both passes handle the perch, but it is reported once.
  EXPECT_EQ(result->stopped, std::vector<std::string>{"late"});
  EXPECT_TRUE(was_killed(child));
}

// The cache goes even when the walk finds no perch at all.
TEST(StopAllTest, EmptyRootReportsNothingAndDeletesTheSessionCache) {
  TempHome home;
  write_file(home.vynery() / ".session-cache", "s\talpha\n");
  auto result = stop_result(home.layout(), std::nullopt, true, NO_PAUSE);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->stopped.empty());
  EXPECT_EQ(result->mode, StopMode::All);
  EXPECT_FALSE(fs::exists(home.vynery() / ".session-cache"));
}

// A perch that would be removed but still holds undelivered messages is cleared instead.
TEST(StopPendingTest, PerchHoldingPendingMessagesIsKeptAndCleared) {
  struct Case {
    const char* label;
    std::optional<std::string> info;
    bool all;
  };
  // Each record here would lead to removal if the spool were empty, in either mode. The
  // half-written ones matter because a record read in the middle of a write looks the same as a
  // broken one.
  const std::vector<Case> cases = {
      {"working, single", info_json("alpha", "working", NO_PID), false},
      {"working, all", info_json("alpha", "working", NO_PID), true},
      {"record caught half-written, single", R"({"vyn_id":"al)", false},
      {"record caught half-written, all", R"({"vyn_id":"al)", true},
      {"no record, all", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    const auto perch = home.vynery() / "alpha";
    make_perch(perch, c.info, true);
    test::fill_spool(perch, 3, 30);
    write_file(perch / "inbox" / "a.msg", "m");

    auto result = stop_alpha_or_all(home, c.all);

    ASSERT_TRUE(result);
    EXPECT_EQ(result->stopped, std::vector<std::string>{"alpha"});
    // A spool that cannot be counted becomes -1 and fails the check instead of passing as empty.
    EXPECT_EQ(pending_count_at(perch).value_or(-1), 3);
    // The perch loses its markers and its inbox file all the same; only the spool's messages are
    // protected.
    for (const char* gone : {"ready", "poison", "inbox/a.msg"}) {
      EXPECT_FALSE(fs::exists(perch / gone)) << gone;
    }
  }
}

// Messages that are marked as delivered stay in the spool as rows but no longer count as pending,
// so they do not hold back the removal.
TEST(StopPendingTest, PerchWhoseMessagesWereAllDeliveredIsRemoved) {
  TempHome home;
  const auto perch = home.vynery() / "alpha";
  make_perch(perch, info_json("alpha", "working", NO_PID));
  test::fill_spool(perch, 2, 10);
  {
    // The inner scope closes the database before stop deletes the directory around it; Windows
    // usually refuses to delete a file that is open.
    auto db = open_spool(perch);
    ASSERT_TRUE(db && db->execute("UPDATE messages SET delivered = 1"));
  }
  ASSERT_TRUE(stop_result(home.layout(), "alpha", false));
  EXPECT_FALSE(fs::exists(perch));
}

#ifdef VYN_CLI
// Senders, each a process of its own, race stops that remove the perch whenever its spool
// is empty (the test takes what arrived before each stop, as the agent would).
TEST(StopPendingTest, ASendRacingRemovalsIsEitherKeptOrReportedAsNotStored) {
  // The rule under test is that a send which reports success is received exactly once, and one
  // which reports failure is not received at all, even when the perch disappears around it.
  TempHome home{test::set_dwy_home};
  const auto perch = home.vynery() / "alpha";
  constexpr int SENDERS = 4, EACH = 15;
  // Each thread appends only to its own inner vector, and the main thread reads them after the
  // joins, so no lock is needed.
  std::vector<std::vector<test::CliResult>> results(SENDERS);
  std::atomic<int> running{SENDERS};
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) {
    // `s` is captured by value because the loop changes it while the thread is already running.
    senders.emplace_back([&, s] {
      for (int i = 0; i < EACH; ++i) {
        const std::string body = std::to_string(s) + "-" + std::to_string(i);
        results[s].push_back(test::vyn_cli({"send", "alpha", body, "--from", "bob", "--json"}));
      }
      // Counted down after the thread's last result is stored, so the main loop goes on removing
      // perches until the final send has returned.
      --running;
    });
  }
  // A multiset keeps duplicates, so a message delivered twice shows up as a count of 2.
  std::multiset<std::string> received;
  // False when the spool could not be opened this time (a sender may be making it).
  auto take_pending = [&] {
    auto db = open_spool(perch);
    if (!db) return false;
    // An error from claim_next ends the loop as well as an empty spool does; what is left then is
    // picked up by a later round or by the last drain.
    while (auto taken = claim_next(*db)) {
      if (!*taken) break;
      received.insert((*taken)->body);
    }
    return true;
  };
  while (running > 0) {
    // The stop of an earlier round may have removed the perch. Until it is made again, senders
    // find none, which is the case the test wants to provoke.
    if (!fs::exists(perch / "info.json")) make_perch(perch, info_json("alpha", "working", NO_PID));
    // Stop runs only after the spool could be opened and drained. A message that arrives between
    // the drain and the stop is pending, and has to keep the perch from being removed.
    if (take_pending()) {
      ASSERT_TRUE(stop_result(home.layout(), "alpha", false));
    }
  }
  for (auto& sender : senders) sender.join();
  // Messages stored after the last drain are still in the spool. If the perch is gone, nothing may
  // be left to collect, and the counts below would expose a loss.
  if (fs::exists(perch)) {
    ASSERT_TRUE(take_pending());
  }

  for (int s = 0; s < SENDERS; ++s) {
    for (int i = 0; i < EACH; ++i) {
      const std::string body = std::to_string(s) + "-" + std::to_string(i);
      const auto& sent = results[s][i];
      SCOPED_TRACE(body + ": " + sent.out + sent.err);
      if (sent.code == 0) {
        EXPECT_EQ(received.count(body), 1u);
      } else {
        // A failed send either names the missing perch with exit code 1 or ends with code 2; any
        // other failure is unexpected here.
        EXPECT_TRUE((sent.code == 1 && sent.out.find("no_perch") != std::string::npos) ||
                    sent.code == 2);
        EXPECT_EQ(received.count(body), 0u);
      }
    }
  }
}
#endif

// Ids that name the mailbox root's own files: stop treats them as perches that do not exist.
TEST(StopSingleTest, IdNamingAFileOfTheRootLeavesItAlone) {
  // The one line in the cache belongs to alpha, so forgetting either of these ids leaves the cache
  // unchanged too.
  for (const char* id : {".registry", ".session-cache"}) {
    SCOPED_TRACE(id);
    TempHome home;
    const auto v = home.vynery();
    write_file(v / ".registry", "registry bytes");
    write_file(v / ".session-cache", "s-1\talpha\n");
    auto result = stop_result(home.layout(), id, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stopped, std::vector<std::string>{id});
    EXPECT_EQ(read_file(v / ".registry"), "registry bytes");
    EXPECT_EQ(session_cache(home), "s-1\talpha\n");
  }
}

// A process that started after its perch's record was last written has only reused the
// recorded pid; stop terminates the recorded process, never such a newcomer.
TEST(StopRecordedProcessTest, TerminatesOnlyAProcessOlderThanItsRecord) {
  struct Case {
    const char* label;
    long long record_age_seconds;  // set after the process started
    bool all;
    bool killed;
  };
  // The child starts just before its record is written, and the record is then moved back by the
  // given age. At 0 or 1 second it still passes as written after the start, the latter through the
  // allowed slack; at 3600 it is an hour older than the process, so the pid must have been reused.
  const std::vector<Case> cases = {
      {"record written after the process started, single", 0, false, true},
      {"record written after the process started, all", 0, true, true},
      {"record within the clock slack of the start", 1, false, true},
      {"record older than the process, single", 3600, false, false},
      {"record older than the process, all", 3600, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    const auto perch = home.vynery() / "alpha";
    auto child = test::start_sleeper();
    make_perch(perch, info_json("alpha", "listener", pid_of(child)), true);
    test::set_mtime(perch / "info.json", c.record_age_seconds);

    ASSERT_TRUE(stop_alpha_or_all(home, c.all));

    if (c.killed) {
      EXPECT_TRUE(was_killed(child));
    } else {
      EXPECT_TRUE(was_spared(child));
    }
    // The perch goes offline in either case; only the decision about the process depends on the
    // times.
    EXPECT_FALSE(fs::exists(perch / "ready"));
  }
}

// An agent is asked to end and gets to shut down; one that ignores the request is killed once
// the grace is over. The agents are shells that record their clean-up from a SIGTERM trap.
TEST(StopRecordedProcessTest, AsksTheAgentToEndBeforeKillingIt) {
  if (platform::is_windows()) GTEST_SKIP() << "Windows terminates at once";
  struct Case {
    const char* label;
    const char* on_term;  // the shell's SIGTERM trap
    bool all;
    bool cleans_up;
  };
  // An empty trap makes the shell ignore SIGTERM, so only the kill after the grace can end those
  // agents.
  const std::vector<Case> cases = {
      {"clean-up trap, single", "echo done >\"$1\"; exit 0", false, true},
      {"clean-up trap, all", "echo done >\"$1\"; exit 0", true, true},
      {"request ignored, single", "", false, false},
      {"request ignored, all", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempHome home;
    // The script gets these paths as `$1` and `$2`; the word `agent` before them fills `$0`.
    const auto cleaned = home.home() / "cleaned";
    const auto trapped = home.home() / "trapped";
    // The loop sleeps in short steps because a shell runs its trap once the command it waits
    // for has ended; `exec` keeps an ignored SIGTERM ignored in the sleeper.
    const std::string script = std::string("trap '") + c.on_term + "' TERM; : >\"$2\"; " +
                               (c.cleans_up ? "while :; do sleep 0.05; done" : "exec sleep 30");
    auto child = platform::Child::start(platform::Command::program(
        "sh", {"-c", script, "agent", cleaned.string(), trapped.string()}));
    ASSERT_TRUE(child);
    // Waits up to 10 seconds (1000 times 10 ms) for the file that the script makes right after
    // setting its trap. A SIGTERM sent earlier would end the shell by default and prove nothing.
    for (int waits = 0; !fs::exists(trapped) && waits < 1000; ++waits) {
      std::this_thread::sleep_for(10ms);
    }
    make_perch(home.vynery() / "alpha", info_json("alpha", "listener", pid_of(*child)), true);

    ASSERT_TRUE(stop_alpha_or_all(home, c.all));

    auto output = ended_within(*child, 5000ms);
    ASSERT_TRUE(output);
    // 0 comes from the `exit 0` in the trap, -1 from an end by signal. The clean-up file below
    // tells the same story.
    EXPECT_EQ(output->exit_code, c.cleans_up ? 0 : -1);
    EXPECT_EQ(read_file(cleaned),
              c.cleans_up ? std::optional<std::string>("done\n") : std::nullopt);
  }
}

// Removing a perch never reaches through a symbolic link to what lies outside the root.
class StopLinkTest : public testing::Test {
 protected:
  // The files lie at two depths, so a removal that goes only into the subfolder is noticed as
  // well.
  void SetUp() override {
    write_file(outside_.path() / "target" / "keep.txt", "precious");
    write_file(outside_.path() / "target" / "x" / "keep.txt", "precious");
  }
  // False where the platform or the user's rights do not allow directory links; the tests skip
  // then instead of failing.
  bool link(const fs::path& at) {
    std::error_code ec;
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(outside_.path() / "target", at, ec);
    return !ec;
  }
  bool outside_intact() const {
    return fs::exists(outside_.path() / "target" / "keep.txt") &&
           fs::exists(outside_.path() / "target" / "x" / "keep.txt");
  }

  test::TempDir outside_;
  TempHome home_;
};

TEST_F(StopLinkTest, PerchThatIsALinkIsNeitherRemovedNorFollowed) {
  const auto perch = home_.vynery() / "linked";
  if (!link(perch)) GTEST_SKIP() << "cannot create directory links here";
  // What the link points at may name any process, and hold another agent's markers.
  auto child = test::start_sleeper();
  // Written through the real path and after the child started, so the record is complete and
  // recent. The link is then the only reason to spare the process and the markers.
  make_perch(outside_.path() / "target", info_json("linked", "listener", pid_of(child)), true);
  // The call still succeeds, as it does for an id without a perch.
  ASSERT_TRUE(stop_result(home_.layout(), "linked", false));
  EXPECT_TRUE(fs::is_symlink(perch));
  EXPECT_TRUE(outside_intact());
  EXPECT_TRUE(platform::pid_alive(child.pid()));
  for (const char* name : {"info.json", "ready"}) {
    EXPECT_TRUE(fs::exists(outside_.path() / "target" / name)) << name;
  }
  EXPECT_FALSE(fs::exists(outside_.path() / "target" / "poison"));

  // The walk over every perch does not follow it at all.
  auto all = stop_result(home_.layout(), std::nullopt, true, NO_PAUSE);
  ASSERT_TRUE(all);
  // The linked perch is not even reported, unlike in single mode, where the id was given by the
  // caller.
  EXPECT_EQ(all->stopped, std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(perch));
  EXPECT_TRUE(outside_intact());
}

// The perch itself is a real directory and is removed whole. The link inside it has to be deleted
// as a link, without going into the folder it points to.
TEST_F(StopLinkTest, PerchHoldingALinkIsRemovedWithoutItsTarget) {
  const auto perch = home_.vynery() / "alpha";
  make_perch(perch, info_json("alpha", "working", NO_PID));
  if (!link(perch / "data")) GTEST_SKIP() << "cannot create directory links here";
  ASSERT_TRUE(stop_result(home_.layout(), "alpha", false));
  EXPECT_FALSE(fs::exists(perch));
  EXPECT_TRUE(outside_intact());

  // The first stop removed the perch and its link, so both are made again for all mode.
  make_perch(perch, info_json("alpha", "working", NO_PID));
  ASSERT_TRUE(link(perch / "data"));
  ASSERT_TRUE(stop_result(home_.layout(), std::nullopt, true, NO_PAUSE));
  EXPECT_FALSE(fs::exists(perch));
  EXPECT_TRUE(outside_intact());
}

TEST_F(StopLinkTest, NestedFolderThatIsALinkIsNotRemovedThrough) {
  const auto parent = home_.vynery() / "alpha";
  make_perch(parent, info_json("alpha", "listener", "\"x\""));
  if (!link(parent / "nested")) GTEST_SKIP() << "cannot create directory links here";
  auto result = stop_result(home_.layout(), std::nullopt, true, NO_PAUSE);
  ASSERT_TRUE(result);
  // Through the link, the target's folder `x` would look like a nested agent without a record, the
  // kind that gets removed. Its absence from the list shows that the walk did not enter.
  EXPECT_EQ(result->stopped, (std::vector<std::string>{"alpha"}));
  EXPECT_TRUE(outside_intact());
  EXPECT_TRUE(fs::exists(parent / "info.json"));
}

}  // namespace
}  // namespace vyn

namespace vyn {
namespace {

// The plan names, for each perch, what stop would do, and changes nothing on the way.
TEST(StopPlanTest, SaysWhatStopWouldDoAndTouchesNothing) {
  TempHome home;
  const auto v = home.vynery();
  // The recorded pids are all dead, so the actions follow from the records and the spools alone.
  make_perch(v / "clear", info_json("clear", "listener", std::to_string(test::dead_pid())), true);
  make_perch(v / "remove", info_json("remove", "working", std::to_string(test::dead_pid())), true);
  make_perch(v / "keep", info_json("keep", "working", std::to_string(test::dead_pid())), true);
  test::fill_spool(v / "keep", 2, 10);
  // Keep applies to one perch and not to those nested in it: this one has no record and no pending
  // messages, so its own action is Remove.
  make_perch(v / "keep" / "nested" / "keep-w1", std::nullopt, true);

  using Action = StopPlanEntry::Action;
  auto all = stop_plan(home.layout(), std::nullopt, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->mode, StopMode::All);
  std::vector<std::pair<std::string, Action>> seen;
  for (const auto& entry : all->perches) {
    EXPECT_FALSE(entry.pid) << entry.id << ": a dead pid is not in the plan";
    seen.emplace_back(entry.id, entry.action);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Action>>{{"clear", Action::Clear},
                                                               {"keep", Action::Keep},
                                                               {"keep-w1", Action::Remove},
                                                               {"remove", Action::Remove}}));

  // An id without a perch still gets an entry, with the action None, so the caller can tell that
  // nothing would happen.
  auto single = stop_plan(home.layout(), "ghost", false);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->perches.size(), 1u);
  EXPECT_EQ(single->perches[0].action, Action::None);
  EXPECT_EQ(
      serialize(*single),
      R"({"mode":"single","dry_run":true,"perches":[{"id":"ghost","pid":null,"action":"none"}]})");
  EXPECT_EQ(stop_plan(home.layout(), std::nullopt, false).error().message,
            "stop requires an ID or --all");
  // Every perch the plan names, a pid, a quote and a control character in an id, and a byte
  // that is not UTF-8 (shown as U+FFFD) come out as JSON text.
  StopPlan odd{StopMode::All,
               {{"a\"b\x01", 4242, Action::Remove}, {"c\xff", std::nullopt, Action::Keep}}};
  EXPECT_EQ(
      serialize(odd),
      "{\"mode\":\"all\",\"dry_run\":true,\"perches\":[{\"id\":\"a\\\"b\\u0001\",\"pid\":4242,"
      "\"action\":\"remove\"},{\"id\":\"c\xEF\xBF\xBD\",\"pid\":null,\"action\":\"keep\"}]}");

  // Markers that a real stop would delete are still there, and so is the nested perch that was
  // planned for removal.
  for (const char* still : {"clear/ready", "remove/ready", "keep/ready", "keep/nested/keep-w1"}) {
    EXPECT_TRUE(fs::exists(v / still)) << still;
  }
  EXPECT_FALSE(fs::exists(v / "ghost"));
}

// ---- agents a coding-agent host serves ----

// A record as a host's MCP server ("mcp") or session-start hook ("hook") writes it.
std::string served_record(std::string_view id, std::string_view mode, std::string_view pid_json) {
  std::string record = info_json(id, "listener", pid_json);
  // 15 is the length of `"mode":"listen"` with its quotes. If info_json stopped writing that text,
  // find would return npos and replace would throw, so the helper cannot quietly return an
  // ordinary listener's record.
  record.replace(record.find("\"mode\":\"listen\""), 15, "\"mode\":\"" + std::string(mode) + "\"");
  return record;
}

// Ending the host's process would end the user's whole session, so a plain stop takes away only
// what makes the agent reachable: the ready marker and the registered address. The record, the
// message marker and the session line stay for its return. Force treats it as an ordinary
// listener.
TEST(StopServedTest, AnAgentAHostServesIsOnlyTakenOfflineUnlessForced) {
  for (const char* mode : {"mcp", "hook"}) {
    SCOPED_TRACE(mode);
    TempHome home;
    auto host = test::start_sleeper();
    const auto perch = home.vynery() / "alpha";
    make_perch(perch, served_record("alpha", mode, pid_of(host)), true);
    write_file(perch / ".has-messages", "");
    // An address is registered so that its removal can be seen below.
    ASSERT_TRUE(register_listener("alpha", "127.0.0.1:9", host.pid(), "2026-01-01T00:00:00Z",
                                  home.vynery()));
    write_file(home.vynery() / ".session-cache", "s\talpha\n");

    auto offline = stop_agents(home.layout(), "alpha", false, false);
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->offline, std::vector<std::string>{"alpha"});
    EXPECT_TRUE(offline->outcome.stopped.empty());
    EXPECT_TRUE(platform::pid_alive(host.pid()));
    EXPECT_FALSE(fs::exists(perch / "ready"));
    EXPECT_FALSE(lookup_address("alpha", home.vynery()));
    EXPECT_TRUE(fs::exists(perch / "info.json"));
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));
    EXPECT_EQ(session_cache(home), "s\talpha\n") << "the session goes on as alpha";

    // The same perch again, already offline. Force works from the pid in the record, which the
    // first stop left in place.
    auto forced = stop_agents(home.layout(), "alpha", false, true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->outcome.stopped, std::vector<std::string>{"alpha"});
    EXPECT_TRUE(forced->offline.empty());
    EXPECT_TRUE(was_killed(host));
    // The cache file remains but is empty, since its only line belonged to alpha.
    EXPECT_EQ(session_cache(home), "");
  }
}

TEST(StopServedTest, AllModeTakesServedAgentsOfflineAndStopsTheRest) {
  TempHome home;
  const auto v = home.vynery();
  auto server = test::start_sleeper();
  auto listener = test::start_sleeper();
  make_perch(v / "alpha", served_record("alpha", "mcp", pid_of(server)), true);
  make_perch(v / "beta", info_json("beta", "listener", pid_of(listener)), true);
  // A host that has ended serves nothing: its agent is stopped as any other.
  make_perch(v / "gamma", served_record("gamma", "hook", std::to_string(test::dead_pid())), true);
  write_file(v / ".session-cache", "s1\talpha\ns2\tbeta\ns3\tgamma\n");

  auto result = stop_agents(home.layout(), std::nullopt, true, false, NO_PAUSE);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->offline, std::vector<std::string>{"alpha"});
  auto stopped = result->outcome.stopped;
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"beta", "gamma"}));
  EXPECT_TRUE(was_killed(listener));
  EXPECT_TRUE(was_spared(server));
  for (const char* id : {"alpha", "beta", "gamma"}) {
    EXPECT_FALSE(fs::exists(v / id / "ready")) << id;
  }
  // With a served agent left, the cache is not deleted as a whole: alpha's line stays, and those
  // of the two stopped agents go.
  EXPECT_EQ(session_cache(home), "s1\talpha\n");

  // The plan says the same, and --force's plan terminates the server too.
  auto server_again = test::start_sleeper();
  // was_spared has killed the first server, and a dead one would make alpha an ordinary agent, so
  // the record is written again with a live pid.
  make_perch(v / "alpha", served_record("alpha", "mcp", pid_of(server_again)), true);
  // The last argument asks for the plan that spares served agents. Its entry carries no pid,
  // because no process would be terminated.
  auto spared = stop_plan(home.layout(), "alpha", false, true);
  ASSERT_TRUE(spared);
  EXPECT_EQ(spared->perches.at(0).action, StopPlanEntry::Action::Offline);
  EXPECT_FALSE(spared->perches.at(0).pid);
  // Without that argument the plan is the one for --force, and it names the server's pid.
  auto plain = stop_plan(home.layout(), "alpha", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->perches.at(0).pid, server_again.pid());
}

#ifdef VYN_CLI

// One JSON-RPC request on a line of its own. `params` is inserted as it stands, so it has to be
// valid JSON without line breaks.
std::string rpc(int id, std::string_view method, std::string_view params) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" +
         std::string(method) + "\",\"params\":" + std::string(params) + "}\n";
}

std::string whoami_call(int id) { return rpc(id, "tools/call", R"({"name":"whoami"})"); }

// Follows one server process through two plain stops and a forced one. After each plain stop the
// next tool call must bring the agent back, which proves that the process and its connection
// survived.
TEST(StopServedTest, AStoppedMcpServerStaysUpAndItsNextCallBringsItOnline) {
  TempHome home{test::set_dwy_home};
  test::ScopedEnv no_agent{"VYN", std::nullopt};
  const auto perch = home.vynery() / "web";
  // Both signs are needed: stop takes away the marker and the address, and either one alone would
  // be a half-finished return.
  const auto online = [&] {
    return fs::exists(perch / "ready") && lookup_address("web", home.vynery()).has_value();
  };
  test::RunningCli mcp({"mcp", "--id", "web"}, test::RunningCli::OpenInput{});
  // The handshake and the first call are written in one go. The notification has no id and so gets
  // no answer; the requests use ids 1 and 2.
  ASSERT_TRUE(mcp.write_input(
      rpc(1, "initialize",
          R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})") +
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n" + whoami_call(2)));
  ASSERT_TRUE(test::eventually(online));
  // This mode in the record is what makes stop treat the agent as one that a host serves.
  EXPECT_EQ(load_info_json(perch)->mode, "mcp");

  CliResult stopped = test::vyn_cli({"stop", "web"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("took web offline"), std::string::npos) << stopped.out;
  EXPECT_FALSE(fs::exists(perch / "ready"));
  EXPECT_FALSE(lookup_address("web", home.vynery()));
  ASSERT_TRUE(mcp.write_input(whoami_call(3)));
  EXPECT_TRUE(test::eventually(online)) << "the next tool call claims the agent again";

  CliResult all = test::vyn_cli({"--json", "stop", "--all"});
  // `stopped` is empty because nothing was terminated; the agent appears under `offline` instead.
  EXPECT_EQ(all.out, "{\"stopped\":[],\"mode\":\"all\",\"offline\":[\"web\"]}\n") << all.err;
  ASSERT_TRUE(mcp.write_input(whoami_call(4)));
  EXPECT_TRUE(test::eventually(online));

  CliResult forced = test::vyn_cli({"stop", "--force", "web"});
  EXPECT_EQ(forced.out, "stopped web (single)\n") << forced.err;
  // Writing fails once the process that reads the pipe has gone, so blank lines, which carry no
  // request, are sent until that happens.
  const bool ended = test::eventually([&] { return !mcp.write_input("\n"); });
  EXPECT_TRUE(ended) << "--force ends the server";
  // If the server did survive, the end of its input lets it finish, so that wait() does not hang
  // the test after the failure is recorded.
  if (!ended) mcp.close_input();
  CliResult served = mcp.wait();
  // Every call before --force was answered, each as a live agent.
  int answered = 0;
  for (const auto& line : test::lines_of(served.out)) {
    // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
    // object and is skipped below.
    auto message = nlohmann::json::parse(line, nullptr, false);
    // Leaves out notifications, which have no id, and the answer to initialize, which has id 1.
    if (!message.is_object() || !message.contains("id") || message["id"] == 1) continue;
    ++answered;
    EXPECT_FALSE(message["result"].value("isError", false)) << line;
    EXPECT_EQ(message["result"]["structuredContent"]["is_live"], true) << line;
  }
  // The whoami calls with ids 2, 3 and 4: one before the first stop and one after each plain stop.
  EXPECT_EQ(answered, 3) << served.out;
}

#endif  // VYN_CLI

}  // namespace
}  // namespace vyn
