#include "vyn/listen.h"
#include "common/perch_store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/liveness.h"
#include "common/history.h"
#include "common/id_case.h"
#include "common/perch_path.h"
#include "common/perch_record.h"
#include "common/protocol.h"
#include "common/reader_lock.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/child_process.h"
#include "platform/dir_watch.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/peer.h"
#include "platform/process.h"
#include "platform/shutdown.h"
#include "platform/socket.h"
#include "vyn/display.h"
#include "vyn/send.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long an accept waits before looking at the closing flag again; closing also wakes it
// at once with a connection of its own.
constexpr std::chrono::milliseconds ACCEPT_SLICE{1000};
// How long a served connection waits for its sender's end after the acknowledgement.
constexpr std::chrono::seconds SENDER_END_LIMIT{2};
// How long start() waits for a listener lock that an instant's probe (the doctor's, a
// ring's) may hold.
constexpr std::chrono::milliseconds LOCK_WAIT{200};

std::string text_of(const fs::path& path) { return platform::path_text_lossy(path); }

Result<void> make_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::io("cannot create " + text_of(dir) + ": " + ec.message()));
  return {};
}

Error already_listening(std::string_view id, std::uint32_t pid) {
  return Error::claimed(std::string(id) + " is already listening (pid " + std::to_string(pid) + ")");
}

// Takes the perch's listener lock, which this process then holds for the listener's life.
Result<platform::FileLock> lock_perch(std::string_view id, const fs::path& dir) {
  const fs::path path = listener_lock_path(dir);
  auto lock = platform::FileLock::acquire(path, LOCK_WAIT);
  if (!lock) {
    return std::unexpected(Error::io("cannot lock " + text_of(path) + ": " + lock.error().message()));
  }
  if (!*lock) return std::unexpected(already_listening(id, listener_lock_holder(dir).value_or(0)));
  if (auto written = (*lock)->write_content(std::to_string(platform::current_pid())); !written) {
    return std::unexpected(
        Error::io("cannot write " + text_of(path) + ": " + written.error().message()));
  }
  return std::move(**lock);
}

}  // namespace

void catch_shutdown_requests() { platform::catch_shutdown_requests(); }

// Connections are served by a pool of worker threads, started as connections need them (at
// most MAX_CONNECTIONS) and kept for the next ones. The acceptor hands each accepted
// connection over through `waiting`; while MAX_CONNECTIONS are queued or being served it
// accepts no more, and further senders wait in the backlog.
class Listener::Connections {
 public:
  using Serve = std::function<void(platform::TcpStream)>;
  explicit Connections(Serve serve) : serve_(std::move(serve)) {}
  ~Connections() { stop(); }

  // Waits for room, then queues `stream` for a worker; false when closing. A connection
  // that no worker can take (none could be started) is reset, so its sender spools.
  bool hand_over(platform::TcpStream stream) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return in_service_ < MAX_CONNECTIONS || closing_; });
    if (closing_) return false;
    if (idle_ == 0 && workers_.size() < static_cast<std::size_t>(MAX_CONNECTIONS)) {
      start_worker();
    }
    if (workers_.empty()) {
      stream.reset();
      return true;
    }
    ++in_service_;
    waiting_.push_back(std::move(stream));
    work_.notify_one();
    return true;
  }

  // Makes the workers end once the connection each is serving is done; those still waiting
  // for a worker are reset. Joins them all.
  void stop() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      for (auto& stream : waiting_) stream.reset();
      waiting_.clear();
      workers.swap(workers_);
    }
    work_.notify_all();
    room_.notify_all();
    for (auto& worker : workers) worker.join();
  }

 private:
  // A thread that cannot be made leaves the pool as it is; the caller resets the connection.
  void start_worker() {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return !waiting_.empty() || closing_; });
      --idle_;
      if (closing_) return;
      platform::TcpStream stream = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      serve_(std::move(stream));
      lock.lock();
      --in_service_;
      room_.notify_one();
    }
  }

  Serve serve_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<platform::TcpStream> waiting_;
  std::vector<std::thread> workers_;
  int in_service_ = 0;  // queued or being served
  int idle_ = 0;
  bool closing_ = false;
};

struct Listener::State {
  Home home;
  std::string id;
  fs::path dir;
  std::string address;
  std::string started;
  std::uint32_t pid = platform::current_pid();
  platform::FileLock lock;  // held for the listener's whole life
  std::optional<Connection> spool;
  std::optional<PendingReader> reader;            // on `spool`, which it must not outlive
  std::optional<platform::FileLock> reader_lock;  // taken by the first run(), kept till the end
  std::int64_t last_taken = 0;                    // the highest id run() has taken
  std::chrono::seconds retention;  // of the perch's history
  std::int64_t taken_since_archive = 0;
  std::int64_t taken_when_looked = 0;  // taken_since_archive when a look last moved nothing
  bool archive_due = true;  // what earlier readers left moves at the first quiet moment
  std::mutex append_mutex;
  std::optional<Connection> append_db;
  FrameBudget frame_budget;
  std::optional<platform::TcpListener> socket;
  platform::DirectoryWatch watch;
  bool registered = false;
  bool ready_made = false;
  bool closed = false;

  std::atomic<bool> stop_requested{false};
  std::atomic<bool> closing{false};
  std::unique_ptr<Connections> connections;
  std::thread acceptor;

  State(const Home& h, std::string_view i, fs::path d, platform::FileLock l)
      : home(h),
        id(i),
        dir(std::move(d)),
        lock(std::move(l)),
        retention(retention_setting(h)),
        watch(platform::DirectoryWatch::open(dir)) {}

  Result<std::optional<Message>> claim();
  Result<bool> mark_delivered(std::int64_t message_id);
  Result<void> lock_for_reading();
  void archive_delivered_rows(std::int64_t at_least);
  void accept_loop();
  void serve(platform::TcpStream stream);
  std::optional<std::int64_t> store(const Payload& message);
  void take_back(std::int64_t message_id);
  void wake_acceptor();
  void shut_down();
};

// Looks for the next pending message, leaving it pending until it has been shown. Reads,
// marks and the connections' appends take turns through append_mutex: one that ran into an
// append's write lock would sleep in SQLite's busy handler for milliseconds, and the
// directory watch wakes the reader during every append.
Result<std::optional<Message>> Listener::State::claim() {
  std::lock_guard lock(append_mutex);
  auto taken = reader->next(last_taken);
  if (taken && !*taken && last_taken > 0) {
    // Nothing above the last id taken. Before waiting, one look at the whole spool finds a
    // row below it that another tool has made pending again.
    taken = reader->next();
  }
  return taken;
}

// Between two moves the spool gains at most ARCHIVE_BATCH delivered rows. A move that fails
// leaves the rows in the spool for the next one; one that finds fewer than `at_least` rows to
// move leaves them for later too.
void Listener::State::archive_delivered_rows(std::int64_t at_least) {
  std::lock_guard lock(append_mutex);
  auto now = now_secs();
  if (!now) return;
  auto moved = archive_delivered(dir, *now, retention, at_least);
  if (!moved || *moved > 0 || at_least <= 1) taken_since_archive = 0;
  taken_when_looked = taken_since_archive;
  archive_due = false;
}

Result<bool> Listener::State::mark_delivered(std::int64_t message_id) {
  std::lock_guard lock(append_mutex);
  return reader->mark_delivered(message_id);
}

// The listener is the perch's reader for the rest of its life (reader_lock.h).
Result<void> Listener::State::lock_for_reading() {
  if (reader_lock) return {};
  auto lock = take_reader_lock(dir, ReaderRole::Listen, READER_WAIT);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) {
    auto holder = reader_holder(dir);
    // The listener would be the perch's reader for good: another one claims it.
    return std::unexpected(
        Error::claimed(id + "'s messages are being taken by another reader" +
                       (holder ? " (pid " + std::to_string(holder->pid) + ")" : "")));
  }
  reader_lock.emplace(std::move(**lock));
  return {};
}

void Listener::State::accept_loop() {
  while (!closing.load()) {
    auto accepted = socket->accept(ACCEPT_SLICE);
    if (!accepted || closing.load()) continue;  // no connection yet, or one that failed
    // The owner is looked up at once, while the connecting socket surely still exists.
    if (!platform::peer_is_same_user(*accepted)) {
      accepted->reset();
      continue;
    }
    if (!connections->hand_over(std::move(*accepted))) break;
  }
}

// Stores one message on the connections' own spool connection; its id, or nothing when it
// could not be stored.
std::optional<std::int64_t> Listener::State::store(const Payload& message) {
  std::lock_guard lock(append_mutex);
  if (!append_db) {
    auto db = open_spool(dir);
    if (db) append_db.emplace(std::move(*db));
  }
  if (!append_db) return std::nullopt;
  auto stored = append_message(*append_db, dir, message.from, message.body);
  if (!stored) return std::nullopt;
  return *stored;
}

// The sender gave up on the acknowledgement and spools its own copy: this one goes, unless
// it was taken meanwhile (then the message is shown twice, never lost).
void Listener::State::take_back(std::int64_t message_id) {
  std::lock_guard lock(append_mutex);
  if (append_db) (void)retract_message(*append_db, message_id);
}

// One connection: its frame, stored in the spool, then the acknowledgement that tells the
// sender so. Any failure before the store resets the connection instead, so that the sender
// keeps the message and spools it itself. A frame with nothing but white space in its body
// is refused as send refuses it.
void Listener::State::serve(platform::TcpStream stream) {
  FrameLease lease(frame_budget);
  auto payload = read_frame(stream, FRAME_READ_LIMIT, &closing, &lease);
  if (!payload) {
    stream.reset();
    return;
  }
  Payload message = parse_payload(*payload);
  if (trim_unicode(message.body).empty()) {
    stream.reset();
    return;
  }
  auto stored = store(message);
  if (!stored) {
    stream.reset();
    return;
  }
  if (!acknowledge_stored(stream, SENDER_END_LIMIT)) take_back(*stored);
  stream.close();
  watch.wake();
}

// An accept that waits for its slice would hold the listener's end for up to that long; a
// connection of our own ends the wait at once.
void Listener::State::wake_acceptor() {
  auto address = platform::parse_socket_address(this->address);
  if (!address) return;
  auto wake = platform::TcpStream::connect(*address, std::chrono::milliseconds(200));
  if (wake) wake->reset();
}

void Listener::State::shut_down() {
  if (closed) return;
  closed = true;
  // First what tells senders this agent listens, so that new messages go to the spool.
  if (ready_made) {
    std::error_code ignored;
    fs::remove(ready_path(dir), ignored);
  }
  // A row that cannot be removed is no longer live once the lock goes, and the next
  // listener, send or doctor replaces or prunes it.
  if (registered) (void)remove_listener(id, pid, home.vynery);
  closing.store(true);
  if (acceptor.joinable()) {
    wake_acceptor();
    acceptor.join();
  }
  if (connections) connections->stop();
  if (socket) socket->close();
  platform::stop_waking(&watch);
  // What run() took since the last move, should it have ended before the spool ran empty.
  if (taken_since_archive > taken_when_looked) archive_delivered_rows(MOVE_AT_LEAST);
  lock.release();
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

Result<Listener> Listener::start(const Invocation& invocation, std::string_view id) {
  const Home& home = invocation.home;
  auto perch = resolve_perch(home, id);
  if (!perch || !is_creatable_agent_id(id)) {
    return std::unexpected(Error::invalid_id(invalid_agent_id_message(id)));
  }
  // An agent-side listener holds no lock of ours; its live registry row refuses us too.
  if (auto holder = other_live_listener(home, id))
    return std::unexpected(already_listening(id, *holder));
  if (auto allowed = refuse_case_twin(home, id); !allowed) {
    return std::unexpected(allowed.error());
  }
  ensure_layout(home);
  if (auto made = make_directory(perch->dir); !made) return std::unexpected(made.error());
  auto lock = lock_perch(id, perch->dir);
  if (!lock) return std::unexpected(lock.error());
  auto record = own_perch_record(id, "listen", perch->dir, invocation.session_id);
  if (auto written = write_info_json(perch->dir, record); !written) {
    return std::unexpected(written.error());
  }

  auto state = std::make_unique<State>(home, id, perch->dir, std::move(*lock));
  state->started = record.started;
  auto spool = open_spool_for_reader(perch->dir);
  if (!spool) {
    return std::unexpected(in_context("cannot open the spool of " + std::string(id) + ": ",
                                      spool.error()));
  }
  state->spool.emplace(std::move(*spool));
  auto reader = PendingReader::prepare(*state->spool);
  if (!reader) {
    return std::unexpected(unreadable_spool(id, reader.error()));
  }
  state->reader.emplace(std::move(*reader));
  auto socket = platform::TcpListener::listen_loopback();
  if (!socket) {
    return std::unexpected(Error::io("cannot listen on 127.0.0.1: " + socket.error().message()));
  }
  state->address = "127.0.0.1:" + std::to_string(socket->port());
  state->socket.emplace(std::move(*socket));
  platform::wake_on_shutdown(&state->watch);
  State* raw = state.get();
  raw->connections = std::make_unique<Connections>(
      [raw](platform::TcpStream stream) { raw->serve(std::move(stream)); });
  try {
    state->acceptor = std::thread([raw] { raw->accept_loop(); });
  } catch (const std::system_error& error) {
    return std::unexpected(Error::io(std::string("cannot start the listener's thread: ") + error.what()));
  }
  Listener listener(std::move(state));  // from here on, close() undoes what was done

  if (auto row = register_listener(id, raw->address, raw->pid, raw->started, home.vynery); !row) {
    return std::unexpected(in_context("cannot register " + std::string(id) + ": ", row.error()));
  }
  raw->registered = true;
  if (auto failed = platform::write_file_no_follow(ready_path(raw->dir), "")) {
    return std::unexpected(
        Error::io("cannot create " + text_of(ready_path(raw->dir)) + ": " + failed.message()));
  }
  raw->ready_made = true;
  return listener;
}

Result<void> Listener::run(const std::function<bool(const Message&)>& show,
                           std::optional<Clock::time_point> deadline) {
  State& s = *state_;
  if (auto locked = s.lock_for_reading(); !locked) return std::unexpected(locked.error());
  for (;;) {
    if (s.stop_requested.exchange(false) || platform::shutdown_requested()) return {};
    auto taken = s.claim();
    if (!taken) {
      return std::unexpected(unreadable_spool(s.id, taken.error()));
    }
    if (*taken) {
      if (!show(**taken)) return {};  // not shown: it stays pending
      if (auto marked = s.mark_delivered((*taken)->id); !marked) {
        return std::unexpected(
            in_context("cannot mark a message of " + s.id + " delivered: ", marked.error()));
      }
      s.last_taken = std::max(s.last_taken, (*taken)->id);
      if (++s.taken_since_archive >= ARCHIVE_BATCH) s.archive_delivered_rows(1);
      continue;
    }
    // An idle listener looks again only after it has taken more.
    if (s.archive_due || s.taken_since_archive > s.taken_when_looked) {
      s.archive_delivered_rows(MOVE_AT_LEAST);
    }
    // Checked only once nothing is pending: a deadline that has passed (a zero timeout
    // among them) still lets run() take what is waiting now.
    if (deadline && Clock::now() >= *deadline) return {};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(LISTEN_POLL);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    s.watch.wait(wait);
  }
}

namespace {

// The answer goes to a live sender as any message does. A sender that is not live may be a
// ring waiting for it: the answer is stored in its spool, linked to the request it answers.
Result<SendOutcome> answer_sender(const Home& home, std::string_view self_id,
                                  const Message& request, std::string_view answer) {
  if (target_is_live(home, request.from)) return send_result(home, request.from, self_id, answer);
  const std::string name = request.from;
  auto sender = resolve_perch(home, request.from);
  auto self = resolve_perch(home, self_id);
  if (!sender || !self || !path_exists(sender->dir)) {
    return SendOutcome{name, SendStatus::NoPerch, false};
  }
  auto stored = enqueue_at(sender->dir, self_id, answer, answer_token(self->id, request.id));
  if (stored) return SendOutcome{name, SendStatus::Queued, true};
  if (stored.error().is(ErrorCode::Closed)) {
    return SendOutcome{name, SendStatus::NoPerch, false};
  }
  return std::unexpected(queue_failure(name, stored.error()));
}

}  // namespace

void Listener::keep_history_for(std::chrono::seconds retention) { state_->retention = retention; }

ExecReport answer_with_command(const Home& home, std::string_view self_id,
                               const std::string& command, const Message& message) {
  ExecReport report;
  platform::ChildSetup setup{
      .input = message.body,
      .extra_env = {{"VYN_FROM", message.from}, {"VYN_MESSAGE_ID", std::to_string(message.id)}},
      .error_stream = platform::ErrorStream::Inherit};
  platform::ChildStops stops{
      .limit = EXEC_LIMIT, .max_output = ANSWER_LIMIT, .cancelled = platform::shutdown_requested};
  auto ran = platform::run_child(platform::Command::shell(command), std::move(setup), stops);
  if (!ran) {
    report.failure = ran.error().message();
    return report;
  }
  report.exit_code = ran->exit_code;
  report.timed_out = ran->timed_out;
  report.output_too_large = ran->output_too_large;
  report.cancelled = ran->cancelled;
  std::string_view reply = trim_unicode(ran->out);
  if (reply.empty() || ran->exit_code != 0) return report;
  report.reply = std::string(reply);
  if (!message.from.empty()) report.sent = answer_sender(home, self_id, message, reply);
  return report;
}

}  // namespace vyn
