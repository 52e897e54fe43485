// The stores as they grow, each timed as whole `vyn` processes beside its floor in the same
// run, the cases in rotating order every round so that the machine's load weighs on all
// alike:
//
//   recv-scale ROUNDS VYN N...       `vyn recv p --max 1` over a spool of N pending messages,
//                                    for each N; the ratio of the largest to the smallest
//   history-grep ROUNDS VYN GREP N   `vyn history h --grep WORD` over an archive of N
//                                    messages, for a rare word and for a common word with
//                                    `--limit 20`, beside `GREP -c WORD` over a flat file of
//                                    the same bodies
//
// Each round starts every command BATCH times in a row; figures are medians per process in
// milliseconds.
#include "store_bench.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/history.h"
#include "common/spool.h"
#include "platform/env.h"
#include "platform/process.h"
#include "quiet_process.h"

namespace vyn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int BATCH = 10;

fs::path fresh_root(const std::string& name) {
  fs::path root = fs::temp_directory_path() /
                  ("vyn-bench-" + name + "-" + std::to_string(platform::current_pid()));
  fs::remove_all(root);
  fs::create_directories(root / "vynery");
  return root;
}

// Runs `args` (run_quietly) with DWY_HOME set to `home`.
void run_in(const fs::path& home, const std::vector<std::string>& args) {
  platform::set_env("DWY_HOME", home.string());
  run_quietly(args);
}

struct Case {
  fs::path home;
  std::vector<std::string> args;
  std::vector<double> ms;  // per process, one figure a batch
};

// Runs every case BATCH times a round for `rounds` rounds, rotating which goes first.
void time_cases(int rounds, std::vector<Case>& cases) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      Case& next = cases[(k + round) % cases.size()];
      const auto start = Clock::now();
      for (int i = 0; i < BATCH; ++i) run_in(next.home, next.args);
      next.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                        BATCH);
    }
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void check(const Result<void>& done, const char* what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().message);
}

// A spool of `pending` messages waiting, written in one transaction.
void fill_spool(const fs::path& perch, int pending, std::int64_t created_at) {
  auto db = open_spool(perch);
  if (!db) throw std::runtime_error("cannot open a spool: " + db.error().message);
  check(db->write_transaction([&] {
    return db->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO messages (from_id, body, created_at) "
        "SELECT 'bench', 'message ' || i, ?2 FROM n",
        std::int64_t{pending}, created_at);
  }),
        "cannot fill a spool");
}

// Bodies of eight to fifteen words from a vocabulary of made-up words; "deploy" is in about
// a third of them, "zanzibar" in four.
std::vector<std::string> bodies(int count) {
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "se", "pi", "du"};
  std::vector<std::string> words;
  for (const char* a : syllables) {
    for (const char* b : syllables) {
      for (const char* c : {"n", "r", "s", "l"}) words.push_back(std::string(a) + b + c);
    }
  }
  std::mt19937 random(7);
  std::vector<std::string> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string body;
    const int length = 8 + static_cast<int>(random() % 8);
    for (int w = 0; w < length; ++w) {
      if (!body.empty()) body += ' ';
      body += words[random() % words.size()];
    }
    if (random() % 3 == 0) body += " deploy";
    if (i % (count / 4) == count / 8) body += " zanzibar";
    out.push_back(std::move(body));
  }
  return out;
}

}  // namespace

int recv_scale(int rounds, const std::string& vyn, const std::vector<int>& pending) {
  std::vector<Case> cases;
  for (int n : pending) {
    const fs::path home = fresh_root("recv-scale-" + std::to_string(n));
    fill_spool(home / "vynery" / "p", n, *now_secs());
    cases.push_back({home, {vyn, "recv", "p", "--max", "1"}, {}});
  }
  time_cases(rounds, cases);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::printf("bench=recv-scale pending=%d ms=%.3f\n", pending[k], median(cases[k].ms));
  }
  std::printf("bench=recv-scale-ratio smallest=%d largest=%d ratio=%.3f\n", pending.front(),
              pending.back(), median(cases.back().ms) / median(cases.front().ms));
  for (const auto& one : cases) fs::remove_all(one.home);
  return 0;
}

int history_grep(int rounds, const std::string& vyn, const std::string& grep, int archived) {
  const fs::path home = fresh_root("history-grep");
  const fs::path perch = home / "vynery" / "h";
  const std::vector<std::string> texts = bodies(archived);
  const auto start = Clock::now();
  {
    auto db = open_spool(perch);
    if (!db) throw std::runtime_error("cannot open a spool: " + db.error().message);
    auto statement = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('bench', ?1, ?2, 1)");
    if (!statement) throw std::runtime_error(statement.error().message);
    const std::int64_t day_ago = *now_secs() - 24 * 60 * 60;
    check(db->write_transaction([&]() -> Result<void> {
      for (const auto& text : texts) {
        statement->reset();
        if (auto bound = statement->bind_all(text, day_ago); !bound) return bound;
        if (auto done = statement->run(); !done) return done;
      }
      return {};
    }),
          "cannot fill a spool");
  }
  auto moved = archive_delivered(perch, *now_secs(), DEFAULT_RETENTION);
  if (!moved || *moved != archived) throw std::runtime_error("the archive did not take them all");
  const double build_s = std::chrono::duration<double>(Clock::now() - start).count();
  const fs::path flat = home / "flat.txt";
  {
    std::ofstream out(flat);
    for (const auto& text : texts) out << text << '\n';
  }

  struct Word {
    const char* label;
    const char* word;
    std::vector<std::string> limit;
  };
  const Word words[] = {{"rare", "zanzibar", {}}, {"common", "deploy", {"--limit", "20"}}};
  for (const auto& word : words) {
    std::vector<std::string> history{vyn, "history", "h", "--grep", word.word};
    history.insert(history.end(), word.limit.begin(), word.limit.end());
    std::vector<Case> cases{{home, history, {}},
                            {home, {grep, "-c", word.word, flat.string()}, {}}};
    time_cases(rounds, cases);
    const double ours = median(cases[0].ms);
    const double floor = median(cases[1].ms);
    std::printf(
        "bench=history-grep word=%s text=%s archived=%d limit=%s vyn_ms=%.3f grep_ms=%.3f "
        "ratio=%.3f build_s=%.1f\n",
        word.label, word.word, archived, word.limit.empty() ? "none" : word.limit[1].c_str(), ours,
        floor, ours / floor, build_s);
  }
  fs::remove_all(home);
  return 0;
}

}  // namespace vyn::bench
