// Broadcast and the cost of a message's records, as whole `vyn` processes:
//
//   broadcast ROUNDS VYN N...     `vyn send --all BODY --from s` to N offline agents (one
//                                 process), beside N `vyn send AGENT BODY --from s` processes
//                                 (what a user would run instead), beside N bare spool inserts
//                                 in this process (the floor: one committed, synced insert per
//                                 copy); and broadcast_result in this process on one thread and
//                                 on BROADCAST_THREADS, to decide whether the copies go out in
//                                 parallel
//   message-cost ROUNDS VYN OLD   a spooled `send p BODY --from a` and a `recv p --max 1` with
//                                 the binary VYN and with OLD, each in a home of its own, the
//                                 four cases in rotating order every round
//
// Figures are medians in milliseconds.
#include "team_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/home.h"
#include "common/spool.h"
#include "floor.h"
#include "platform/env.h"
#include "platform/process.h"
#include "quiet_process.h"
#include "vyn/broadcast.h"

namespace vyn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int BATCH = 10;
constexpr const char* BODY = "main is broken, stop pushing";

fs::path fresh_root(const std::string& name) {
  fs::path root = fs::temp_directory_path() /
                  ("vyn-bench-" + name + "-" + std::to_string(platform::current_pid()));
  fs::remove_all(root);
  fs::create_directories(root / "vynery");
  return root;
}

// A perch of an agent that listened and is gone: its record (a pid that runs no more) and a
// spool with its tables.
void make_offline_agent(const fs::path& vynery, const std::string& id) {
  const fs::path dir = vynery / id;
  fs::create_directories(dir);
  std::ofstream(dir / "info.json")
      << "{\"vyn_id\":\"" << id
      << "\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"listen\",\"pid\":4294967294,"
         "\"session_id\":\"s\",\"state\":\"listener\"}";
  auto db = open_spool(dir);
  if (!db) throw std::runtime_error("cannot make a spool: " + db.error().message);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Way {
  const char* name;
  std::function<void()> run;
  std::vector<double> ms = {};
};

// Runs each way once a round for `rounds` rounds, rotating which goes first.
void time_ways(int rounds, std::vector<Way>& ways) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      Way& next = ways[(k + round) % ways.size()];
      const auto start = Clock::now();
      next.run();
      next.ms.push_back(ms_since(start));
    }
  }
}

void run_in(const fs::path& home, const std::vector<std::string>& args) {
  platform::set_env("DWY_HOME", home.string());
  run_quietly(args);
}

void library_broadcast(const Home& home, std::size_t threads) {
  auto sent = broadcast_result(home, "s", BODY, {.threads = threads});
  if (!sent || !all_stored(*sent)) throw std::runtime_error("a library broadcast failed");
}

}  // namespace

int broadcast(int rounds, const std::string& vyn, const std::vector<int>& agents) {
  for (int n : agents) {
    const fs::path root = fresh_root("broadcast-" + std::to_string(n));
    const fs::path vynery = root / "vynery";
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("agent-" + std::to_string(i));
    for (const auto& id : ids) make_offline_agent(vynery, id);
    make_offline_agent(vynery, "s");
    const Home home = Home::at(root);
    std::vector<Way> ways{
        {"send_all",
         [&] {
           run_in(root, {vyn, "send", "--all", BODY, "--from", "s"});
         }},
        {"single_sends",
         [&] {
           for (const auto& id : ids) run_in(root, {vyn, "send", id, BODY, "--from", "s"});
         }},
        {"floor",
         [&] {
           for (const auto& id : ids) floor_spool_send_best((vynery / id).string(), BODY);
         }},
        {"library_1", [&] { library_broadcast(home, 1); }},
        {"library_threads", [&] { library_broadcast(home, BROADCAST_THREADS); }},
    };
    time_ways(rounds, ways);
    const double all = median(ways[0].ms);
    const double singles = median(ways[1].ms);
    const double floor = median(ways[2].ms);
    const double one = median(ways[3].ms);
    const double spread = median(ways[4].ms);
    std::printf(
        "bench=broadcast agents=%d rounds=%d send_all_ms=%.2f single_sends_ms=%.2f floor_ms=%.2f "
        "vs_singles=%.3f vs_floor=%.3f library_1_ms=%.2f library_threads_ms=%.2f threads=%zu "
        "one_vs_threads=%.3f\n",
        n, rounds, all, singles, floor, all / singles, all / floor, one, spread, BROADCAST_THREADS,
        one / spread);
    fs::remove_all(root);
  }
  return 0;
}

int message_cost(int rounds, const std::string& vyn, const std::string& old) {
  struct Binary {
    const char* label;
    std::string program;
    fs::path home;
  };
  std::vector<Binary> binaries{{"new", vyn, fresh_root("cost-new")},
                               {"old", old, fresh_root("cost-old")}};
  for (auto& binary : binaries) {
    make_offline_agent(binary.home / "vynery", "p");
    make_offline_agent(binary.home / "vynery", "a");
  }
  // A send and then a recv of the message it stored, in batches: every recv takes one.
  auto batch = [](const Binary& binary, std::vector<std::string> args) {
    return [&binary, args] {
      for (int i = 0; i < BATCH; ++i) run_in(binary.home, args);
    };
  };
  std::vector<Way> ways;
  for (const auto& binary : binaries) {
    ways.push_back({"send", batch(binary, {binary.program, "send", "p", BODY, "--from", "a"})});
    ways.push_back({"recv", batch(binary, {binary.program, "recv", "p", "--max", "1"})});
  }
  // Sends and receives alternate per binary, so that every recv finds its message.
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t pair = 0; pair < binaries.size(); ++pair) {
      const std::size_t b = (pair + round) % binaries.size();
      for (std::size_t k = 0; k < 2; ++k) {
        Way& next = ways[b * 2 + k];
        const auto start = Clock::now();
        next.run();
        next.ms.push_back(ms_since(start) / BATCH);
      }
    }
  }
  for (const char* op : {"send", "recv"}) {
    const std::size_t k = std::string(op) == "send" ? 0 : 1;
    const double ours = median(ways[k].ms);
    const double before = median(ways[2 + k].ms);
    std::printf("bench=message-cost op=%s rounds=%d new_ms=%.3f old_ms=%.3f ratio=%.3f\n", op,
                rounds, ours, before, ours / before);
  }
  for (const auto& binary : binaries) fs::remove_all(binary.home);
  return 0;
}

}  // namespace vyn::bench
