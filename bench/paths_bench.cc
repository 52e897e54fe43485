// Every path as a user or an agent calls it: whole processes of `vyn`, each beside its floor
// (the cheapest way to give the same guarantee), a local redis-server that syncs every write
// (driven by redis-cli, what a user would pick instead) and the physical limit (a process that
// writes one byte and syncs it once). Rounds alternate which command goes first; every figure
// is a median; the load average is recorded before and after each group.
//
//   vyn_bench paths ROUNDS BURST_EACH VYN FLOOR EMPTY REDIS_CLI REDIS_PORT
//
// Prints one `key=value` line per path (bench=path-...).
#include "paths_bench.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/message.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "quiet_process.h"

extern char** environ;

namespace vyn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

constexpr int BATCH = 10;  // processes of one command started one after another, timed together
const std::string BODY = "a short message of the usual size for an agent to send";

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + "," + five + "," + fifteen;
}

void run(const Args& args) {
  int status = wait_for(start_process(args));
  if (status != 0) {
    throw std::runtime_error(args[0] + " " + args[1] + " ended with status " +
                             std::to_string(status));
  }
}

// One command of a group: the processes one use of it starts, one after another.
struct Command {
  std::string name;
  std::vector<Args> steps;
  std::vector<double> per_use;  // seconds, one entry per batch
};

// Runs every command BATCH times per round, rotating which goes first, and returns each one's
// median time per use in milliseconds, by name.
std::map<std::string, double> time_group(int rounds, std::vector<Command> commands) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto& command = commands[(i + round) % commands.size()];
      auto begin = Clock::now();
      for (int n = 0; n < BATCH; ++n) {
        for (const auto& step : command.steps) run(step);
      }
      command.per_use.push_back(since(begin) / BATCH);
    }
  }
  std::map<std::string, double> ms;
  for (const auto& command : commands) ms[command.name] = median(command.per_use) * 1e3;
  return ms;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Like time_group, but every use is timed on its own: seconds per use, by name, for the
// quantiles of a path whose tail matters.
std::map<std::string, std::vector<double>> time_each(int rounds, std::vector<Command> commands) {
  std::map<std::string, std::vector<double>> uses;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto& command = commands[(i + round) % commands.size()];
      for (int n = 0; n < BATCH; ++n) {
        auto begin = Clock::now();
        for (const auto& step : command.steps) run(step);
        uses[command.name].push_back(since(begin));
      }
    }
  }
  return uses;
}

// The system calls one run of `args` makes, all its threads and children counted (strace -c
// -f): the total and the syncs among them (fsync, fdatasync, sync_file_range). Nothing when
// strace is missing.
struct SyscallCount {
  long calls = -1;
  long syncs = -1;
};

SyscallCount count_syscalls(const Args& args, const fs::path& scratch) {
  const fs::path out = scratch / "strace.txt";
  Args traced{"/usr/bin/strace", "-f", "-c", "-o", out.string(), "--"};
  if (!fs::exists(traced[0])) return {};
  traced.insert(traced.end(), args.begin(), args.end());
  wait_for(start_process(traced));
  SyscallCount count{0, 0};
  std::ifstream table(out);
  std::string line;
  while (std::getline(table, line)) {
    // "% time seconds usecs/call calls [errors] syscall"; the total's line ends in "total".
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() < 5 || !std::isdigit(static_cast<unsigned char>(fields[3][0]))) continue;
    const std::string& name = fields.back();
    const long calls = std::atol(fields[3].c_str());
    if (name == "total") count.calls = calls;
    if (name == "fsync" || name == "fdatasync" || name == "sync_file_range") count.syncs += calls;
  }
  fs::remove(out);
  return count;
}

std::string ms_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds * 1e3);
  return text;
}

// A running `vyn listen`, its standard output read line by line on a thread of its own.
class ListenerProcess {
 public:
  ListenerProcess(const std::string& vyn, const std::string& id, const fs::path& vynery,
                  Args extra = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    Args args{vyn, "listen", id};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = start_process(args, {.out = out[1], .err = err[1]});
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    reader_ = std::thread([this] { read_lines(); });
    // The listener is ready once its `ready` marker is there and it has said where it listens.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string said;
    char buffer[512];
    while (said.find("listening") == std::string::npos) {
      pollfd entry{err_, POLLIN, 0};
      if (Clock::now() > deadline || poll(&entry, 1, 1000) < 0) break;
      ssize_t got = read(err_, buffer, sizeof buffer);
      if (got <= 0) break;
      said.append(buffer, static_cast<std::size_t>(got));
    }
    if (said.find("listening") == std::string::npos || !fs::exists(vynery / id / "ready")) {
      throw std::runtime_error("vyn listen " + id + " did not start: " + said);
    }
  }
  ~ListenerProcess() {
    kill(pid_, SIGINT);
    wait_for(pid_);
    close(err_);
    reader_.join();
    close(out_);
  }
  pid_t pid() const { return pid_; }

  // Waits until a line containing `text` has been shown; returns when it was read.
  Clock::time_point wait_shown(const std::string& text) {
    std::unique_lock lock(mutex_);
    bool seen =
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_.contains(text); });
    if (!seen) throw std::runtime_error("the listener never showed " + text);
    auto at = shown_[text];
    shown_.erase(text);
    return at;
  }
  std::size_t lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t got = read(out_, buffer, sizeof buffer);
      if (got <= 0) return;
      auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      std::lock_guard lock(mutex_);
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        ++lines_;
        auto mark = line.find("#m");
        if (mark != std::string::npos) shown_[line.substr(mark)] = now;
      }
      changed_.notify_all();
    }
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> shown_;
  std::size_t lines_ = 0;
};

// Fills a perch's spool with `count` pending messages in one transaction.
void fill_spool(const fs::path& perch, int count) {
  auto db = vyn::open_spool(perch);
  if (!db) throw std::runtime_error("cannot open a spool: " + db.error().message);
  (void)db->execute("BEGIN");
  for (int i = 0; i < count; ++i) {
    auto added = vyn::append_message(*db, perch, "bench", BODY);
    if (!added) throw std::runtime_error("cannot fill a spool: " + added.error().message);
  }
  (void)db->execute("COMMIT");
}

struct Setup {
  std::string vyn, floor, empty, redis_cli, port;
  fs::path home, vynery;
  Args redis(std::initializer_list<std::string> words) const {
    Args args{redis_cli, "-h", "127.0.0.1", "-p", port};
    args.insert(args.end(), words);
    return args;
  }
};

void print_row(const std::string& path, const std::map<std::string, std::string>& fields) {
  std::printf("bench=%s", path.c_str());
  for (const auto& [key, value] : fields) std::printf(" %s=%s", key.c_str(), value.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

std::string fixed(double value, int digits = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

void spooled_send(const Setup& s, int rounds) {
  std::string load = load_average();
  fs::path perch = s.vynery / "offline";
  fs::create_directories(perch);
  run({s.vyn, "send", "offline", BODY, "--from", "bench"});  // the spool and its WAL exist
  auto ms = time_group(
      rounds,
      {{"vyn", {{s.vyn, "send", "offline", BODY, "--from", "bench"}}, {}},
       {"floor_old", {{s.floor, "spool", s.vynery.string(), perch.string(), "offline", BODY}}, {}},
       {"floor", {{s.floor, "spool-best", perch.string(), BODY}}, {}},
       {"redis", {s.redis({"LPUSH", "spooled", BODY})}, {}},
       {"limit", {{s.floor, "sync", (s.home / "sync-limit").string()}}, {}},
       {"empty", {{s.empty}}, {}}});
  print_row("path-spooled-send", {{"vyn_ms", fixed(ms["vyn"])},
                                  {"floor_old_ms", fixed(ms["floor_old"])},
                                  {"floor_ms", fixed(ms["floor"])},
                                  {"redis_ms", fixed(ms["redis"])},
                                  {"limit_ms", fixed(ms["limit"])},
                                  {"empty_ms", fixed(ms["empty"])},
                                  {"vs_redis", fixed(ms["vyn"] / ms["redis"])},
                                  {"vs_floor", fixed(ms["vyn"] / ms["floor"])},
                                  {"vs_limit", fixed(ms["vyn"] / ms["limit"])},
                                  {"load", load + "/" + load_average()}});
}

void direct_send(const Setup& s, int rounds, ListenerProcess& live) {
  std::string load = load_average();
  auto ms =
      time_group(rounds, {{"vyn", {{s.vyn, "send", "live", BODY, "--from", "bench"}}, {}},
                          {"floor", {{s.floor, "direct", s.vynery.string(), "live", BODY}}, {}},
                          {"redis", {s.redis({"LPUSH", "direct", BODY})}, {}}});
  print_row("path-direct-send", {{"vyn_ms", fixed(ms["vyn"])},
                                 {"floor_ms", fixed(ms["floor"])},
                                 {"redis_ms", fixed(ms["redis"])},
                                 {"vs_redis", fixed(ms["vyn"] / ms["redis"])},
                                 {"vs_floor", fixed(ms["vyn"] / ms["floor"])},
                                 {"load", load + "/" + load_average()}});
  (void)live;
}

// From the start of the sending process to the message shown by the waiting receiver: vyn
// send → the listener's line, beside redis-cli LPUSH → a redis-cli BRPOP blocked on the list.
void send_to_shown(const Setup& s, int samples, ListenerProcess& live) {
  std::string load = load_average();
  std::vector<double> ours, redis;
  for (int i = 0; i < samples; ++i) {
    std::string mark = "#m" + std::to_string(i);
    auto begin = Clock::now();
    pid_t sender = start_process({s.vyn, "send", "live", BODY + " " + mark, "--from", "bench"});
    auto shown = live.wait_shown(mark);
    wait_for(sender);
    ours.push_back(std::chrono::duration<double>(shown - begin).count());

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_t waiter = start_process(s.redis({"BRPOP", "shown", "0"}), {.out = out[1]});
    close(out[1]);
    // BRPOP has to be blocked before the push: give its process time to connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    begin = Clock::now();
    pid_t pusher = start_process(s.redis({"LPUSH", "shown", BODY}));
    char buffer[512];
    pollfd entry{out[0], POLLIN, 0};
    if (poll(&entry, 1, 10000) <= 0 || read(out[0], buffer, sizeof buffer) <= 0) {
      throw std::runtime_error("BRPOP never answered");
    }
    redis.push_back(since(begin));
    wait_for(pusher);
    wait_for(waiter);
    close(out[0]);
  }
  double vyn_ms = median(ours) * 1e3, redis_ms = median(redis) * 1e3;
  print_row("path-send-to-shown", {{"vyn_ms", fixed(vyn_ms)},
                                   {"redis_ms", fixed(redis_ms)},
                                   {"vs_redis", fixed(vyn_ms / redis_ms)},
                                   {"load", load + "/" + load_average()}});
}

// A redis ring's answering side: takes each request off the list `ring` with BRPOP, runs it
// through `sh -c cat` as `vyn listen --exec cat` does, and pushes the output onto `reply`.
class RedisResponder {
 public:
  explicit RedisResponder(const Setup& s) {
    const std::string cli = s.redis_cli + " -h 127.0.0.1 -p " + s.port;
    const std::string loop = "while :; do m=$(" + cli +
                             " --raw BRPOP ring 0 | tail -n 1) || exit; printf %s \"$m\" | sh -c "
                             "cat | " +
                             cli + " -x LPUSH reply >/dev/null || exit; done";
    pid_ = start_process({"/bin/sh", "-c", loop});
  }
  ~RedisResponder() {
    kill(pid_, SIGTERM);
    wait_for(pid_);
  }

 private:
  pid_t pid_;
};

// vyn ring to a `vyn listen --exec cat`, beside one redis-cli sending LPUSH ring BODY and
// BRPOP reply to a RedisResponder; each use timed on its own, for the tail.
void ring(const Setup& s, int rounds) {
  std::string load = load_average();
  ListenerProcess ringer(s.vyn, "ringer", s.vynery, {"--exec", "cat"});
  RedisResponder responder(s);
  const fs::path script = s.home / "redis-ring.txt";
  std::ofstream(script) << "LPUSH ring \"" << BODY << "\"\nBRPOP reply 10\n";
  const Args vyn_ring{s.vyn, "ring", "ringer", BODY, "--from", "ringbench", "--timeout", "10"};
  const Args redis_ring{"/bin/sh", "-c",
                        s.redis_cli + " -h 127.0.0.1 -p " + s.port + " < " + script.string()};
  auto uses = time_each(rounds, {{"vyn", {vyn_ring}, {}}, {"redis", {redis_ring}, {}}});
  auto calls = count_syscalls(vyn_ring, s.home);
  const auto& ours = uses["vyn"];
  const auto& redis = uses["redis"];
  print_row("path-ring", {{"vyn_ms", ms_text(quantile(ours, 0.5))},
                          {"vyn_p10_ms", ms_text(quantile(ours, 0.1))},
                          {"vyn_p99_ms", ms_text(quantile(ours, 0.99))},
                          {"redis_ms", ms_text(quantile(redis, 0.5))},
                          {"redis_p99_ms", ms_text(quantile(redis, 0.99))},
                          {"vs_redis", fixed(quantile(ours, 0.5) / quantile(redis, 0.5))},
                          {"p99_vs_median", fixed(quantile(ours, 0.99) / quantile(ours, 0.5))},
                          {"syscalls", std::to_string(calls.calls)},
                          {"syncs", std::to_string(calls.syncs)},
                          {"load", load + "/" + load_average()}});
}

// recv --max 1, listen --once and the floor's claim each take one of the messages waiting
// in a spool of their own; RPOP one of a list as long.
void receive(const Setup& s, int rounds) {
  const int waiting = rounds * BATCH + 10;
  for (const char* id : {"reader", "once", "claimer"}) {
    fs::path perch = s.vynery / id;
    fs::create_directories(perch);
    std::ofstream(perch / "info.json")
        << "{\"vyn_id\":\"" << id
        << "\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"listen\",\"pid\":1,"
           "\"session_id\":\"s\",\"state\":\"listener\"}";
    fill_spool(perch, waiting);
  }
  for (int i = 0; i < waiting; ++i) run(s.redis({"LPUSH", "waiting", BODY}));
  std::string load = load_average();
  const Args recv{s.vyn, "recv", "reader", "--max", "1"};
  const Args listen_once{s.vyn, "listen", "once", "--once", "--timeout", "5"};
  auto uses =
      time_each(rounds, {{"recv", {recv}, {}},
                         {"listen_once", {listen_once}, {}},
                         {"floor", {{s.floor, "claim-best", (s.vynery / "claimer").string()}}, {}},
                         {"redis", {s.redis({"RPOP", "waiting"})}, {}}});
  std::map<std::string, double> ms;
  for (const auto& [name, times] : uses) ms[name] = quantile(times, 0.5) * 1e3;
  auto recv_calls = count_syscalls(recv, s.home);
  auto once_calls = count_syscalls(listen_once, s.home);
  print_row("path-recv-max-1", {{"vyn_ms", fixed(ms["recv"])},
                                {"floor_ms", fixed(ms["floor"])},
                                {"redis_ms", fixed(ms["redis"])},
                                {"vs_redis", fixed(ms["recv"] / ms["redis"])},
                                {"vs_floor", fixed(ms["recv"] / ms["floor"])},
                                {"load", load + "/" + load_average()}});
  const double once_p99 = quantile(uses["listen_once"], 0.99) * 1e3;
  print_row("path-listen-once", {{"vyn_ms", fixed(ms["listen_once"])},
                                 {"vyn_p99_ms", fixed(once_p99)},
                                 {"p99_vs_median", fixed(once_p99 / ms["listen_once"])},
                                 {"recv_ms", fixed(ms["recv"])},
                                 {"recv_p99_ms", fixed(quantile(uses["recv"], 0.99) * 1e3)},
                                 {"vs_recv", fixed(ms["listen_once"] / ms["recv"])},
                                 {"syscalls", std::to_string(once_calls.calls)},
                                 {"syncs", std::to_string(once_calls.syncs)},
                                 {"recv_syscalls", std::to_string(recv_calls.calls)},
                                 {"recv_syncs", std::to_string(recv_calls.syncs)},
                                 {"load", load + "/" + load_average()}});
}

// The cores this process may run on (taskset narrows them).
int cores_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// SENDERS processes at a time, each of EACH messages one after another, into one listener;
// the same with redis-cli LPUSH.
double burst_rate(int senders, int each, const std::function<void(int, int)>& send_one) {
  auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int sender = 0; sender < senders; ++sender) {
    threads.emplace_back([&, sender] {
      for (int i = 0; i < each; ++i) send_one(sender, i);
    });
  }
  for (auto& thread : threads) thread.join();
  return senders * each / since(begin);
}

void burst(const Setup& s, int each, ListenerProcess& live) {
  constexpr int SENDERS = 8;
  std::string load = load_average();
  std::size_t lines_before = live.lines();
  std::vector<double> ours, redis;
  for (int round = 0; round < 2; ++round) {
    auto vyn_round = [&] {
      ours.push_back(burst_rate(SENDERS, each, [&](int sender, int i) {
        run({s.vyn, "send", "live",
             BODY + " burst " + std::to_string(sender) + "." + std::to_string(i), "--from",
             "bench"});
      }));
    };
    auto redis_round = [&] {
      redis.push_back(burst_rate(SENDERS, each, [&](int, int) {
        run(s.redis({"LPUSH", "burst", BODY}));
      }));
    };
    if (round == 0) {
      vyn_round();
      redis_round();
    } else {
      redis_round();
      vyn_round();
    }
  }
  // Every message must have been shown: wait (bounded) for the last lines to come through.
  const std::size_t expected = lines_before + 2u * SENDERS * each;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (live.lines() < expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double ours_rate = (ours[0] + ours[1]) / 2, redis_rate = (redis[0] + redis[1]) / 2;
  print_row("path-burst",
            {{"senders", std::to_string(SENDERS)},
             {"cores", std::to_string(cores_allowed())},
             {"each", std::to_string(each)},
             {"vyn_per_s", fixed(ours_rate, 1)},
             {"redis_per_s", fixed(redis_rate, 1)},
             {"vs_redis", fixed(ours_rate / redis_rate)},
             {"not_shown", std::to_string(expected - std::min(expected, live.lines()))},
             {"load", load + "/" + load_average()}});
}

long rss_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// 40 connections each announce a 16 MiB frame and send nothing more: the listener's memory
// must not follow what was announced. A send during the attack shows whether it still serves.
void listener_under_attack(const Setup& s) {
  ListenerProcess victim(s.vyn, "victim", s.vynery);
  std::string address;
  {
    auto db = vyn::Connection::open(s.vynery / ".registry");
    auto query = db ? db->prepare("SELECT address FROM agents WHERE id = 'victim'")
                    : vyn::Result<vyn::Statement>(std::unexpect, db.error());
    if (query && query->step().value_or(false)) address = query->column_text(0).value_or("");
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("the victim has no registry row");
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  long before = rss_kib(victim.pid(), "VmRSS:");
  std::vector<int> held;
  const unsigned char prefix[4] = {0x01, 0x00, 0x00, 0x00};  // 16 MiB, big-endian
  for (int i = 0; i < 40; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
      (void)::send(fd, prefix, sizeof prefix, MSG_NOSIGNAL);
      held.push_back(fd);
    } else {
      close(fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto begin = Clock::now();
  run({s.vyn, "send", "victim", BODY + " #mattack", "--from", "bench"});
  double send_ms = since(begin) * 1e3;
  long during = rss_kib(victim.pid(), "VmRSS:");
  long peak = rss_kib(victim.pid(), "VmHWM:");
  for (int fd : held) close(fd);
  print_row("path-listener-attack", {{"connections", std::to_string(held.size())},
                                     {"rss_before_kib", std::to_string(before)},
                                     {"rss_during_kib", std::to_string(during)},
                                     {"peak_kib", std::to_string(peak)},
                                     {"send_during_ms", fixed(send_ms)}});
}

// The registry address of listener `id`, as "127.0.0.1:<port>".
std::string listener_address(const fs::path& vynery, const std::string& id) {
  auto db = vyn::Connection::open(vynery / ".registry");
  auto query = db ? db->prepare("SELECT address FROM agents WHERE id = ?1", id)
                  : vyn::Result<vyn::Statement>(std::unexpect, db.error());
  if (query && query->step().value_or(false)) return query->column_text(0).value_or("");
  throw std::runtime_error("listener " + id + " has no registry row");
}

// A body of words that fills a keyed frame from `from` to MAX_FRAME_PAYLOAD exactly, ending in
// `mark`.
std::string largest_body(const std::string& from, const std::string& mark) {
  const std::size_t framing = vyn::format_keyed_payload(vyn::new_message_key(), from, "").size();
  const std::string words = "the listener keeps every message it acknowledged ";
  std::string body;
  body.reserve(vyn::MAX_FRAME_PAYLOAD);
  while (body.size() < vyn::MAX_FRAME_PAYLOAD - framing) body += words;
  body.resize(vyn::MAX_FRAME_PAYLOAD - framing);
  body.replace(body.size() - mark.size(), mark.size(), mark);
  return body;
}

}  // namespace

int listener_memory(const std::vector<int>& peer_counts, const std::string& vyn) {
  const fs::path home =
      fs::temp_directory_path() / ("vyn-bench-memory-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "vynery");
  vyn::platform::set_env("DWY_HOME", home.string());
  vyn::platform::set_env("VYN", "");
  try {
    for (int peers : peer_counts) {
      const std::string id = "memory-" + std::to_string(peers);
      std::string load = load_average();
      ListenerProcess listener(vyn, id, home / "vynery");
      auto address = vyn::platform::parse_socket_address(listener_address(home / "vynery", id));
      if (!address) throw std::runtime_error("the listener's address does not parse");
      long before = rss_kib(listener.pid(), "VmRSS:");
      std::vector<std::string> bodies;
      for (int peer = 0; peer < peers; ++peer) {
        bodies.push_back(largest_body("bench", " #m" + std::to_string(peer)));
      }
      // Every peer sends at once; one the listener refuses (its budget is held by the others)
      // tries again, as a sender would, until the listener has acknowledged its frame.
      std::atomic<int> refusals{0};
      std::atomic<int> acknowledged{0};
      auto begin = Clock::now();
      std::vector<std::thread> threads;
      for (int peer = 0; peer < peers; ++peer) {
        threads.emplace_back([&, peer] {
          auto give_up = Clock::now() + std::chrono::minutes(2);
          const std::string key = vyn::new_message_key();  // the same for every try
          while (Clock::now() < give_up) {
            auto stream = vyn::platform::TcpStream::connect(*address, std::chrono::seconds(5));
            if (stream && vyn::hand_over_acknowledged(*stream, key, "bench", bodies[peer],
                                                      std::chrono::seconds(10))) {
              ++acknowledged;
              return;
            }
            ++refusals;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        });
      }
      for (auto& thread : threads) thread.join();
      double seconds = since(begin);
      int shown = 0;
      for (int peer = 0; peer < peers; ++peer) {
        try {
          listener.wait_shown("#m" + std::to_string(peer));
          ++shown;
        } catch (const std::runtime_error&) {
        }
      }
      long peak = rss_kib(listener.pid(), "VmHWM:");
      long after = rss_kib(listener.pid(), "VmRSS:");
      print_row("listener-memory",
                {{"peers", std::to_string(peers)},
                 {"acknowledged", std::to_string(acknowledged.load())},
                 {"shown", std::to_string(shown)},
                 {"refusals", std::to_string(refusals.load())},
                 {"seconds", fixed(seconds, 1)},
                 {"rss_before_kib", std::to_string(before)},
                 {"peak_kib", std::to_string(peak)},
                 {"rss_after_kib", std::to_string(after)},
                 {"budget_kib", std::to_string(vyn::MAX_FRAME_BYTES_IN_FLIGHT / 1024)},
                 {"load", load + "/" + load_average()}});
      std::fflush(stdout);
    }
  } catch (...) {
    fs::remove_all(home);
    throw;
  }
  fs::remove_all(home);
  return 0;
}

int burst_paths(int each, const std::vector<std::string>& programs) {
  Setup s{programs.at(0), programs.at(1), programs.at(2), programs.at(3), programs.at(4), {}, {}};
  s.home = fs::temp_directory_path() / ("vyn-bench-burst-" + std::to_string(getpid()));
  fs::remove_all(s.home);
  s.vynery = s.home / "vynery";
  fs::create_directories(s.vynery);
  vyn::platform::set_env("DWY_HOME", s.home.string());
  vyn::platform::set_env("VYN", "");
  try {
    ListenerProcess live(s.vyn, "live", s.vynery);
    burst(s, each, live);
  } catch (...) {
    fs::remove_all(s.home);
    throw;
  }
  fs::remove_all(s.home);
  return 0;
}

int paths(int rounds, int burst_each, const std::vector<std::string>& programs) {
  Setup s{programs.at(0), programs.at(1), programs.at(2), programs.at(3), programs.at(4), {}, {}};
  s.home = fs::temp_directory_path() / ("vyn-bench-paths-" + std::to_string(getpid()));
  fs::remove_all(s.home);
  fs::create_directories(s.home);
  vyn::platform::set_env("DWY_HOME", s.home.string());
  vyn::platform::set_env("VYN", "");
  s.vynery = s.home / "vynery";
  fs::create_directories(s.vynery);
  // The limit: the first byte creates the file; every later use appends and syncs once.
  std::ofstream(s.home / "sync-limit") << "x";
  try {
    spooled_send(s, rounds);
    {
      ListenerProcess live(s.vyn, "live", s.vynery);
      direct_send(s, rounds, live);
      send_to_shown(s, rounds * BATCH / 2, live);
      burst(s, burst_each, live);
    }
    ring(s, rounds);
    receive(s, rounds);
    listener_under_attack(s);
  } catch (...) {
    fs::remove_all(s.home);
    throw;
  }
  fs::remove_all(s.home);
  return 0;
}

}  // namespace vyn::bench
