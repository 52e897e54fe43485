// Concurrency stress: several processes sending to one spool at once, with list, doctor and
// registry pruning running beside them. Every worker is this test binary started again with
// a role in VYN_STRESS_ROLE; its hidden test below plays that role.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/db.h"
#include "common/path_probe.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/vynery.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "support/build_paths.h"
#include "support/home.h"
#include "vyn/doctor/doctor.h"
#include "vyn/list.h"
#include "vyn/send.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;

constexpr int SENDERS = 8;
constexpr int SENDS_EACH = 250;
constexpr const char* TARGET = "stress-target";
// Each test's workers must be done by then; they normally take a few seconds.
constexpr std::chrono::seconds TIME_LIMIT{240};

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string env_or(const char* name, const std::string& fallback) {
  return platform::get_env(name).value_or(fallback);
}

// The roles a worker process can play, in the home its environment names.
void play_role(const std::string& role) {
  const Home home = Home::locate();
  const fs::path vynery = ensure_vynery(home);
  const auto stop_requested = [&] { return path_exists(home.root / "stop-stress"); };
  if (role == "send") {
    std::string sender = env_or("VYN_STRESS_SENDER", "sender");
    for (int i = 0; i < SENDS_EACH; ++i) {
      auto outcome = send_result(home, TARGET, sender, sender + "#" + std::to_string(i));
      ASSERT_TRUE(outcome.has_value()) << sender << "#" << i << ": " << outcome.error().message;
      ASSERT_EQ(outcome->status, SendStatus::Queued);
    }
  } else if (role == "list") {
    while (!stop_requested()) (void)list_result(home, false, false, true);
  } else if (role == "doctor") {
    while (!stop_requested()) ASSERT_FALSE(doctor_result(home, false).checks.empty());
  } else if (role == "prune") {
    // Rows of dead listeners keep arriving, so the registry is written while sends read it.
    std::uint32_t dead = test::dead_pid();
    for (int round = 0; !stop_requested(); ++round) {
      for (int i = 0; i < 5; ++i) {
        std::string id = "gone-" + std::to_string(round) + "-" + std::to_string(i);
        test::add_registry_row(vynery, id, "127.0.0.1:9", std::int64_t{dead});
      }
      ASSERT_TRUE(prune_dead(vynery).has_value());
    }
  } else {
    FAIL() << "unknown role " << role;
  }
}

TEST(StressWorker, DISABLED_PlayRole) { play_role(env_or("VYN_STRESS_ROLE", "")); }

class Worker {
 public:
  Worker(const std::string& role, const std::string& sender = "") {
    test::ScopedEnv role_env("VYN_STRESS_ROLE", role);
    test::ScopedEnv sender_env("VYN_STRESS_SENDER", sender);
    auto child = platform::Child::start(
        platform::Command::program(
            VYN_TESTS_BINARY,
            {"--gtest_filter=StressWorker.DISABLED_PlayRole", "--gtest_also_run_disabled_tests"}),
        {.error_stream = platform::ErrorStream::Capture});
    if (!child) throw std::runtime_error("cannot start a stress worker");
    child_.emplace(std::move(*child));
  }

  // Waits for the worker until `deadline`; returns its exit code and prints its output on
  // failure. A worker still running at the deadline is killed and counts as failed.
  int finish(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto output = child_->wait({.limit = left});
    child_->release();
    if (!output) return -1;
    if (output->timed_out) {
      std::fprintf(stderr, "a stress worker was still running at the deadline\n");
      return -1;
    }
    if (output->exit_code != 0)
      std::fprintf(stderr, "%s%s", output->out.c_str(), output->err.c_str());
    return output->exit_code;
  }

 private:
  std::optional<platform::Child> child_;
};

std::map<std::string, int> spooled_bodies(const fs::path& perch) {
  std::map<std::string, int> bodies;
  sqlite3* db = nullptr;
  sqlite3_open_v2((perch / "spool.db").string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT body FROM messages", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++bodies[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))];
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return bodies;
}

std::string integrity_of(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  std::string result = sqlite3_step(stmt) == SQLITE_ROW
                           ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                           : "no answer";
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

void expect_every_message_once(const fs::path& perch) {
  auto bodies = spooled_bodies(perch);
  std::size_t total = 0;
  for (const auto& [body, count] : bodies) {
    EXPECT_EQ(count, 1) << body;
    total += static_cast<std::size_t>(count);
  }
  EXPECT_EQ(total, static_cast<std::size_t>(SENDERS * SENDS_EACH));
  for (int s = 0; s < SENDERS; ++s) {
    for (int i = 0; i < SENDS_EACH; ++i) {
      std::string body = "sender-" + std::to_string(s) + "#" + std::to_string(i);
      EXPECT_TRUE(bodies.contains(body)) << "lost " << body;
    }
  }
}

std::vector<Worker> start_senders() {
  std::vector<Worker> senders;
  for (int s = 0; s < SENDERS; ++s) senders.emplace_back("send", "sender-" + std::to_string(s));
  return senders;
}

// The two longest tests stand next to each other: GoogleTest deals tests out to its shards in
// turn, so they run in different shards.
TEST(Stress, ParallelSendersLoseNothing) {
  test::TempHome home{test::set_dwy_home};  // the workers find it there
  fs::path perch = home.vynery() / TARGET;
  fs::create_directories(perch);

  auto deadline = Clock::now() + TIME_LIMIT;
  auto senders = start_senders();
  for (auto& sender : senders) EXPECT_EQ(sender.finish(deadline), 0);

  expect_every_message_once(perch);
  EXPECT_EQ(integrity_of(perch / "spool.db"), "ok");
}

TEST(Stress, SendersBesideListDoctorAndPruning) {
  test::TempHome home{test::set_dwy_home};  // the workers find it there
  fs::path vynery = home.vynery();
  fs::path perch = vynery / TARGET;
  fs::create_directories(perch);
  // One ended process stands for all the dead owners: finding one takes half a second under Wine.
  const std::uint32_t dead = test::dead_pid();
  for (int i = 0; i < 20; ++i) {
    std::string id = "other-" + std::to_string(i);
    test::make_perch(vynery / id, test::info_json(id, "listener", std::to_string(dead)),
                     i % 2 == 0);
    test::add_registry_row(vynery, id, "127.0.0.1:9", std::int64_t{dead});
  }

  auto deadline = Clock::now() + TIME_LIMIT;
  std::vector<Worker> loopers;
  loopers.emplace_back("list");
  loopers.emplace_back("doctor");
  loopers.emplace_back("prune");
  auto senders = start_senders();
  for (auto& sender : senders) EXPECT_EQ(sender.finish(deadline), 0);
  test::write_file(home.home() / "stop-stress", "");
  for (auto& looper : loopers) EXPECT_EQ(looper.finish(deadline), 0);

  expect_every_message_once(perch);
  EXPECT_EQ(integrity_of(perch / "spool.db"), "ok");
  EXPECT_EQ(integrity_of(vynery / ".registry"), "ok");
}

// The cause of a message once lost under load: while other writers pass the spool's lock
// from one to the next, a waiting append can miss it for longer than the busy timeout, and
// its failure went unnoticed. Here one writer holds the lock almost without a break, yet
// commits every few hundred milliseconds, for longer than the busy timeout; the append must
// wait it out and succeed.
TEST(Stress, AppendOutwaitsWritersThatKeepCommitting) {
  test::TempHome home;
  fs::path perch = home.vynery() / TARGET;
  auto writer_db = open_spool(perch);
  ASSERT_TRUE(writer_db);
  ASSERT_TRUE(writer_db->execute("BEGIN IMMEDIATE"));
  std::thread writer([&] {
    auto until = Clock::now() + Connection::BUSY_TIMEOUT + 2s;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(250ms);
      ASSERT_TRUE(
          writer_db->execute("INSERT INTO messages (from_id, body, created_at) "
                             "VALUES ('writer', 'busy', 0)"));
      ASSERT_TRUE(writer_db->execute("COMMIT"));
      ASSERT_TRUE(writer_db->execute("BEGIN IMMEDIATE"));  // at once, before the waiter can
    }
    ASSERT_TRUE(writer_db->execute("COMMIT"));
  });

  auto outcome = send_result(home.layout(), TARGET, "sender", "waited for");
  writer.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(spooled_bodies(perch).count("waited for"), 1u);
}

}  // namespace
}  // namespace vyn
