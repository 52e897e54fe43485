// What the agent side leaves in the home can be anything: a FIFO, a huge file, a link to a
// device or to a file outside the home. Every operation still finishes, treats such a file
// as unreadable, and writes nothing through a link.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "common/db.h"
#include "common/perch_path.h"
#include "common/record_file.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/child_process.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "support/build_paths.h"
#include "support/home.h"
#include "vyn/list.h"
#include "vyn/stop.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct CliRun {
  json out;  // the --json outcome; null when the tool hung or printed no JSON
  int code = -1;
  std::string err;
};

// Runs the vyn tool (it inherits DWY_HOME). A run that has not ended after a minute is
// taken to hang on a file: the test fails and the child is killed.
CliRun run_vyn(std::vector<std::string> args) {
  args.push_back("--json");
  auto child = platform::Child::start(platform::Command::program(VYN_CLI, args),
                                      {.error_stream = platform::ErrorStream::Capture});
  EXPECT_TRUE(child.has_value());
  if (!child) return {};

  auto output = child->wait({.limit = std::chrono::minutes(1)});
  child->release();
  if (output && output->timed_out) {
    ADD_FAILURE() << "vyn " << args[0] << " hung";
    return {};
  }
  EXPECT_TRUE(output.has_value());
  if (!output) return {};
  return {json::parse(output->out, nullptr, false), output->exit_code, output->err};
}

json doctor_row(const json& outcome, std::string_view name) {
  for (const auto& row : outcome["checks"]) {
    if (row["name"] == name) return row;
  }
  return nullptr;
}

enum class Planted { Fifo, Oversized, DevZero };

// Puts the hostile form of a file at `path`. Oversized: the readable text followed by
// enough white space to pass the cap, so only the cap can make it unreadable.
void plant(const fs::path& path, Planted kind, std::string_view readable) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Planted::Fifo: ASSERT_FALSE(platform::make_fifo(path)); break;
    case Planted::Oversized:
      test::write_file(path, std::string(readable) + std::string(MAX_RECORD_BYTES, ' '));
      break;
    case Planted::DevZero: fs::create_symlink("/dev/zero", path); break;
  }
}

// One file, one operation that reads it, and what that operation must show.
struct Case {
  std::string label;
  std::function<fs::path(const fs::path& home)> file;
  // The file's text if it were a plain small file, given an ended process to name.
  std::function<std::string(std::uint32_t dead_pid)> readable;
  std::vector<std::string> args;
  std::function<void(const CliRun&, const fs::path& home, Planted)> check;
};

fs::path perch(const fs::path& home) { return home / "vynery" / "alpha"; }

// A perch with `ready` whose record names a dead process: read, it would be offline.
std::string dead_record(std::uint32_t dead_pid) {
  return test::info_json("alpha", "listener", std::to_string(dead_pid));
}

std::vector<Case> info_json_cases() {
  auto info = [](const fs::path& home) { return perch(home) / "info.json"; };
  return {
      {"info.json / send",
       info,
       dead_record,
       {"send", "alpha", "hi"},
       [](const CliRun& run, const fs::path&, Planted) {
         // With no readable pid, `ready` alone makes the target live.
         EXPECT_EQ(run.out, json::parse(R"({"target":"alpha","status":"sent","queued":false})"));
       }},
      {"info.json / list",
       info,
       dead_record,
       {"list"},
       [](const CliRun& run, const fs::path&, Planted) {
         EXPECT_EQ(run.out, json::parse(R"({"online":[{"id":"alpha","pending":0,"state":"unknown",
                                            "online":true,"is_live":false}],"offline":[]})"));
       }},
      {"info.json / stop",
       info,
       dead_record,
       {"stop", "alpha"},
       [](const CliRun& run, const fs::path& home, Planted) {
         EXPECT_EQ(run.out, json::parse(R"({"stopped":["alpha"],"mode":"single"})"));
         EXPECT_FALSE(fs::exists(fs::symlink_status(perch(home))));  // unreadable: removed
       }},
      {"info.json / doctor",
       info,
       dead_record,
       {"doctor"},
       [](const CliRun& run, const fs::path&, Planted) {
         // Unreadable, the perch is left out of the scan (no OFFLINE row) and its `ready`
         // has no live owner behind it (stale).
         std::vector<std::string> details;
         for (const auto& row : run.out["checks"]) {
           if (row["name"] == "perch:alpha") details.push_back(row["detail"]);
         }
         EXPECT_EQ(details, std::vector<std::string>{"stale (pid + parent_pid dead)"});
       }},
  };
}

std::vector<Case> other_file_cases() {
  return {
      {"poison / stop",
       [](const fs::path& home) { return perch(home) / "poison"; },
       [](std::uint32_t) { return std::string(); },
       {"stop", "alpha"},
       [](const CliRun& run, const fs::path& home, Planted) {
         EXPECT_EQ(run.out, json::parse(R"({"stopped":["alpha"],"mode":"single"})"));
         EXPECT_TRUE(fs::exists(perch(home) / "info.json"));
         EXPECT_FALSE(fs::exists(fs::symlink_status(perch(home) / "poison")));
       }},
      {".session-cache / stop",
       [](const fs::path& home) { return home / "vynery" / ".session-cache"; },
       [](std::uint32_t) { return std::string("s-1\talpha\n"); },
       {"stop", "alpha"},
       [](const CliRun& run, const fs::path& home, Planted kind) {
         EXPECT_EQ(run.out, json::parse(R"({"stopped":["alpha"],"mode":"single"})"));
         const auto cache = home / "vynery" / ".session-cache";
         if (kind == Planted::Fifo) {
           EXPECT_TRUE(fs::is_fifo(fs::symlink_status(cache)));
         } else {  // unreadable, so alpha's line was not dropped
           EXPECT_TRUE(contents_of(cache).starts_with("s-1\talpha\n"));
           EXPECT_EQ(fs::file_size(cache), 10 + MAX_RECORD_BYTES);
         }
       }},
      {"wrapper pid file / doctor",
       [](const fs::path& home) { return home / "status" / ".vethra-wrapper-alpha.pid"; },
       [](std::uint32_t dead_pid) { return std::to_string(dead_pid); },
       {"doctor"},
       [](const CliRun& run, const fs::path&, Planted) {
         EXPECT_EQ(doctor_row(run.out, "pid:.vethra-wrapper-alpha.pid"), nullptr);
         EXPECT_EQ(doctor_row(run.out, "pid files")["detail"], "0 wrapper pid files, all alive");
       }},
      {"settings.json / doctor",
       [](const fs::path& home) { return home / "settings.json"; },
       [](std::uint32_t) { return std::string(R"({"sync":{"state":"declined"}})"); },
       {"doctor"},
       [](const CliRun& run, const fs::path&, Planted) {
         auto row = doctor_row(run.out, "sync");
         ASSERT_TRUE(row.is_object()) << run.out;
         EXPECT_TRUE(row["detail"].get<std::string>().starts_with("not configured")) << row;
       }},
  };
}

void run_cases(const std::vector<Case>& cases, Planted kind) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Found afresh for each case, just before the record names it: a stop acts on the pid of a
    // live process older than its record, so the pid must not have had time to be reused.
    const std::uint32_t dead_pid = test::dead_pid();
    test::TempHome home;
    test::ScopedEnv env("DWY_HOME", home.home().string());  // the tool finds the home there
    test::make_perch(perch(home.home()), dead_record(dead_pid), /*ready=*/true);
    plant(c.file(home.home()), kind, c.readable(dead_pid));
    auto run = run_vyn(c.args);
    if (run.out.is_discarded() || run.out.is_null()) {
      ADD_FAILURE() << "no outcome";
      continue;
    }
    c.check(run, home.home(), kind);
  }
}

std::vector<Case> all_cases() {
  auto cases = info_json_cases();
  auto others = other_file_cases();
  cases.insert(cases.end(), others.begin(), others.end());
  return cases;
}

TEST(HostileAgentFiles, AFileOverTheCapIsUnreadable) { run_cases(all_cases(), Planted::Oversized); }

TEST(HostileAgentFiles, AFifoIsUnreadableAndNothingWaitsOnIt) {
  if (platform::is_windows()) GTEST_SKIP() << "the Windows file system has no FIFOs";
  run_cases(all_cases(), Planted::Fifo);
}

TEST(HostileAgentFiles, AnInfoJsonLinkedToDevZeroIsUnreadable) {
  if (platform::is_windows()) GTEST_SKIP() << "no /dev/zero, and symlinks need privileges";
  run_cases(info_json_cases(), Planted::DevZero);
}

// ---- FIFOs where the stores are ----
//
// SQLite opens a database, its WAL and the WAL's index with a plain open(2), which waits
// forever for the other end of a FIFO. Each store's file as a FIFO in a perch: every command
// ends, a spool it cannot open counts as holding nothing, and only a perch the repairs would
// remove anyway takes the FIFO with it.

// What `list` shows for alpha: its pending count; nothing when alpha is not listed.
std::optional<std::uint64_t> listed_pending(const json& outcome) {
  if (!outcome.is_object()) return std::nullopt;
  for (const char* side : {"online", "offline"}) {
    for (const auto& row : outcome.value(side, json::array())) {
      if (row["id"] == "alpha") return row["pending"].get<std::uint64_t>();
    }
  }
  return std::nullopt;
}

// list_result in this process, on a thread of its own: a call that hangs fails the whole run
// at once rather than holding up CI until its limit.
ListOutcome list_result_or_die(const Home& home) {
  auto outcome = std::make_shared<std::promise<ListOutcome>>();
  auto done = outcome->get_future();
  std::thread([home, outcome] {
    outcome->set_value(list_result(home, false, false, false));
  }).detach();
  if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "list_result hung on a FIFO\n");
    std::abort();
  }
  return done.get();
}

TEST(StoreFifos, NothingWaitsOnThemAndASpoolThatIsOneReadsAsUnreadable) {
  if (platform::is_windows()) GTEST_SKIP() << "the Windows file system has no FIFOs";
  for (const char* name : {"spool.db", "spool.db-wal", "history.db", "info.json"}) {
    SCOPED_TRACE(name);
    const std::string file = name;
    const bool spool_file = file.starts_with("spool.db");
    test::TempHome home;
    test::ScopedEnv env("DWY_HOME", home.home().string());
    test::make_perch(perch(home.home()), dead_record(test::dead_pid()), /*ready=*/true);
    const fs::path fifo = perch(home.home()) / name;
    plant(fifo, Planted::Fifo, "");

    EXPECT_EQ(listed_pending(run_vyn({"list"}).out), 0u);
    auto listed = list_result_or_die(home.layout());
    ASSERT_EQ(listed.online.size() + listed.offline.size(), 1u);
    EXPECT_EQ((listed.online.empty() ? listed.offline : listed.online)[0].pending, 0u);

    for (std::vector<std::string> doctor :
         {std::vector<std::string>{"doctor"}, std::vector<std::string>{"doctor", "--fix"}}) {
      auto run = run_vyn(doctor);
      if (spool_file) {
        auto row = doctor_row(run.out, "spool:alpha");
        EXPECT_EQ(row["status"], "warn") << run.out;
        EXPECT_EQ(row["detail"], "cannot read spool: " + file + " is not a regular file");
      } else {
        EXPECT_EQ(doctor_row(run.out, "spool capacity")["status"], "pass") << run.out;
      }
      // The perch is kept (its record names its agent), and so is what lies in it.
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    }

    auto sent = run_vyn({"send", "alpha", "hi"});
    if (spool_file) {
      EXPECT_EQ(sent.code, 2);
      EXPECT_EQ(sent.err,
                "vyn: could not queue the message for alpha: " + file + " is not a regular file\n");
    } else if (file == "history.db") {
      EXPECT_EQ(sent.out, json::parse(R"({"target":"alpha","status":"queued","queued":true})"));
    }
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  }
}

// ---- writes through links ----

class LinkedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::is_windows()) GTEST_SKIP() << "symlinks need privileges on Windows";
    test::make_perch(perch(home_.home()), dead_record(test::dead_pid()), /*ready=*/false);
    test::write_file(outside_.path() / "file", "keep");
  }

  void link_to_outside(const fs::path& at, const std::string& outside_name = "file") {
    fs::create_symlink(outside_.path() / outside_name, at);
  }

  test::TempHome home_;
  test::TempDir outside_;
};

TEST_F(LinkedFiles, MarkersAndTheSessionCacheAreNotWrittenThroughALink) {
  const auto alpha = perch(home_.home());
  link_to_outside(alpha / ".has-messages");
  ASSERT_TRUE(enqueue_at(alpha, "bob", "hi").has_value()) << "a marker is not worth the message";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(alpha / ".has-messages")));

  test::write_file(outside_.path() / "cache", "s-1\talpha\n");
  link_to_outside(alpha / "poison");
  link_to_outside(home_.vynery() / ".session-cache", "cache");
  ASSERT_TRUE(stop_result(home_.layout(), "alpha", false).has_value());

  EXPECT_EQ(contents_of(outside_.path() / "file"), "keep");
  EXPECT_EQ(contents_of(outside_.path() / "cache"), "s-1\talpha\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(alpha / "poison")));  // the link itself is cleared
}

// Another SQLite database outside the home, in rollback-journal mode with a table of its own.
fs::path make_outside_database(const fs::path& dir) {
  const auto file = dir / "other.db";
  auto db = Connection::open(file);
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->execute("CREATE TABLE notes (text TEXT)").has_value());
  return file;
}

std::vector<std::string> outside_state(const fs::path& file) {
  auto db = Connection::open(file);
  if (!db) return {"cannot open"};
  std::vector<std::string> state;
  for (const char* sql : {"PRAGMA journal_mode", "SELECT group_concat(name) FROM sqlite_master"}) {
    auto query = db->prepare(sql);
    if (!query || !query->step().value_or(false)) return {"cannot query"};
    state.push_back(query->column_text(0).value_or("?"));
  }
  return state;
}

TEST_F(LinkedFiles, ASpoolOrRegistryLinkedToAnotherDatabaseIsNotOpened) {
  const auto other = make_outside_database(outside_.path());
  const std::vector<std::string> before{"delete", "notes"};
  ASSERT_EQ(outside_state(other), before);

  fs::create_symlink(other, perch(home_.home()) / "spool.db");
  auto appended = enqueue_at(perch(home_.home()), "bob", "hi");
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().store_code, SQLITE_CANTOPEN_SYMLINK);
  EXPECT_FALSE(pending_count_at(perch(home_.home())).has_value());
  EXPECT_FALSE(fs::exists(perch(home_.home()) / ".has-messages"));

  fs::create_symlink(other, home_.vynery() / ".registry");
  EXPECT_FALSE(remove_agent("alpha", home_.vynery()).has_value());
  EXPECT_FALSE(lookup_address("alpha", home_.vynery()));

  EXPECT_EQ(outside_state(other), before);
}

TEST_F(LinkedFiles, AHomeReachedThroughALinkedDirectoryStillWorks) {
  fs::create_directory_symlink(home_.home(), outside_.path() / "home-link");
  const Home linked = Home::at(outside_.path() / "home-link");
  ASSERT_TRUE(enqueue_at(*flat_perch_dir(linked, "alpha"), "bob", "hi").has_value());
  EXPECT_EQ(pending_count_at(*flat_perch_dir(linked, "alpha")), 1);
  EXPECT_TRUE(remove_agent("alpha", outside_.path() / "home-link" / "vynery").has_value());
}

}  // namespace
}  // namespace vyn
