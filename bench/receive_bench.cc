// Timings of the receiving side, each beside a floor measured in the same run:
//
//   recv-direct N     send_result to a live Listener (run() on another thread) → shown:
//                     p50/p99 latency; floor: registry lookup, connect, frame, accept, read,
//                     append, end, claim (BareReceiver)
//   recv-spooled N    enqueue_at while the listener waits → shown: p50/p99 wake-up latency,
//                     from the start and from the end of the append; floor: a bare append
//                     and a bare inotify watcher that claims (BareWatcher)
//   recv-drain N R    R rounds of Listener::start over N spooled messages until all are
//                     shown: messages per second over all rounds (and the start-up's median);
//                     floor: one connection claiming one by one. TMPDIR picks the file system.
//   recv-burst S E    S sender threads × E sends each into one listener: messages per second,
//                     lost, shown twice, shown out of one sender's order, and sends that
//                     ended in the spool; floor: bare senders into a BareReceiver
//
// The vyn side and its floor run in alternating batches (or rounds), swapping which goes
// first, so that the load of the machine at a given moment weighs on both alike.
#include "receive_bench.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/home.h"
#include "common/registry.h"
#include "common/spool.h"
#include "floor.h"
#include "platform/env.h"
#include "platform/process.h"
#include "receive_floor.h"
#include "vyn/listen.h"
#include "vyn/send.h"

namespace vyn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int LATENCY_BATCH = 50;                // messages timed before switching sides
constexpr std::chrono::milliseconds SPACING{5};  // between two spooled messages
constexpr std::chrono::seconds SHOW_LIMIT{10};   // a message not shown by then is lost
constexpr std::chrono::seconds BURST_SETTLE{5};  // quiet time after which a burst is over

Home fresh_home(const char* name) {
  fs::path root = fs::temp_directory_path() / (std::string("vyn-bench-") + name + "-" +
                                               std::to_string(platform::current_pid()));
  fs::remove_all(root);
  fs::create_directories(root / "vynery");
  platform::set_env("DWY_HOME", root.string());  // nothing may reach the user's own home
  return Home::at(root);
}

// The message number carried in a body "m<N>" or "s<S>-m<N>".
int number_of(const std::string& body) { return std::atoi(body.c_str() + body.rfind('m') + 1); }

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// When each numbered message was shown, filled in by the receiving thread.
class Arrivals {
 public:
  explicit Arrivals(int count) : shown_(count) {}
  void record(const std::string& body) {
    auto now = Clock::now();
    std::lock_guard lock(mutex_);
    int n = number_of(body);
    if (n >= 0 && n < static_cast<int>(shown_.size())) shown_[n] = now;
    changed_.notify_all();
  }
  Clock::time_point await(int n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, SHOW_LIMIT, [&] { return shown_[n] != Clock::time_point{}; })) {
      throw std::runtime_error("message " + std::to_string(n) + " was never shown");
    }
    return shown_[n];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> shown_;
};

// A Listener started here and run on a thread of its own until destroyed.
class RunningListener {
 public:
  RunningListener(const Home& home, const std::string& id, std::function<bool(const Message&)> show)
      : listener_(start(home, id)) {
    thread_ = std::thread([this, show = std::move(show)] {
      auto ran = listener_.run(show);
      if (!ran) std::fprintf(stderr, "listener: %s\n", ran.error().message.c_str());
    });
  }
  ~RunningListener() {
    listener_.stop();
    thread_.join();
    listener_.close();
  }

 private:
  static Listener start(const Home& home, const std::string& id) {
    auto started = Listener::start(home, id);
    if (!started) throw std::runtime_error("cannot start the listener: " + started.error().message);
    return std::move(*started);
  }
  Listener listener_;
  std::thread thread_;
};

void register_bare(const Home& home, const std::string& id, int port) {
  fs::create_directories(home.vynery / id);
  auto row = register_listener(id, "127.0.0.1:" + std::to_string(port), platform::current_pid(),
                               "2026-01-01T00:00:00Z", home.vynery);
  if (!row) throw std::runtime_error("cannot register the floor: " + row.error().message);
}

void send_directly(const Home& home, const std::string& target, const std::string& body) {
  auto sent = send_result(home, target, "bench", body);
  if (!sent) throw std::runtime_error("send failed: " + sent.error().message);
  if (sent->status != SendStatus::Sent) throw std::runtime_error("the send was not delivered");
}

// Times `count` messages on each side in alternating batches: `deliver(side, n)` starts the
// delivery of message n and returns when the timing starts to count from; the latency ends
// when the side's Arrivals shows it.
struct Latencies {
  std::vector<double> ours, floor;
};
Latencies alternate(int count, Arrivals& ours, Arrivals& floor,
                    const std::function<Clock::time_point(bool ours, int n)>& deliver) {
  Latencies result;
  for (int first = 0, round = 0; first < count; first += LATENCY_BATCH, ++round) {
    int last = std::min(count, first + LATENCY_BATCH);
    for (int pass = 0; pass < 2; ++pass) {
      bool our_side = (pass == 0) == (round % 2 == 0);
      for (int n = first; n < last; ++n) {
        auto from = deliver(our_side, n);
        auto shown = (our_side ? ours : floor).await(n);
        (our_side ? result.ours : result.floor).push_back(ms_between(from, shown));
      }
    }
  }
  return result;
}

void print_latencies(const char* name, int count, const Latencies& latencies) {
  std::printf("bench=%s messages=%d p50_ms=%.3f p99_ms=%.3f floor_p50_ms=%.3f floor_p99_ms=%.3f",
              name, count, percentile(latencies.ours, 0.5), percentile(latencies.ours, 0.99),
              percentile(latencies.floor, 0.5), percentile(latencies.floor, 0.99));
}

bool record_into(Arrivals& arrivals, const Message& message) {
  arrivals.record(message.body);
  return true;
}

}  // namespace

int recv_direct(int messages) {
  Home home = fresh_home("recv-direct");
  Arrivals ours(messages), floor(messages);
  RunningListener listener(home, "target", [&](const Message& m) { return record_into(ours, m); });
  // The floor has a perch of its own, so that neither side waits on the other's locks.
  fs::path floor_dir = home.vynery / "floor-target";
  fs::create_directories(floor_dir);
  BareReceiver receiver(floor_dir.string(), [&](const std::string& body) { floor.record(body); });
  register_bare(home, "floor-target", receiver.port());
  auto latencies = alternate(messages, ours, floor, [&](bool our_side, int n) {
    auto start = Clock::now();
    std::string body = "a short message of the usual size, m" + std::to_string(n);
    if (our_side) {
      send_directly(home, "target", body);
    } else {
      floor_direct_send(home.vynery.string(), "floor-target", body);
    }
    return start;
  });
  print_latencies("recv-direct", messages, latencies);
  std::printf("\n");
  fs::remove_all(home.root);
  return 0;
}

int recv_spooled(int messages) {
  Home home = fresh_home("recv-spooled");
  Arrivals ours(messages), floor(messages);
  RunningListener listener(home, "target", [&](const Message& m) { return record_into(ours, m); });
  fs::path our_dir = home.vynery / "target";
  fs::path floor_dir = home.vynery / "floor-target";
  fs::create_directories(floor_dir);
  BareWatcher watcher(floor_dir.string(), [&](const std::string& body) { floor.record(body); });
  std::vector<double> wake_ours, wake_floor;
  auto latencies = alternate(messages, ours, floor, [&](bool our_side, int n) {
    std::this_thread::sleep_for(SPACING);
    std::string body = "a short message of the usual size, m" + std::to_string(n);
    auto start = Clock::now();
    if (our_side) {
      auto queued = enqueue_at(our_dir, "bench", body);
      if (!queued) throw std::runtime_error("cannot append: " + queued.error().message);
    } else {
      floor_spool_append(floor_dir.string(), body);
    }
    auto appended = Clock::now();
    (our_side ? wake_ours : wake_floor).push_back(ms_between(start, appended));
    return start;
  });
  // The append's own time, subtracted message by message, leaves the wake-up alone.
  Latencies wake = latencies;
  for (std::size_t i = 0; i < wake.ours.size(); ++i) wake.ours[i] -= wake_ours[i];
  for (std::size_t i = 0; i < wake.floor.size(); ++i) wake.floor[i] -= wake_floor[i];
  print_latencies("recv-spooled", messages, latencies);
  std::printf(" wake_p50_ms=%.3f wake_p99_ms=%.3f floor_wake_p50_ms=%.3f floor_wake_p99_ms=%.3f\n",
              percentile(wake.ours, 0.5), percentile(wake.ours, 0.99), percentile(wake.floor, 0.5),
              percentile(wake.floor, 0.99));
  fs::remove_all(home.root);
  return 0;
}

namespace {

// Start-up and run() until `messages` are shown; seconds, and the start-up's share of them.
std::pair<double, double> drain_with_listener(const Home& home, const std::string& id,
                                              int messages) {
  int shown = 0;
  std::int64_t last_id = 0;
  bool in_order = true;
  auto start = Clock::now();
  auto listener = Listener::start(home, id);
  if (!listener) throw std::runtime_error("cannot start the listener: " + listener.error().message);
  auto started = Clock::now();
  auto ran = listener->run([&](const Message& message) {
    in_order = in_order && message.id > last_id;
    last_id = message.id;
    return ++shown < messages;
  });
  auto end = Clock::now();
  listener->close();
  if (!ran) throw std::runtime_error("listener: " + ran.error().message);
  if (shown != messages || !in_order) throw std::runtime_error("the drain was incomplete");
  return {ms_between(start, end) / 1000, ms_between(start, started) / 1000};
}

double drain_bare(const fs::path& dir, int messages) {
  auto start = Clock::now();
  int taken = floor_drain(dir.string());
  auto end = Clock::now();
  if (taken != messages) throw std::runtime_error("the floor's drain was incomplete");
  return ms_between(start, end) / 1000;
}

// "tmpfs" for a home in memory, where a commit's sync costs nothing; else "disk".
std::string file_system_of(const fs::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC) return "tmpfs";
  return "disk";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int recv_drain(int messages, int rounds) {
  Home home = fresh_home("recv-drain");
  std::vector<double> ours, floor, startup;
  for (int round = 0; round < rounds; ++round) {
    std::string id = "drain-" + std::to_string(round);
    fs::path our_dir = home.vynery / id, floor_dir = home.vynery / ("floor-" + id);
    fs::create_directories(our_dir);
    fs::create_directories(floor_dir);
    fill_spool(our_dir.string(), messages);
    fill_spool(floor_dir.string(), messages);
    auto run_ours = [&] {
      auto [seconds, start_seconds] = drain_with_listener(home, id, messages);
      ours.push_back(seconds);
      startup.push_back(start_seconds);
    };
    auto run_floor = [&] { floor.push_back(drain_bare(floor_dir, messages)); };
    if (round % 2 == 0) {
      run_ours();
      run_floor();
    } else {
      run_floor();
      run_ours();
    }
  }
  auto total = [](const std::vector<double>& seconds) {
    return std::accumulate(seconds.begin(), seconds.end(), 0.0);
  };
  double ours_rate = messages * rounds / total(ours);
  double floor_rate = messages * rounds / total(floor);
  std::printf(
      "bench=recv-drain messages=%d rounds=%d spool_on=%s ours_per_s=%.0f "
      "floor_per_s=%.0f ratio=%.3f startup_ms=%.2f\n",
      messages, rounds, file_system_of(home.root).c_str(), ours_rate, floor_rate,
      floor_rate / ours_rate, median(startup) * 1000);
  fs::remove_all(home.root);
  return 0;
}

namespace {

// What one burst showed: how often each message was shown, and in which order per sender.
class BurstLedger {
 public:
  BurstLedger(int senders, int each) : each_(each), times_(senders * each, 0), last_(senders, -1) {}
  void record(const std::string& body) {
    std::lock_guard lock(mutex_);
    int sender = std::atoi(body.c_str() + 1);
    int n = number_of(body);
    ++times_[sender * each_ + n];
    if (n <= last_[sender]) ++out_of_order_;
    last_[sender] = std::max(last_[sender], n);
    last_shown_ = Clock::now();
    ++shown_;
    changed_.notify_all();
  }
  // Waits until every message was shown once, or until nothing was shown for BURST_SETTLE.
  void settle() {
    std::unique_lock lock(mutex_);
    while (shown_ < static_cast<int>(times_.size())) {
      int before = shown_;
      changed_.wait_for(lock, BURST_SETTLE, [&] { return shown_ != before; });
      if (shown_ == before) return;
    }
  }
  Clock::time_point last_shown() const { return last_shown_; }
  int lost() const { return static_cast<int>(std::count(times_.begin(), times_.end(), 0)); }
  int twice() const {
    return static_cast<int>(
        std::count_if(times_.begin(), times_.end(), [](int t) { return t > 1; }));
  }
  int out_of_order() const { return out_of_order_; }

 private:
  int each_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> times_;
  std::vector<int> last_;
  int out_of_order_ = 0;
  int shown_ = 0;
  Clock::time_point last_shown_;
};

// Runs `senders` threads that each call send(sender, n) for n in [0, each); seconds from the
// start to the last message shown.
double burst(int senders, int each, BurstLedger& ledger,
             const std::function<void(int sender, int n)>& send) {
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (int n = 0; n < each; ++n) send(s, n);
    });
  }
  for (auto& thread : threads) thread.join();
  ledger.settle();
  return ms_between(start, ledger.last_shown()) / 1000;
}

std::string burst_body(int sender, int n) {
  return std::string("s")
      .append(std::to_string(sender))
      .append("-a short message of the usual size, m")
      .append(std::to_string(n));
}

}  // namespace

int recv_burst(int senders, int each) {
  Home home = fresh_home("recv-burst");
  BurstLedger ours(senders, each), floor(senders, each);
  // A send that waits SEND_CONNECT_LIMIT for the listener's end counts the message as taken
  // and goes on with the next: such slow sends are counted beside the order they broke.
  std::atomic<int> spooled{0}, failed{0}, slow{0};
  double our_seconds = 0, floor_seconds = 0;
  {
    RunningListener listener(home, "target", [&](const Message& message) {
      ours.record(message.body);
      return true;
    });
    our_seconds = burst(senders, each, ours, [&](int s, int n) {
      auto start = Clock::now();
      auto sent = send_result(home, "target", "bench", burst_body(s, n));
      if (Clock::now() - start >= SEND_CONNECT_LIMIT) ++slow;
      if (!sent)
        ++failed;
      else if (sent->status != SendStatus::Sent)
        ++spooled;
    });
  }
  {
    fs::path floor_dir = home.vynery / "floor-target";
    fs::create_directories(floor_dir);
    BareReceiver receiver(floor_dir.string(), [&](const std::string& body) { floor.record(body); });
    register_bare(home, "floor-target", receiver.port());
    floor_seconds = burst(senders, each, floor, [&](int s, int n) {
      floor_direct_send(home.vynery.string(), "floor-target", burst_body(s, n));
    });
  }
  int total = senders * each;
  double ours_rate = total / our_seconds, floor_rate = total / floor_seconds;
  std::printf(
      "bench=recv-burst senders=%d each=%d ours_per_s=%.0f floor_per_s=%.0f ratio=%.3f "
      "lost=%d twice=%d out_of_order=%d slow_sends=%d spooled=%d failed=%d floor_lost=%d\n",
      senders, each, ours_rate, floor_rate, floor_rate / ours_rate, ours.lost(), ours.twice(),
      ours.out_of_order(), slow.load(), spooled.load(), failed.load(), floor.lost());
  fs::remove_all(home.root);
  // Printed, not failed: the figures above are the report, lost and twice included.
  if (ours.lost() != 0 || ours.twice() != 0) {
    std::fprintf(stderr, "recv-burst: messages were lost or shown twice\n");
  }
  return 0;
}

}  // namespace vyn::bench
