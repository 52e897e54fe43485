#include "vyn/listen.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/id_case.h"
#include "common/perch_path.h"
#include "common/perch_record.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/types.h"
#include "platform/dir_watch.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/peer.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/shutdown.h"
#include "platform/socket.h"
#include "vyn/send.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long an accept waits before looking at the closing flag again.
constexpr std::chrono::milliseconds ACCEPT_SLICE{200};
// How long a served connection waits for its sender's end after the message is stored.
constexpr std::chrono::seconds SENDER_END_LIMIT{2};

std::string text_of(const fs::path& path) { return platform::path_text_lossy(path); }

std::expected<void, std::string> make_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + text_of(dir) + ": " + ec.message());
  return {};
}

// Reads whatever the sender still sends until it ends its side, so that closing afterwards
// is the orderly end it waits for (closing on unread bytes would reset the connection).
void await_sender_end(platform::TcpStream& stream) {
  const auto deadline = Clock::now() + SENDER_END_LIMIT;
  char discard[512];
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto got = stream.read_some(discard, std::max(left, std::chrono::milliseconds(1)));
    if (!got || *got == 0) return;
  }
}

}  // namespace

void catch_shutdown_requests() { platform::catch_shutdown_requests(); }

struct Listener::State {
  Home home;
  std::string id;
  fs::path dir;
  std::string address;
  std::string started;
  std::uint32_t pid = platform::current_pid();
  std::optional<Connection> spool;
  std::optional<ClaimStatement> claims;  // on `spool`, which it must not outlive
  std::int64_t last_taken = 0;  // the highest id run() has taken
  std::mutex append_mutex;
  std::optional<Connection> append_db;
  std::optional<platform::TcpListener> socket;
  platform::DirectoryWatch watch;
  bool registered = false;
  bool ready_made = false;
  bool closed = false;

  std::atomic<bool> stop_requested{false};
  std::atomic<bool> closing{false};
  std::thread acceptor;

  // Connections being served: each thread marks itself done; the acceptor joins finished
  // ones and waits while MAX_CONNECTIONS are busy.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Worker> workers;
  int busy = 0;

  State(const Home& h, std::string_view i, fs::path d)
      : home(h), id(i), dir(std::move(d)), watch(platform::DirectoryWatch::open(dir)) {}

  StoreResult<std::optional<Message>> claim();
  void accept_loop();
  void serve(platform::TcpStream stream);
  void join_finished_workers();
  void shut_down();
};

// Claims and the connections' appends take turns through append_mutex: a claim that ran into
// an append's write lock would sleep in SQLite's busy handler for milliseconds, and the
// directory watch wakes the claimer during every append.
StoreResult<std::optional<Message>> Listener::State::claim() {
  std::lock_guard lock(append_mutex);
  auto taken = claims->next(last_taken);
  if (taken && !*taken && last_taken > 0) {
    // Nothing above the last id taken. Before waiting, one look at the whole spool finds a
    // row below it that another tool has made pending again.
    taken = claims->next();
  }
  return taken;
}

void Listener::State::join_finished_workers() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mutex);
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), workers, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : finished) worker.thread.join();
}

void Listener::State::accept_loop() {
  while (!closing.load()) {
    join_finished_workers();
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return busy < MAX_CONNECTIONS || closing.load(); });
      if (closing.load()) break;
    }
    auto accepted = socket->accept(ACCEPT_SLICE);
    if (!accepted) continue;  // no connection yet, or one that failed while accepted
    // The owner is looked up at once, while the connecting socket surely still exists.
    if (!platform::peer_is_same_user(*accepted)) {
      accepted->reset();
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex);
    ++busy;
    workers.push_back(Worker{std::thread([this, done, stream = std::move(*accepted)]() mutable {
                               serve(std::move(stream));
                               {
                                 std::lock_guard inner(mutex);
                                 --busy;
                               }
                               done->store(true);
                               changed.notify_all();
                             }),
                             done});
  }
}

// One connection: its frame, stored in the spool on a connection of its own, then the
// orderly end that tells the sender it was stored. Any failure resets the connection
// instead, so that the sender keeps the message and spools it itself.
void Listener::State::serve(platform::TcpStream stream) {
  auto payload = read_frame(stream, FRAME_READ_LIMIT, &closing);
  if (!payload) {
    stream.reset();
    return;
  }
  Payload message = parse_payload(*payload);
  {
    std::lock_guard lock(append_mutex);
    if (!append_db) {
      auto db = open_spool(dir);
      if (db) append_db.emplace(std::move(*db));
    }
    if (!append_db || !append_message(*append_db, dir, message.from, message.body)) {
      stream.reset();
      return;
    }
  }
  await_sender_end(stream);
  stream.close();
  watch.wake();
}

void Listener::State::shut_down() {
  if (closed) return;
  closed = true;
  // First what tells senders this agent listens, so that new messages go to the spool.
  if (ready_made) {
    std::error_code ignored;
    fs::remove(ready_path(dir), ignored);
  }
  // A row that cannot be removed names a dead pid, which the next send or doctor prunes.
  if (registered) (void)remove_listener(id, pid, home.vynery);
  closing.store(true);
  changed.notify_all();
  if (acceptor.joinable()) acceptor.join();
  std::list<Worker> remaining;
  {
    std::lock_guard lock(mutex);
    remaining.swap(workers);
  }
  for (auto& worker : remaining) worker.thread.join();
  if (socket) socket->close();
  platform::stop_waking(&watch);
  if (platform::shutdown_requested()) platform::shutdown_finished();
}

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::Listener(Listener&& other) noexcept = default;
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Listener::~Listener() { close(); }

const std::string& Listener::id() const { return state_->id; }
const std::string& Listener::address() const { return state_->address; }

void Listener::stop() {
  state_->stop_requested.store(true);
  state_->watch.wake();
}

void Listener::close() {
  if (state_) state_->shut_down();
}

std::expected<Listener, std::string> Listener::start(const Home& home, std::string_view id) {
  auto perch = resolve_perch(home, id);
  if (!perch) return std::unexpected("not a valid agent id: \"" + std::string(id) + "\"");
  if (auto holder = other_live_listener(id, home.vynery)) {
    return std::unexpected(std::string(id) + " is already listening (pid " +
                           std::to_string(*holder) + ")");
  }
  if (auto refused = case_twin_refusal(home, id)) return std::unexpected(*refused);
  ensure_layout(home);
  if (auto made = make_directory(perch->dir); !made) return std::unexpected(made.error());
  auto record = own_perch_record(id, "listen", perch->dir);
  if (auto written = write_info_json(perch->dir, record); !written) {
    return std::unexpected(written.error());
  }

  auto state = std::make_unique<State>(home, id, perch->dir);
  state->started = record.started;
  auto spool = open_spool(perch->dir);
  if (!spool) {
    return std::unexpected("cannot open the spool of " + std::string(id) + ": " +
                           spool.error().message);
  }
  state->spool.emplace(std::move(*spool));
  auto claims = ClaimStatement::prepare(*state->spool);
  if (!claims) {
    return std::unexpected("cannot read the spool of " + std::string(id) + ": " +
                           claims.error().message);
  }
  state->claims.emplace(std::move(*claims));
  auto socket = platform::TcpListener::listen_loopback();
  if (!socket) return std::unexpected("cannot listen on 127.0.0.1: " + socket.error().message());
  state->address = "127.0.0.1:" + std::to_string(socket->port());
  state->socket.emplace(std::move(*socket));
  platform::wake_on_shutdown(&state->watch);
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->accept_loop(); });
  Listener listener(std::move(state));  // from here on, close() undoes what was done

  if (auto row = register_listener(id, raw->address, raw->pid, raw->started, home.vynery); !row) {
    return std::unexpected("cannot register " + std::string(id) + ": " + row.error().message);
  }
  raw->registered = true;
  if (auto failed = platform::write_file_no_follow(ready_path(raw->dir), "")) {
    return std::unexpected("cannot create " + text_of(ready_path(raw->dir)) + ": " +
                           failed.message());
  }
  raw->ready_made = true;
  return listener;
}

std::expected<void, std::string> Listener::run(const std::function<bool(const Message&)>& show,
                                               std::optional<Clock::time_point> deadline) {
  State& s = *state_;
  for (;;) {
    if (s.stop_requested.exchange(false) || platform::shutdown_requested()) return {};
    if (deadline && Clock::now() >= *deadline) return {};
    auto taken = s.claim();
    if (!taken) {
      return std::unexpected("cannot read the spool of " + s.id + ": " + taken.error().message);
    }
    if (*taken) {
      s.last_taken = std::max(s.last_taken, (*taken)->id);
      if (!show(**taken)) return {};
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(LISTEN_POLL);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    s.watch.wait(wait);
  }
}

ExecReport answer_with_command(const Home& home, std::string_view self_id,
                               const std::string& command, const Message& message) {
  ExecReport report;
  auto ran = platform::run_shell(
      command, message.body,
      {{"VYN_FROM", message.from}, {"VYN_MESSAGE_ID", std::to_string(message.id)}}, EXEC_LIMIT);
  if (!ran) {
    report.failure = ran.error().message();
    return report;
  }
  report.exit_code = ran->exit_code;
  report.timed_out = ran->timed_out;
  std::string_view reply = trim_unicode(ran->out);
  if (reply.empty() || ran->timed_out) return report;
  report.reply = std::string(reply);
  if (!message.from.empty()) report.sent = send_result(home, message.from, self_id, reply);
  return report;
}

}  // namespace vyn
