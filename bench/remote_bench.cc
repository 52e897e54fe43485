// Agents on several machines, measured: two homes (two "machines"), each with its bridge, and a
// nats-server with JetStream on 127.0.0.1 started here, all in one run.
//
//   vyn_bench_remote VYN ROUNDS BURST_EACH
//
// - floor: one JetStream publish with a message id on an open connection of the C client, and
//   its acknowledgement awaited: what any remote send must wait for at least;
// - local send: `vyn send` to an offline perch of the same home, a whole process;
// - remote send: `vyn send api@buildbox`, a whole process, through the bridge (its outcome
//   "sent ... (stored by the engine)");
// - send → shown: from the start of `vyn send api@buildbox` to the line of a `vyn listen api`
//   running in the other home, p50 and p99;
// - burst: 8 senders × BURST_EACH `vyn send` at once from one home to one listener in the other,
//   messages per second until the last is shown;
// - failover: a 3-server cluster (stream replicas 3) whose stream leader is killed: the time
//   from the kill to the first publish the cluster takes again, a publish tried every 100 ms
//   with 250 ms to answer; three rounds.
//
// Prints one `key=value` line per measurement (bench=remote-...).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/remote_settings.h"
#include "platform/random.h"
#include "quiet_process.h"
#include "support/nats_client.h"
#include "support/nats_server.h"
#include "vyn/remote.h"

extern char** environ;

namespace vyn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string BODY = "a short message of the usual size for an agent to send";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The texts one after another (GCC 12 warns wrongly, -Wrestrict, of `"literal" + string`).
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (auto part : parts) text += part;
  return text;
}

std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + "," + five + "," + fifteen;
}

// Starts `args` with DWY_HOME=`home`, standard output on `out_fd` (else /dev/null).
pid_t start(const Args& args, const fs::path& home, int out_fd = -1) {
  return start_process(args, {.out = out_fd}, {"DWY_HOME=" + home.string()});
}

// Runs `args` in `home` to its end; its standard output.
std::string run(const Args& args, const fs::path& home) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = start(args, home, out[1]);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  if (wait_for(pid) != 0) throw std::runtime_error(args[1] + " failed: " + text);
  return text;
}

struct Machine {
  std::string name;
  fs::path home;
  pid_t bridge = -1;
};

// A `vyn listen` in a home, its lines read on a thread of its own; the time each "#m..." mark
// was shown.
class Shown {
 public:
  Shown(const std::string& vyn, const fs::path& home, const std::string& id) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = start({vyn, "listen", id}, home, out[1]);
    close(out[1]);
    out_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~Shown() {
    kill(pid_, SIGINT);
    wait_for(pid_);
    reader_.join();
    close(out_);
  }
  std::optional<Clock::time_point> wait_for_mark(const std::string& mark,
                                                 std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return shown_.contains(mark); })) return std::nullopt;
    return shown_[mark];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return shown_.size();
  }
  bool wait_for_count(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return shown_.size() >= count; });
  }
  Clock::time_point last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[4096];
    for (ssize_t got; (got = read(out_, buffer, sizeof buffer)) > 0;) {
      auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(got));
      std::lock_guard lock(mutex_);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        auto mark = line.find("#m");
        if (mark == std::string::npos) continue;
        shown_.try_emplace(line.substr(mark), now);
        last_ = now;
      }
      changed_.notify_all();
    }
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> shown_;
  Clock::time_point last_{};
};

void print_line(const std::string& bench, const std::map<std::string, std::string>& fields) {
  std::printf("bench=%s", bench.c_str());
  for (const auto& [key, value] : fields) std::printf(" %s=%s", key.c_str(), value.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

void print_timings(const std::string& bench, const std::vector<double>& ms, std::string load,
                   std::map<std::string, std::string> extra = {}) {
  extra["p50_ms"] = fixed(percentile(ms, 0.5));
  extra["p99_ms"] = fixed(percentile(ms, 0.99));
  extra["n"] = std::to_string(ms.size());
  extra["load"] = load + "/" + load_average();
  print_line(bench, extra);
}

void floor_publishes(const std::string& url, int rounds) {
  auto client = test::NatsClient::connect({url});
  if (!client) throw std::runtime_error("the floor cannot connect");
  if (!client->add_stream("FLOOR", {"floor.>"}).empty()) {
    throw std::runtime_error("the floor cannot make its stream");
  }
  const std::string load = load_average();
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto began = Clock::now();
    auto published = client->publish("floor.a.b.c.d", BODY, platform::random_hex(16));
    if (!published.stored) throw std::runtime_error("the floor's publish: " + published.error);
    ms.push_back(ms_since(began));
  }
  print_timings("remote-floor", ms, load);
}

std::vector<double> timed_sends(const std::string& vyn, const fs::path& home,
                                const std::string& target, int rounds,
                                const std::string& expected) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto began = Clock::now();
    auto said = run({vyn, "send", target, BODY, "--from", "bench"}, home);
    ms.push_back(ms_since(began));
    if (!said.starts_with(expected)) throw std::runtime_error("send said: " + said);
  }
  return ms;
}

void send_to_shown(const std::string& vyn, const Machine& from, Shown& shown, int rounds) {
  const std::string load = load_average();
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const std::string mark = concat({"#mshown", std::to_string(i)});
    auto began = Clock::now();
    run({vyn, "send", "api@buildbox", concat({BODY, " ", mark}), "--from", "bench"}, from.home);
    auto at = shown.wait_for_mark(mark);
    if (!at) throw std::runtime_error("never shown: " + mark);
    ms.push_back(std::chrono::duration<double, std::milli>(*at - began).count());
  }
  print_timings("remote-send-to-shown", ms, load);
}

void burst(const std::string& vyn, const Machine& from, Shown& shown, int senders, int each) {
  const std::string load = load_average();
  const std::size_t before = shown.count();
  auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (int n = 0; n < each; ++n) {
        const std::string mark = concat({"#mburst", std::to_string(s), "-", std::to_string(n)});
        run({vyn, "send", "api@buildbox", concat({BODY, " ", mark}), "--from",
             concat({"s", std::to_string(s)})},
            from.home);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::size_t total = static_cast<std::size_t>(senders * each);
  const bool all = shown.wait_for_count(before + total, 120s);
  const double seconds = std::chrono::duration<double>(shown.last() - began).count();
  print_line("remote-burst", {{"senders", std::to_string(senders)},
                              {"each", std::to_string(each)},
                              {"shown", std::to_string(shown.count() - before)},
                              {"all_shown", all ? "yes" : "no"},
                              {"per_s", fixed(static_cast<double>(total) / seconds)},
                              {"cores", std::to_string(std::thread::hardware_concurrency())},
                              {"load", load + "/" + load_average()}});
}

void failover(int rounds) {
  std::string failure;
  auto cluster = test::NatsCluster::start(3, {}, &failure);
  if (!cluster) throw std::runtime_error("no cluster: " + failure);
  std::vector<double> ms;
  const std::string load = load_average();
  for (int round = 0; round < rounds; ++round) {
    auto client = test::NatsClient::connect(cluster->urls());
    if (!client) throw std::runtime_error("cannot connect to the cluster");
    for (int attempt = 0; attempt < 100 && !client->add_stream("S", {"s.>"}, 3).empty();
         ++attempt) {
      std::this_thread::sleep_for(200ms);
    }
    auto leader = cluster->stream_leader("S");
    if (!leader) throw std::runtime_error("no stream leader");
    // A client on a member that stays: the time measured is the cluster's, not a reconnect's.
    const int stays = (*leader + 1) % cluster->size();
    client = test::NatsClient::connect({cluster->member(stays).url()});
    if (!client || !client->publish("s.a", BODY, platform::random_hex(16)).stored) {
      throw std::runtime_error("the cluster does not take publishes");
    }
    auto killed = Clock::now();
    cluster->member(*leader).kill();
    while (!client->publish("s.a", BODY, platform::random_hex(16), 250ms).stored) {
      if (ms_since(killed) > 60000) throw std::runtime_error("the cluster never took one again");
      std::this_thread::sleep_for(100ms);
    }
    ms.push_back(ms_since(killed));
    cluster->member(*leader).restart();
  }
  std::string each;
  for (double value : ms) each += concat({each.empty() ? "" : ",", fixed(value)});
  print_line("remote-failover", {{"median_ms", fixed(percentile(ms, 0.5))},
                                 {"each_ms", each},
                                 {"load", load + "/" + load_average()}});
}

fs::path fresh_home(const fs::path& under, const std::string& name) {
  auto home = under / name;
  fs::create_directories(home);
  return home;
}

bool connected(const fs::path& home) {
  auto state = load_bridge_state(Home::at(home));
  return bridge_running(Home::at(home)) && state && state->connected;
}

int main_remote(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vyn_bench_remote VYN ROUNDS BURST_EACH\n");
    return 2;
  }
  const std::string vyn = argv[1];
  const int rounds = std::stoi(argv[2]);
  const int burst_each = std::stoi(argv[3]);
  std::string failure;
  auto server = test::NatsServer::start({}, &failure);
  if (!server) throw std::runtime_error("no nats-server: " + failure);
  floor_publishes(server->url(), rounds * 5);

  const fs::path work = fs::temp_directory_path() / ("vyn-bench-remote-" + platform::random_hex(6));
  std::vector<Machine> machines{{"laptop", fresh_home(work, "laptop")},
                                {"buildbox", fresh_home(work, "buildbox")}};
  for (auto& machine : machines) {
    run({vyn, "remote", "add", server->url(), "--machine", machine.name}, machine.home);
    machine.bridge = start({vyn, "remote", "serve"}, machine.home);
    for (int i = 0; i < 400 && !connected(machine.home); ++i) std::this_thread::sleep_for(50ms);
  }
  fs::create_directories(machines[0].home / "vynery" / "offline");
  fs::create_directories(machines[1].home / "vynery" / "api");
  {
    const std::string load = load_average();
    auto local = timed_sends(vyn, machines[0].home, "offline", rounds, "queued for offline");
    print_timings("remote-local-send", local, load);
  }
  {
    const std::string load = load_average();
    auto remote =
        timed_sends(vyn, machines[0].home, "api@buildbox", rounds, "sent to api@buildbox");
    print_timings("remote-send", remote, load);
  }
  run({vyn, "recv", "api"}, machines[1].home);  // the remote sends' messages, out of the way
  {
    Shown shown(vyn, machines[1].home, "api");
    std::this_thread::sleep_for(500ms);
    send_to_shown(vyn, machines[0], shown, rounds);
    burst(vyn, machines[0], shown, 8, burst_each);
  }
  for (auto& machine : machines) {
    kill(machine.bridge, SIGTERM);
    wait_for(machine.bridge);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  server.reset();
  failover(3);
  return 0;
}

}  // namespace
}  // namespace vyn::bench

int main(int argc, char** argv) {
  try {
    return vyn::bench::main_remote(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vyn_bench_remote: %s\n", error.what());
    return 1;
  }
}
