// vyn_bench: timings of send, list and doctor, each beside the floor it is judged against.
//
//   vyn_bench send-spool ROUNDS        sends to an offline perch vs the bare SQLite calls
//   vyn_bench send-direct ROUNDS       sends to a live listener vs lookup + connect + write +
//                                      half-close + wait for the listener to close
//   vyn_bench key-cost ROUNDS          what the message key costs: a keyed append beside a
//                                      keyless one, and a keyed hand-over to a real listener
//                                      beside a keyless one (the floor is the keyless form)
//   vyn_bench make-home DIR PERCHES    lays out a home of PERCHES perches (half with spools)
//   vyn_bench list DIR PERCHES         times list_result over a home made by make-home, beside
//                                      its floor (each perch's info.json read and its spool,
//                                      when it has one, counted read-only) and the old floor
//                                      (a pending count per spool, opened as a writer)
//   vyn_bench doctor DIR PERCHES       times doctor_result(false) over such a home
//   vyn_bench registry-check ROWS      times the doctor's registry check over ROWS rows whose
//                                      addresses never answer, beside one probe's time limit
//   vyn_bench recv-direct|recv-spooled N, recv-drain N ROUNDS, recv-burst SENDERS EACH
//                                      the receiving side (see receive_bench.cc)
//   vyn_bench process-send-spool ROUNDS VYN FLOOR EMPTY
//   vyn_bench process-send-direct ROUNDS VYN FLOOR EMPTY
//                                      the sends as whole processes: `VYN send` started once
//                                      per message, beside the floor program FLOOR (one floor
//                                      send per process) and the empty program EMPTY
//   vyn_bench paths ROUNDS BURST_EACH VYN FLOOR EMPTY REDIS_CLI REDIS_PORT
//   vyn_bench path-burst EACH VYN FLOOR EMPTY REDIS_CLI REDIS_PORT   the burst of paths alone
//                                      every path as whole processes beside its floor, a
//                                      durable redis-server and the physical limit
//                                      (see paths_bench.cc)
//   vyn_bench mcp-calls ROUNDS VYN     tool calls through a running `VYN mcp` beside the same
//                                      operation as a `VYN` process and as a library call
//   vyn_bench wake-up ROUNDS VYN       from a `VYN send` to the wake-up of an idle hook and of
//                                      an MCP `wait` (see mcp_bench.cc)
//   vyn_bench listener-memory VYN PEERS...
//                                      the peak resident memory of a `VYN listen` while PEERS
//                                      peers at once each send it a real 16 MiB frame, one
//                                      fresh listener per count (see paths_bench.cc)
//   vyn_bench recv-scale ROUNDS VYN N...
//   vyn_bench history-grep ROUNDS VYN GREP N
//                                      the stores as they grow, as `VYN` processes beside
//                                      their floors (see store_bench.cc)
//   vyn_bench free-port                prints a TCP port on 127.0.0.1 that is free now
//
// Each command prints one line of `key=value` fields; scripts/bench runs every command in a
// fresh process (so peak memory is the command's own) and writes bench/RESULTS.md.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/home.h"
#include "common/message.h"
#include "common/path_probe.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/vynery.h"
#include "floor.h"
#include "mcp_bench.h"
#include "paths_bench.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "quiet_process.h"
#include "receive_bench.h"
#include "store_bench.h"
#include "team_bench.h"
#include "vyn/doctor/doctor.h"
#include "vyn/list.h"
#include "vyn/listen.h"
#include "vyn/send.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int BATCH = 50;          // sends timed together
constexpr int SCALE_ROUNDS = 5;    // timed runs over a home; the median is reported
constexpr int PROCESS_BATCH = 20;  // processes started one after another and timed together

double seconds_of(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory of this process in KiB (Linux).
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

fs::path fresh_home(const char* name) {
  fs::path home = fs::temp_directory_path() / (std::string("vyn-bench-") + name + "-" +
                                               std::to_string(vyn::platform::current_pid()));
  fs::remove_all(home);
  fs::create_directories(home);
  return home;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A send that fails, or a home that is not laid out as claimed, would time something else:
// the benchmark stops instead (main reports the failure).
void send_or_stop(const vyn::Home& home, std::string_view target, std::string_view body) {
  auto sent = vyn::send_result(home, target, "bench", body);
  if (!sent) throw std::runtime_error("send failed: " + sent.error().message);
}

void add_registry_row(const fs::path& vynery, std::string_view id, std::string_view address,
                      std::uint32_t pid) {
  auto added = vyn::and_then(vyn::open_registry(vynery), [&](vyn::Connection db) {
    constexpr std::string_view insert =
        "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
    return db.execute(insert, id, address, static_cast<std::int64_t>(pid),
                      std::string_view("2026-01-01T00:00:00Z"));
  });
  if (!added) throw std::runtime_error("cannot add a registry row: " + added.error().message);
}

std::string info_json(const std::string& id, std::uint32_t pid) {
  return "{\"vyn_id\":\"" + id +
         "\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"listen\",\"pid\":" +
         std::to_string(pid) + ",\"session_id\":\"s\",\"state\":\"listener\"}";
}

// Runs `ours` and `floor` in alternating batches, swapping which goes first every round so
// that neither always runs on the other's leftovers (a checkpoint, a warm cache), and prints
// both rates and their ratio.
void compare(const char* name, int rounds, const std::function<void()>& ours,
             const std::function<void()>& floor) {
  std::vector<double> ours_times, floor_times;
  auto batch = [](const std::function<void()>& work) {
    return seconds_of([&] {
      for (int i = 0; i < BATCH; ++i) work();
    });
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      ours_times.push_back(batch(ours));
      floor_times.push_back(batch(floor));
    } else {
      floor_times.push_back(batch(floor));
      ours_times.push_back(batch(ours));
    }
  }
  double ours_rate = BATCH / median(ours_times);
  double floor_rate = BATCH / median(floor_times);
  std::printf("bench=%s ours_per_s=%.0f floor_per_s=%.0f ratio=%.3f peak_kib=%ld\n", name,
              ours_rate, floor_rate, floor_rate / ours_rate, peak_rss_kib());
}

int send_spool(int rounds) {
  fs::path home = fresh_home("send-spool");
  const vyn::Home layout = vyn::Home::at(home);
  fs::path vynery = vyn::ensure_vynery(layout);
  fs::create_directories(vynery / "offline-target");
  // Only to create the registry, without the row: the lookup's answer is known to be none.
  (void)vyn::lookup_address("offline-target", vynery);
  std::string body = "a short message of the usual size for an agent to send";
  compare(
      "send-spool", rounds, [&] { send_or_stop(layout, "offline-target", body); },
      [&] {
        vyn::bench::floor_spool_send(vynery.string(), (vynery / "offline-target").string(),
                                     "offline-target", body);
      });
  fs::remove_all(home);
  return 0;
}

// A listener on 127.0.0.1 that accepts and drains connections until stopped.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 512);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Reads one frame, acknowledges it as a listener does once it has stored it, and waits
  // for the sender's end.
  void serve() {
    char buffer[4096];
    while (!stop_) {
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::uint32_t length = 0;
      if (read_all(client, reinterpret_cast<char*>(&length), 4)) {
        std::string payload(ntohl(length), '\0');
        if (read_all(client, payload.data(), payload.size())) {
          const char ack = 0x06;
          [[maybe_unused]] ssize_t written = write(client, &ack, 1);
        }
      }
      while (read(client, buffer, sizeof buffer) > 0) {
      }
      close(client);
    }
  }
  static bool read_all(int fd, char* into, std::size_t size) {
    while (size > 0) {
      ssize_t got = read(fd, into, size);
      if (got <= 0) return false;
      into += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int send_direct(int rounds) {
  fs::path home = fresh_home("send-direct");
  const vyn::Home layout = vyn::Home::at(home);
  fs::path vynery = vyn::ensure_vynery(layout);
  Listener listener;
  std::uint32_t self = vyn::platform::current_pid();
  write_text(vynery / "live-target" / "info.json", info_json("live-target", self));
  write_text(vynery / "live-target" / "ready", "");
  add_registry_row(vynery, "live-target", "127.0.0.1:" + std::to_string(listener.port()), self);
  std::string body = "a short message of the usual size for an agent to send";
  compare(
      "send-direct", rounds, [&] { send_or_stop(layout, "live-target", body); },
      [&] { vyn::bench::floor_direct_send(vynery.string(), "live-target", body); });
  bool spooled = fs::exists(vynery / "live-target" / "spool.db");
  if (spooled) std::fprintf(stderr, "send-direct: messages were spooled, not delivered\n");
  fs::remove_all(home);
  return spooled ? 1 : 0;
}

// What the message key costs: the same append and the same direct hand-over to a real
// `Listener`, with a key and without one (the keyless form is what every send was before).
int key_cost(int rounds) {
  fs::path root = fresh_home("key-cost");
  vyn::Home home = vyn::Home::at(root);
  fs::path perch = vyn::ensure_vynery(home) / "offline-target";
  fs::create_directories(perch);
  const std::string body = "a short message of the usual size for an agent to send";
  compare(
      "key-spool", rounds,
      [&] {
        const std::string key = vyn::new_message_key();
        if (!vyn::store_message_at(perch, {"bench", body, key}))
          throw std::runtime_error("keyed append failed");
      },
      [&] {
        if (!vyn::enqueue_at(perch, "bench", body)) throw std::runtime_error("append failed");
      });
  auto listener = vyn::Listener::start(home, "live-target");
  if (!listener) throw std::runtime_error("cannot start the listener: " + listener.error().message);
  auto address = vyn::platform::parse_socket_address(listener->address());
  auto hand_over = [&](bool keyed) {
    auto stream = vyn::platform::TcpStream::connect(*address, std::chrono::seconds(2));
    if (!stream) throw std::runtime_error("cannot connect to the listener");
    const std::string key = keyed ? vyn::new_message_key() : std::string();
    if (!vyn::hand_over_acknowledged(*stream, key, "bench", body, std::chrono::seconds(2)))
      throw std::runtime_error("the listener did not acknowledge");
  };
  compare(
      "key-direct", rounds, [&] { hand_over(true); }, [&] { hand_over(false); });
  listener->close();
  fs::remove_all(root);
  return 0;
}

// User and system CPU time of the children that have ended, in seconds.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ProcessCommand {
  const char* name;
  std::vector<std::string> args;
  std::vector<double> wall, cpu;  // per batch
};

// Starts each command PROCESS_BATCH times in a row, the commands one after another, for
// `rounds` rounds (rotating which goes first), and prints each one's median wall and CPU time
// per process in milliseconds, and the floor's ratio to vyn.
void compare_processes(const char* name, int rounds, std::vector<ProcessCommand> commands) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto& command = commands[(i + round) % commands.size()];
      double cpu_before = children_cpu_seconds();
      command.wall.push_back(seconds_of([&] {
        for (int n = 0; n < PROCESS_BATCH; ++n) vyn::bench::run_quietly(command.args);
      }));
      command.cpu.push_back(children_cpu_seconds() - cpu_before);
    }
  }
  std::printf("bench=%s", name);
  for (const auto& command : commands) {
    std::printf(" %s_ms=%.3f %s_cpu_ms=%.3f", command.name,
                median(command.wall) * 1e3 / PROCESS_BATCH, command.name,
                median(command.cpu) * 1e3 / PROCESS_BATCH);
  }
  std::printf(" ratio=%.3f\n", median(commands[1].wall) / median(commands[0].wall));
}

struct ProcessPrograms {
  std::string vyn, floor, empty;
};

int process_send_spool(int rounds, const ProcessPrograms& programs) {
  fs::path home = fresh_home("process-send-spool");
  vyn::platform::set_env("DWY_HOME", home.string());  // for the processes it starts
  fs::path vynery = vyn::ensure_vynery(vyn::Home::at(home));
  fs::create_directories(vynery / "offline-target");
  (void)vyn::lookup_address("offline-target", vynery);
  std::string body = "a short message of the usual size for an agent to send";
  compare_processes(
      "process-send-spool", rounds,
      {{"vyn", {programs.vyn, "send", "offline-target", body, "--from", "bench"}, {}, {}},
       {"floor",
        {programs.floor, "spool", vynery.string(), (vynery / "offline-target").string(),
         "offline-target", body},
        {},
        {}},
       {"empty", {programs.empty}, {}, {}}});
  fs::remove_all(home);
  return 0;
}

int process_send_direct(int rounds, const ProcessPrograms& programs) {
  fs::path home = fresh_home("process-send-direct");
  vyn::platform::set_env("DWY_HOME", home.string());  // for the processes it starts
  fs::path vynery = vyn::ensure_vynery(vyn::Home::at(home));
  Listener listener;
  std::uint32_t self = vyn::platform::current_pid();
  write_text(vynery / "live-target" / "info.json", info_json("live-target", self));
  write_text(vynery / "live-target" / "ready", "");
  add_registry_row(vynery, "live-target", "127.0.0.1:" + std::to_string(listener.port()), self);
  std::string body = "a short message of the usual size for an agent to send";
  compare_processes(
      "process-send-direct", rounds,
      {{"vyn", {programs.vyn, "send", "live-target", body, "--from", "bench"}, {}, {}},
       {"floor", {programs.floor, "direct", vynery.string(), "live-target", body}, {}, {}},
       {"empty", {programs.empty}, {}, {}}});
  bool spooled = fs::exists(vynery / "live-target" / "spool.db");
  if (spooled) std::fprintf(stderr, "process-send-direct: messages were spooled, not delivered\n");
  fs::remove_all(home);
  return spooled ? 1 : 0;
}

// Perch i: every tenth is a worker nested under the perch before it; every other perch has a
// spool with a few messages; every twentieth is online (ready, with this process's pid).
int make_home(const fs::path& home, int perches) {
  fs::remove_all(home);
  fs::path vynery = vyn::ensure_vynery(vyn::Home::at(home));
  std::uint32_t self = vyn::platform::current_pid();
  char name[32];
  for (int i = 0; i < perches; ++i) {
    std::snprintf(name, sizeof name, "agent-%05d", i);
    std::string id = name;
    fs::path dir = vynery / id;
    if (i % 10 == 9) {
      std::snprintf(name, sizeof name, "agent-%05d", i - 1);
      id = std::string(name) + "-w1";
      dir = vynery / name / "nested" / id;
    }
    write_text(dir / "info.json", info_json(id, self));
    if (i % 20 == 0) write_text(dir / "ready", "");
    if (i % 2 == 0) {
      for (int m = 0; m < 3; ++m) {
        auto queued = vyn::enqueue_at(dir, "bench", "queued message");
        if (!queued) throw std::runtime_error("cannot fill a spool: " + queued.error().message);
      }
    }
  }
  std::printf("bench=make-home perches=%d\n", perches);
  return 0;
}

std::vector<fs::path> perch_dirs(const fs::path& vynery) {
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(vynery)) {
    if (!entry.is_directory()) continue;
    dirs.push_back(entry.path());
    if (fs::is_directory(entry.path() / "nested")) {
      for (const auto& nested : fs::directory_iterator(entry.path() / "nested")) {
        dirs.push_back(nested.path());
      }
    }
  }
  return dirs;
}

long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Times `run` (which works in its own Home) over a home made by make-home: one warm-up run (it
// brings the home's files into the cache; neither list nor the doctor creates anything in it), then
// the median of SCALE_ROUNDS runs. Each floor runs in the same rounds, the order rotating every
// round, and its time and the ratio of `run` to it are printed too (`floor` is the first,
// `floor_old` the second). base_kib is the resident memory before the first run, peak_kib the peak
// after the last.
int time_at_scale(const char* name, int perches, const std::function<std::size_t()>& run,
                  const std::vector<std::function<void()>>& floors = {}) {
  long base = current_rss_kib();
  std::size_t reported = run();
  for (const auto& floor : floors) floor();
  std::vector<std::function<void()>> timed{[&] { reported = run(); }};
  timed.insert(timed.end(), floors.begin(), floors.end());
  std::vector<std::vector<double>> times(timed.size());
  for (int i = 0; i < SCALE_ROUNDS; ++i) {
    for (std::size_t k = 0; k < timed.size(); ++k) {
      std::size_t which = (k + i) % timed.size();
      times[which].push_back(seconds_of(timed[which]));
    }
  }
  double total = median(times[0]);
  std::printf("bench=%s perches=%d seconds=%.4f us_per_perch=%.1f", name, perches, total,
              total * 1e6 / perches);
  const char* names[] = {"floor", "floor_old", "floor_header"};
  for (std::size_t k = 1; k < timed.size() && k <= 3; ++k) {
    double floor_total = median(times[k]);
    std::printf(" %s_seconds=%.4f %s_us_per_perch=%.1f %s_ratio=%.3f", names[k - 1], floor_total,
                names[k - 1], floor_total * 1e6 / perches, names[k - 1], total / floor_total);
  }
  std::printf(" rows=%zu base_kib=%ld peak_kib=%ld\n", reported, base, peak_rss_kib());
  return 0;
}

// Each perch's info.json and its spool's header, nothing more (floor_list_entry_header).
std::function<void()> header_floor(const std::vector<fs::path>& dirs) {
  return [&dirs] {
    for (const auto& dir : dirs) vyn::bench::floor_list_entry_header(dir.string());
  };
}

// A listener on 127.0.0.1 that never accepts, its backlog filled: further connections to it
// neither succeed nor fail, so each probe waits out its whole time limit.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    auto parsed = *vyn::platform::parse_socket_address(address_);
    for (int i = 0; i < 64; ++i) {
      auto held = vyn::platform::TcpStream::connect(parsed, std::chrono::milliseconds(100));
      if (!held) return;  // the backlog is full
      held_.push_back(std::move(*held));
    }
    throw std::runtime_error("the listener's backlog never filled up");
  }
  ~SilentListener() { close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
  std::vector<vyn::platform::TcpStream> held_;
};

// Rows for this (live) process at an address that never answers: every one is probed for the
// full 200 ms. Probed one after another they would take rows × 0.2 s.
int registry_check(int rows) {
  fs::path home = fresh_home("registry-check");
  SilentListener silent;
  fs::path vynery = vyn::ensure_vynery(vyn::Home::at(home));
  for (int i = 0; i < rows; ++i) {
    add_registry_row(vynery, "agent-" + std::to_string(i), silent.address(),
                     vyn::platform::current_pid());
  }
  std::string detail;
  std::vector<double> times;
  const vyn::DoctorRun run(vyn::Home::at(home), false);
  for (int i = 0; i < SCALE_ROUNDS; ++i) {
    times.push_back(seconds_of([&] { detail = vyn::check_registry(run).detail; }));
  }
  std::printf(
      "bench=registry-check rows=%d seconds=%.4f one_probe_seconds=0.2 sequential_seconds=%.1f\n",
      rows, median(times), rows * 0.2);
  fs::remove_all(home);
  if (detail != "0 alive, " + std::to_string(rows) + " stale") {
    std::fprintf(stderr, "registry-check: unexpected detail \"%s\"\n", detail.c_str());
    return 1;
  }
  return 0;
}

// Binds 127.0.0.1:0 and prints the port the system chose; the socket closes at once, so the
// port is free for whoever binds it next (redis-server, started right after).
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return 1;
  }
  close(fd);
  std::printf("%d\n", ntohs(address.sin_port));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return argc > i ? std::atoi(argv[i]) : 0; };
  try {
    if (command == "send-spool") return send_spool(std::max(arg(2), 1));
    if (command == "send-direct") return send_direct(std::max(arg(2), 1));
    if (command == "key-cost") return key_cost(std::max(arg(2), 1));
    if (command == "registry-check") return registry_check(std::max(arg(2), 1));
    if (command == "recv-direct") return vyn::bench::recv_direct(std::max(arg(2), 1));
    if (command == "recv-spooled") return vyn::bench::recv_spooled(std::max(arg(2), 1));
    if (command == "recv-drain") {
      return vyn::bench::recv_drain(std::max(arg(2), 1), std::max(arg(3), 1));
    }
    if (command == "recv-burst") {
      return vyn::bench::recv_burst(std::max(arg(2), 1), std::max(arg(3), 1));
    }
    if (command == "paths" && argc == 9) {
      return vyn::bench::paths(std::max(arg(2), 1), std::max(arg(3), 1),
                               {argv[4], argv[5], argv[6], argv[7], argv[8]});
    }
    if (command == "path-burst" && argc == 8) {
      return vyn::bench::burst_paths(std::max(arg(2), 1),
                                     {argv[3], argv[4], argv[5], argv[6], argv[7]});
    }
    if (command == "listener-memory" && argc >= 4) {
      std::vector<int> peer_counts;
      for (int i = 3; i < argc; ++i) peer_counts.push_back(std::max(arg(i), 1));
      return vyn::bench::listener_memory(peer_counts, argv[2]);
    }
    if (command == "mcp-calls" && argc == 4) {
      return vyn::bench::mcp_calls(std::max(arg(2), 1), argv[3]);
    }
    if (command == "wake-up" && argc == 4) {
      return vyn::bench::wake_ups(std::max(arg(2), 1), argv[3]);
    }
    if (command == "recv-scale" && argc >= 5) {
      std::vector<int> pending;
      for (int i = 4; i < argc; ++i) pending.push_back(std::max(arg(i), 1));
      return vyn::bench::recv_scale(std::max(arg(2), 1), argv[3], pending);
    }
    if (command == "history-grep" && argc == 6) {
      return vyn::bench::history_grep(std::max(arg(2), 1), argv[3], argv[4], std::max(arg(5), 8));
    }
    if (command == "broadcast" && argc >= 5) {
      std::vector<int> agents;
      for (int i = 4; i < argc; ++i) agents.push_back(std::max(arg(i), 1));
      return vyn::bench::broadcast(std::max(arg(2), 1), argv[3], agents);
    }
    if (command == "message-cost" && argc == 5) {
      return vyn::bench::message_cost(std::max(arg(2), 1), argv[3], argv[4]);
    }
    if (command == "free-port") return free_port();
    if (command.starts_with("process-send-") && argc == 6) {
      ProcessPrograms programs{argv[3], argv[4], argv[5]};
      if (command == "process-send-spool") return process_send_spool(std::max(arg(2), 1), programs);
      if (command == "process-send-direct")
        return process_send_direct(std::max(arg(2), 1), programs);
    }
    if (argc > 3) {
      fs::path home = argv[2];
      int perches = arg(3);
      if (command == "make-home") return make_home(home, perches);
      if (command == "list") {
        auto dirs = perch_dirs(home / "vynery");
        return time_at_scale("list", perches,
                             [&] {
                               auto outcome =
                                   vyn::list_result(vyn::Home::at(home), false, false, false);
                               return outcome.online.size() + outcome.offline.size();
                             },
                             {[&] {
                                for (const auto& dir : dirs)
                                  vyn::bench::floor_list_entry_best(dir.string());
                              },
                              [&] {
                                for (const auto& dir : dirs)
                                  vyn::bench::floor_pending_count(dir.string());
                              },
                              header_floor(dirs)});
      }
      if (command == "doctor") {
        auto dirs = perch_dirs(home / "vynery");
        // The doctor's floor is list's: each perch's record and its spool's state.
        return time_at_scale(
            "doctor", perches,
            [&] { return vyn::doctor_result(vyn::Home::at(home), false).checks.size(); },
            {[&] {
               for (const auto& dir : dirs) vyn::bench::floor_list_entry_best(dir.string());
             },
             [&] {
               for (const auto& dir : dirs) vyn::bench::floor_pending_count(dir.string());
             },
             header_floor(dirs)});
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vyn_bench: %s\n", error.what());
    return 2;
  }
  std::fprintf(stderr, "usage: see the comment at the top of bench/bench_main.cc\n");
  return 2;
}
