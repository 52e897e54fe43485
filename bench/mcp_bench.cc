// Timings of the agent-host side, each printing one `key=value` line per row:
//
//   mcp-calls ROUNDS VYN   the round trip of a tool call through one running `vyn mcp --id a`,
//                          initialized once (from writing the tools/call line to reading its
//                          response line), beside the same operation as a `VYN` process (start
//                          to exit) and as the library call in this process: send (a → b, b
//                          offline, so the message is spooled) and receive (one message
//                          waiting, max 1; the spool is refilled, untimed, before each).
//                          ROUNDS rounds of CALL_BATCH uses of each way, the order rotating
//                          every round; median and p99.
//   wake-up ROUNDS VYN     from the start of a `VYN send a` process to the end of a's wait: the
//                          exit (status 2) of a `vyn hook idle` that holds a's waiter lock, and
//                          the response to a `wait` call outstanding on a running
//                          `vyn mcp --id a`; p50 and p99 over ROUNDS messages, each taken out
//                          again (untimed) before the next. Then the CPU an idle hook uses
//                          while it waits: a `vyn hook idle --timeout IDLE_WAIT` over a's
//                          spool (which the rounds made), its user and system time from
//                          wait4 per second of its life.
//
// Children are started with posix_spawn, as in paths_bench.cc: the benchmarks are built for
// this machine only, and platform::Child feeds a child's input whole, then reads its output to
// the end, so it cannot hold a conversation with a running server. Whether a child has got to
// its wait is read from /proc (its flock in /proc/locks, its inotify watches in
// /proc/PID/fdinfo), which takes nothing: trying the waiter lock, even for an instant, could
// make the idle hook find it taken and end at once.
#include "mcp_bench.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/home.h"
#include "common/perch_files.h"
#include "common/spool.h"
#include "platform/env.h"
#include "platform/process.h"
#include "quiet_process.h"
#include "vyn/recv.h"
#include "vyn/send.h"

extern char** environ;

namespace vyn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;
using nlohmann::json;

constexpr int CALL_BATCH = 10;                       // uses of one way timed one after another
constexpr std::chrono::seconds ANSWER_LIMIT{10};     // a child silent for longer has failed
constexpr std::chrono::milliseconds CHECK_EVERY{1};  // between two looks at a child's state
constexpr int WAKE_STATUS = 2;                       // the idle hook's "a message is pending"
const std::string BODY = "a short message of the usual size for an agent to send";

Home fresh_home(const char* name) {
  fs::path root = fs::temp_directory_path() / (std::string("vyn-bench-") + name + "-" +
                                               std::to_string(platform::current_pid()));
  fs::remove_all(root);
  fs::create_directories(root / "vynery");
  platform::set_env("DWY_HOME", root.string());  // nothing may reach the user's own home
  platform::set_env("VYN", "");                  // nor the user's own agent
  // Nor may a host running the benchmark make its idle hooks think nobody attends them.
  platform::set_env("CLAUDE_CODE_SESSION_ATTENDED", "");
  platform::set_env("CLAUDE_CODE_ENTRYPOINT", "");
  return Home::at(root);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// ---- children ----

// A child's standard input and output: descriptors handed to it, or -1 for the null device.

void run(const Args& args) {
  int status = wait_for(start_process(args));
  if (status != 0) {
    throw std::runtime_error(args[0] + " " + args[1] + " ended with status " +
                             std::to_string(status));
  }
}

// Our ends of a pipe are closed in every child; dup2 onto a child's 0 or 1 clears the flag.
void open_pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// The reading end of a pipe that holds `text` and nothing more.
int input_of(const std::string& text) {
  int ends[2];
  open_pipe(ends);
  bool written = write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(ends[1]);
  if (!written) throw std::runtime_error("cannot write a child's input");
  return ends[0];
}

void wait_until(const char* failure, const std::function<bool()>& condition) {
  auto deadline = Clock::now() + ANSWER_LIMIT;
  while (!condition()) {
    if (Clock::now() > deadline) throw std::runtime_error(failure);
    std::this_thread::sleep_for(CHECK_EVERY);
  }
}

// Whether process `pid` holds an exclusive flock on `file`, as /proc/locks lists it
// ("1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiting lock's line has "->").
bool holds_flock(pid_t pid, const fs::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return false;
  char where[64];
  std::snprintf(where, sizeof where, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, type, advisory, access, holder, device_and_inode;
    fields >> number >> type >> advisory >> access >> holder >> device_and_inode;
    if (type == "FLOCK" && access == "WRITE" && holder == std::to_string(pid) &&
        device_and_inode == where) {
      return true;
    }
  }
  return false;
}

// The inotify watches process `pid` has on directory `dir`, as /proc/PID/fdinfo lists them
// ("inotify wd:1 ino:a74004 sdev:fe00000 mask:...").
int inotify_watches(pid_t pid, const fs::path& dir) {
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0) return 0;
  char inode[32];
  std::snprintf(inode, sizeof inode, " ino:%llx ", static_cast<unsigned long long>(info.st_ino));
  int watches = 0;
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", error)) {
    std::ifstream fdinfo(entry.path());
    std::string line;
    while (std::getline(fdinfo, line)) {
      if (line.starts_with("inotify wd:") && line.find(inode) != std::string::npos) ++watches;
    }
  }
  return watches;
}

// ---- a running `vyn mcp` ----

// A `vyn mcp --id ID`, initialized, that this process talks to one line at a time. Ending
// its input ends it.
class McpServer {
 public:
  McpServer(const std::string& vyn, const std::string& id) {
    int in[2], out[2];
    open_pipe(in);
    open_pipe(out);
    pid_ = start_process({vyn, "mcp", "--id", id}, {in[0], out[1]});
    close(in[0]);
    close(out[1]);
    to_server_ = in[1];
    from_server_ = out[0];
    try {
      initialize();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~McpServer() { stop(); }
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  pid_t pid() const { return pid_; }

  // Writes a tools/call line; returns its request id.
  int start_call(const std::string& tool, json arguments) {
    return write_request("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
  }

  // Reads lines up to the response to request `id` and returns its result. An error, a tool
  // result that is one, or no response within ANSWER_LIMIT stops the benchmark.
  json result_of(int id) {
    for (;;) {
      json message = json::parse(read_line(), nullptr, false);
      if (!message.is_object() || message.value("id", json()) != json(id)) continue;
      json result = message.value("result", json());
      if (!result.is_object() || result.value("isError", false)) {
        throw std::runtime_error("vyn mcp answered " + message.dump());
      }
      return result;
    }
  }

  json call(const std::string& tool, json arguments) {
    return result_of(start_call(tool, std::move(arguments)));
  }

  // A ping, as a host's next line: what the last receive showed then counts as read.
  void ping() { result_of(write_request("ping", json::object())); }

 private:
  void initialize() {
    json capabilities = json::object();
    result_of(
        write_request("initialize", {{"protocolVersion", "2025-06-18"},
                                     {"capabilities", capabilities},
                                     {"clientInfo", {{"name", "vyn_bench"}, {"version", "1"}}}}));
    write_line(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  int write_request(const std::string& method, json params) {
    int id = ++last_id_;
    write_line(
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return id;
  }

  void write_line(const json& message) {
    std::string line = message.dump() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t written = write(to_server_, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw std::runtime_error("cannot write to vyn mcp");
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  std::string read_line() {
    auto deadline = Clock::now() + ANSWER_LIMIT;
    for (;;) {
      auto end = unread_.find('\n');
      if (end != std::string::npos) {
        std::string line = unread_.substr(0, end);
        unread_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd entry{from_server_, POLLIN, 0};
      int ready = poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) throw std::runtime_error("vyn mcp did not answer");
      char chunk[4096];
      ssize_t got = read(from_server_, chunk, sizeof chunk);
      if (got <= 0) throw std::runtime_error("vyn mcp ended");
      unread_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void stop() {
    if (to_server_ < 0) return;
    close(to_server_);
    to_server_ = -1;
    wait_for(pid_);
    close(from_server_);
  }

  pid_t pid_ = -1;
  int to_server_ = -1, from_server_ = -1;
  int last_id_ = 0;
  std::string unread_;
};

// ---- checks that the timed operation did what it claims ----

void expect_queued(const json& result) {
  if (result["structuredContent"].value("status", "") != "queued") {
    throw std::runtime_error("the MCP send was not queued: " + result.dump());
  }
}

void expect_one_message(const json& result) {
  if (result["structuredContent"]["messages"].size() != 1) {
    throw std::runtime_error("the MCP receive did not take one message: " + result.dump());
  }
}

void spool_send(const Home& home, const std::string& to, const std::string& from) {
  auto sent = send_result(home, to, from, BODY);
  if (!sent || sent->status != SendStatus::Queued) {
    throw std::runtime_error("the send was not queued");
  }
}

// Takes the pending messages of `id` in this process; there must be `expected` of them.
void take(const Home& home, const std::string& id, std::size_t expected,
          std::optional<std::int64_t> max = std::nullopt) {
  RecvOptions options;
  options.max = max;
  auto taken = recv_batch(home, id, options,
                          [](const std::vector<Message>& messages) { return messages.size(); });
  if (!taken || *taken != expected) {
    throw std::runtime_error(id + " did not have " + std::to_string(expected) + " to take");
  }
}

// Waits until nothing is pending in the spool of `perch`. An MCP receive responds first and
// marks what it handed over delivered once the client's next line confirms its lease, so its
// response comes before that commit.
void await_empty(const fs::path& perch) {
  wait_until("the last receive left a message pending", [&] {
    auto pending = pending_count_if_present(perch);
    return pending && *pending == 0;
  });
}

// Makes one message pending in the spool of `perch` once the last receive has emptied it.
void refill(const fs::path& perch) {
  await_empty(perch);
  auto queued = enqueue_at(perch, "b", BODY);
  if (!queued) throw std::runtime_error("cannot fill a spool: " + queued.error().message);
}

// ---- tool calls ----

// One way to do an operation: `prepare` runs untimed before each use, `use` is timed.
struct Way {
  std::string name;
  std::function<void()> prepare;
  std::function<void()> use;
  std::vector<double> ms{};
};

// `rounds` rounds of CALL_BATCH uses of every way, rotating which goes first.
void time_ways(int rounds, std::vector<Way>& ways) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < ways.size(); ++i) {
      Way& way = ways[(i + round) % ways.size()];
      for (int n = 0; n < CALL_BATCH; ++n) {
        if (way.prepare) way.prepare();
        auto begin = Clock::now();
        way.use();
        way.ms.push_back(ms_since(begin));
      }
    }
  }
}

void print_ways(const char* bench, const std::vector<Way>& ways) {
  std::printf("bench=%s calls=%zu", bench, ways.front().ms.size());
  for (const auto& way : ways) {
    std::printf(" %s_ms=%.2f %s_p99_ms=%.2f", way.name.c_str(), percentile(way.ms, 0.5),
                way.name.c_str(), percentile(way.ms, 0.99));
  }
  std::printf("\n");
  std::fflush(stdout);
}

void time_sends(int rounds, const std::string& vyn, const Home& home, McpServer& mcp) {
  auto by_mcp = [&] { expect_queued(mcp.call("send", {{"to", "b"}, {"body", BODY}})); };
  auto by_process = [&] { run({vyn, "send", "b", BODY, "--from", "a"}); };
  auto by_library = [&] { spool_send(home, "b", "a"); };
  std::vector<Way> ways{
      {"mcp", {}, by_mcp}, {"process", {}, by_process}, {"library", {}, by_library}};
  time_ways(rounds, ways);
  print_ways("mcp-send", ways);
}

void time_receives(int rounds, const std::string& vyn, const Home& home, McpServer& mcp) {
  const fs::path perch = home.vynery / "a";
  // The ping, untimed, confirms the lease of the last MCP receive.
  auto one_waiting = [&] {
    mcp.ping();
    refill(perch);
  };
  auto by_mcp = [&] { expect_one_message(mcp.call("receive", {{"max", 1}})); };
  // --force: a is served by the running vyn mcp, beside which recv refuses otherwise.
  auto by_process = [&] { run({vyn, "recv", "a", "--max", "1", "--force"}); };
  auto by_library = [&] { take(home, "a", 1, 1); };
  std::vector<Way> ways{{"mcp", one_waiting, by_mcp},
                        {"process", one_waiting, by_process},
                        {"library", one_waiting, by_library}};
  time_ways(rounds, ways);
  mcp.ping();
  await_empty(perch);  // the last use took its message too
  print_ways("mcp-receive", ways);
}

// ---- wake-ups ----

// A started `vyn send`, its exit awaited on a thread of its own, so that its end is known
// whatever this thread waits for meanwhile.
class Sender {
 public:
  Sender(const std::string& vyn, const std::string& to)
      : begin_(Clock::now()), pid_(start_process({vyn, "send", to, BODY, "--from", "b"})) {
    thread_ = std::thread([this] {
      status_ = wait_for(pid_);
      ended_ = Clock::now();
    });
  }
  ~Sender() {
    if (thread_.joinable()) thread_.join();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  Clock::time_point begin() const { return begin_; }

  // Waits for the exit; the send's milliseconds, start to exit. A failed send stops the
  // benchmark.
  double finish() {
    if (thread_.joinable()) thread_.join();
    if (status_ != 0) {
      throw std::runtime_error("vyn send ended with status " + std::to_string(status_));
    }
    return std::chrono::duration<double, std::milli>(ended_ - begin_).count();
  }

 private:
  Clock::time_point begin_;
  pid_t pid_;
  int status_ = -1;
  Clock::time_point ended_{};
  std::thread thread_;
};

// One round: from the start of `vyn send a` to the end of a's wait, and to the send's exit.
struct WakeUp {
  double ms;
  double send_ms;
};

// The end of a's wait is an idle hook's exit.
WakeUp idle_hook_wake_up(const std::string& vyn, const Home& home) {
  const fs::path perch = home.vynery / "a";
  int input = input_of("{}");
  pid_t hook = start_process({vyn, "hook", "idle"}, {input, -1}, {"VYN=a"});
  close(input);
  wait_until("the idle hook never took a's waiter lock",
             [&] { return holds_flock(hook, waiter_lock_path(perch)); });
  Sender sender(vyn, "a");
  int hook_status = wait_for(hook);
  double ms = ms_since(sender.begin());
  double send_ms = sender.finish();
  if (hook_status != WAKE_STATUS) {
    throw std::runtime_error("the idle hook ended with status " + std::to_string(hook_status));
  }
  take(home, "a", 1);
  return {ms, send_ms};
}

// The end of a's wait is the response to a `wait` call outstanding on `mcp`, which is a's
// listener; `idle_watches` are the watches the server has on a's perch without a call.
WakeUp mcp_wait_wake_up(const std::string& vyn, const Home& home, McpServer& mcp,
                        int idle_watches) {
  const fs::path perch = home.vynery / "a";
  wait_until("the last wait call never ended its watch",
             [&] { return inotify_watches(mcp.pid(), perch) == idle_watches; });
  int call = mcp.start_call("wait", {{"timeout_s", 60}});
  wait_until("the wait call never watched a's perch",
             [&] { return inotify_watches(mcp.pid(), perch) > idle_watches; });
  Sender sender(vyn, "a");
  json result = mcp.result_of(call);
  double ms = ms_since(sender.begin());
  double send_ms = sender.finish();
  if (result["structuredContent"].value("pending", 0) < 1) {
    throw std::runtime_error("the wait ended without a message: " + result.dump());
  }
  expect_one_message(mcp.call("receive", json::object()));
  mcp.ping();
  await_empty(perch);
  return {ms, send_ms};
}

// How long the idle hook whose CPU is measured waits: a few seconds, so that its start is
// small beside the wait.
constexpr std::chrono::seconds IDLE_WAIT{5};

// The CPU seconds a `vyn hook idle` takes per second while it waits for a message that does
// not come, until its --timeout; a's spool exists, so each of its looks opens it.
void idle_hook_cpu(const std::string& vyn, const Home& home) {
  if (!fs::exists(spool_path(home.vynery / "a"))) throw std::runtime_error("a has no spool");
  int input = input_of("{}");
  const auto begin = Clock::now();
  pid_t hook = start_process({vyn, "hook", "idle", "--timeout", std::to_string(IDLE_WAIT.count())},
                             {input, -1}, {"VYN=a"});
  close(input);
  int status = 0;
  rusage used{};
  while (wait4(hook, &status, 0, &used) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the idle hook did not wait until its timeout");
  }
  auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu_seconds = cpu(used.ru_utime) + cpu(used.ru_stime);
  std::printf("bench=idle-hook-cpu seconds=%.2f cpu_s=%.4f cpu_per_s=%.5f\n", seconds, cpu_seconds,
              cpu_seconds / seconds);
  std::fflush(stdout);
}

void print_wake_ups(const char* bench, const std::vector<WakeUp>& rounds) {
  std::vector<double> ms, send_ms;
  for (const auto& round : rounds) {
    ms.push_back(round.ms);
    send_ms.push_back(round.send_ms);
  }
  std::printf("bench=%s rounds=%zu p50_ms=%.2f p99_ms=%.2f send_p50_ms=%.2f send_p99_ms=%.2f\n",
              bench, rounds.size(), percentile(ms, 0.5), percentile(ms, 0.99),
              percentile(send_ms, 0.5), percentile(send_ms, 0.99));
  std::fflush(stdout);
}

// Runs `benchmark`, then removes the home, also when the benchmark stops on a failure.
void removing_home_after(const Home& home, const std::function<void()>& benchmark) {
  try {
    benchmark();
  } catch (...) {
    fs::remove_all(home.root);
    throw;
  }
  fs::remove_all(home.root);
}

}  // namespace

int mcp_calls(int rounds, const std::string& vyn) {
  Home home = fresh_home("mcp-calls");
  fs::create_directories(home.vynery / "a");
  fs::create_directories(home.vynery / "b");
  removing_home_after(home, [&] {
    McpServer mcp(vyn, "a");
    time_sends(rounds, vyn, home, mcp);
    time_receives(rounds, vyn, home, mcp);
  });
  return 0;
}

int wake_ups(int rounds, const std::string& vyn) {
  Home home = fresh_home("wake-up");
  fs::create_directories(home.vynery / "a");
  removing_home_after(home, [&] {
    std::vector<WakeUp> hook;
    for (int i = 0; i < rounds; ++i) hook.push_back(idle_hook_wake_up(vyn, home));
    print_wake_ups("wake-idle-hook", hook);
    idle_hook_cpu(vyn, home);
    McpServer mcp(vyn, "a");
    const int idle_watches = inotify_watches(mcp.pid(), home.vynery / "a");
    std::vector<WakeUp> wait;
    for (int i = 0; i < rounds; ++i) wait.push_back(mcp_wait_wake_up(vyn, home, mcp, idle_watches));
    print_wake_ups("wake-mcp-wait", wait);
  });
  return 0;
}

}  // namespace vyn::bench
