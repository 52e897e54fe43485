#include "vyn/listen.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/history.h"
#include "common/id_case.h"
#include "common/liveness.h"
#include "common/message.h"
#include "common/path_probe.h"
#include "common/perch_files.h"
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
#include "platform/deadline.h"
#include "platform/dir_watch.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/file_mode.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shutdown.h"
#include "platform/socket.h"
#include "vyn/agent_id.h"
#include "vyn/connection_server.h"
#include "vyn/delivery.h"
#include "vyn/display.h"
#include "vyn/errors.h"
#include "vyn/send.h"
#include "vyn/target.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long start() waits for a listener lock that an instant's probe (the doctor's, a
// ring's) may hold.
constexpr std::chrono::milliseconds LOCK_WAIT{200};
// How soon a reader whose message the budget cannot hold yet looks again; frames give their
// bytes back within a frame's read.
constexpr std::chrono::milliseconds BUDGET_RETRY{10};

std::string text_of(const fs::path& path) { return platform::path_text_lossy(path); }

Result<void> make_directory(const fs::path& dir) {
  if (auto failed = platform::create_private_directories(dir)) {
    return std::unexpected(Error::io("cannot create " + text_of(dir) + ": " + failed.message()));
  }
  return {};
}

Error already_listening(std::string_view id, std::uint32_t pid) {
  return Error::claimed(std::string(id) + " is already listening (pid " + std::to_string(pid) +
                        ")");
}

// The refusal while another process holds the perch's listener lock. The listener that took
// it wrote its pid there; a lock that outlived that listener is kept by a process that got a
// handle to it from the listener (or by a holder still ending), and the refusal says so
// rather than name a listener that is gone.
Error lock_refusal(std::string_view id, const fs::path& dir, std::uint32_t pid) {
  const std::string held = std::string(id) + "'s listener lock is held by another process";
  if (pid == 0) return Error::claimed(held + " (the lock names no pid)");
  if (!names_lock_writer(listener_lock_path(dir), pid)) {
    return Error::claimed(held + " (the lock names pid " + std::to_string(pid) +
                          ", which has exited)");
  }
  return already_listening(id, pid);
}

// Another listener of `id`: the holder of the perch's listener lock, else, since an
// agent-side listener holds no lock of ours, the process of a live registry row.
std::optional<Error> other_listener(const Home& home, std::string_view id, const fs::path& dir) {
  if (auto holder = listener_lock_holder(dir); holder && *holder != platform::current_pid()) {
    return lock_refusal(id, dir, *holder);
  }
  if (auto pid = other_live_listener(home, id)) return already_listening(id, *pid);
  return std::nullopt;
}

// Takes the perch's listener lock, which this process then holds for the listener's life.
Result<platform::FileLock> lock_perch(std::string_view id, const fs::path& dir) {
  const fs::path path = listener_lock_path(dir);
  auto lock = platform::FileLock::acquire(path, LOCK_WAIT);
  if (!lock) {
    return std::unexpected(
        Error::io("cannot lock " + text_of(path) + ": " + lock.error().message()));
  }
  if (!*lock) return std::unexpected(lock_refusal(id, dir, listener_lock_holder(dir).value_or(0)));
  if (auto written = (*lock)->write_content(std::to_string(platform::current_pid())); !written) {
    return std::unexpected(
        Error::io("cannot write " + text_of(path) + ": " + written.error().message()));
  }
  return std::move(**lock);
}

// The perch's reader lock for a listener, waiting up to READER_WAIT for a recv that holds it;
// Claimed while another reader keeps it.
Result<platform::FileLock> lock_reader(std::string_view id, const fs::path& dir) {
  auto lock = take_reader_lock(dir, ReaderRole::Listen, READER_WAIT);
  if (!lock) return std::unexpected(lock.error());
  if (*lock) return std::move(**lock);
  auto holder = reader_holder(dir);
  if (holder && !names_lock_writer(reader_lock_path(dir), holder->pid)) {
    return std::unexpected(Error::claimed(reader_lock_outlived(id, holder->pid)));
  }
  return std::unexpected(
      Error::claimed(std::string(id) + "'s messages are being taken by another reader" +
                     (holder ? " (pid " + std::to_string(holder->pid) + ")" : "")));
}

// The steps start() and take_waiting() share: the checks, the perch (into `perch`), its
// listener lock (returned) and its record (its start time into `started`).
Result<platform::FileLock> claim_perch(const Invocation& invocation, std::string_view id,
                                       std::string_view mode, Perch& perch, std::string& started) {
  const Home& home = invocation.home;
  if (!is_creatable_agent_id(id)) {
    return std::unexpected(invalid_agent_id(id));
  }
  auto found = perch_for_stores(home, id);
  if (!found) return std::unexpected(found.error());
  perch = *found;
  if (auto refused = other_listener(home, id, perch.dir)) return std::unexpected(*refused);
  if (auto allowed = refuse_case_twin(home, id); !allowed) {
    return std::unexpected(allowed.error());
  }
  ensure_layout(home);
  if (auto made = make_directory(perch.dir); !made) return std::unexpected(made.error());
  auto lock = lock_perch(id, perch.dir);
  if (!lock) return std::unexpected(lock.error());
  auto record = own_perch_record(id, mode, perch.dir, invocation.session_id);
  if (auto written = write_info_json(perch.dir, record); !written) {
    return std::unexpected(written.error());
  }
  started = record.started;
  return lock;
}

}  // namespace

// What a listener holds while it listens. Named, not anonymous: Listener::State, which has
// external linkage, holds it.
namespace listening {

// The perch's spool as the listener uses it. run() takes messages through a connection of
// its own, prepared for reading; the connections store theirs through another, opened when
// the first arrives. Reads, marks, moves into the history and the connections' appends take
// turns: one that ran into an append's write lock would sleep in SQLite's busy handler for
// milliseconds, and the directory watch wakes the reader during every append. From the first
// run() on it holds the perch's reader lock. Before it closes, it moves into the history what
// run() took since the last move, should run() have ended before the spool ran empty.
class ListenerSpool final : public ConnectionServer::Inbox {
 public:
  static Result<std::unique_ptr<ListenerSpool>> open(std::string_view id, const fs::path& dir,
                                                     std::chrono::seconds retention,
                                                     platform::DirectoryWatch& watch) {
    auto db = open_spool_for_reader(dir);
    if (!db) {
      return std::unexpected(
          in_context("cannot open the spool of " + std::string(id) + ": ", db.error()));
    }
    std::unique_ptr<ListenerSpool> spool(
        new ListenerSpool(id, dir, retention, watch, std::move(*db)));
    auto reader = PendingReader::prepare(spool->reader_db_);
    if (!reader) return std::unexpected(unreadable_spool(id, reader.error()));
    spool->reader_.emplace(std::move(*reader));
    return spool;
  }

  ListenerSpool(const ListenerSpool&) = delete;
  ListenerSpool& operator=(const ListenerSpool&) = delete;
  ~ListenerSpool() override {
    if (reader_ && taken_since_archive_ > taken_when_looked_) archive_delivered_rows(MOVE_AT_LEAST);
  }

  void keep_history_for(std::chrono::seconds retention) { retention_ = retention; }

  // The listener is the perch's reader for the rest of its life (reader_lock.h).
  // Another reader keeping the lock claims the perch's messages (Claimed).
  Result<void> lock_for_reading() {
    if (reader_lock_) return {};
    auto lock = lock_reader(id_, dir_);
    if (!lock) return std::unexpected(lock.error());
    reader_lock_.emplace(std::move(*lock));
    return {};
  }

  // What the connections' frames and the message being shown hold together.
  FrameBudget& budget() { return budget_; }

  // The next pending message, left pending until it has been shown. SHOWN_COPIES of its
  // body's bytes are held in `lease` from the budget the connections' frames share, taken
  // ahead of any frame; the message is deferred while they do not fit.
  Result<PendingReader::Look> next(FrameLease& lease) {
    std::lock_guard turn(turns_);
    auto admit = [&](std::size_t bytes) { return lease.grow_first(SHOWN_COPIES * bytes); };
    auto taken = reader_->next(last_taken_, admit);
    if (taken && !taken->message && !taken->deferred && last_taken_ > 0) {
      // Nothing above the last id taken. Before waiting, one look at the whole spool finds a
      // row below it that another tool has made pending again.
      taken = reader_->next(0, admit);
    }
    if (!taken || !taken->deferred) budget_.stop_waiting();
    if (taken && taken->message) {
      largest_since_archive_ = std::max(largest_since_archive_, taken->message->body.size());
    }
    return taken;
  }

  // Marks a message that has been shown delivered; after every ARCHIVE_BATCH the delivered
  // rows move into the history.
  Result<bool> mark_delivered(std::int64_t message_id) {
    Result<bool> marked = [&] {
      std::lock_guard turn(turns_);
      return reader_->mark_delivered(message_id);
    }();
    if (!marked) return marked;
    last_taken_ = std::max(last_taken_, message_id);
    if (++taken_since_archive_ >= ARCHIVE_BATCH) archive_delivered_rows(1);
    return marked;
  }

  // Nothing is pending: what earlier readers left moves at the first quiet moment, and after
  // that an idle listener looks again only after it has taken more.
  void archive_when_idle() {
    if (archive_due_ || taken_since_archive_ > taken_when_looked_) {
      archive_delivered_rows(MOVE_AT_LEAST);
    }
  }

  // Group commit: the messages that arrive while a commit is under way are stored together in
  // the next, one sync for all of them. Each connection's worker queues its message and
  // either leads the next commit (when none is under way) or waits for one to store it; the
  // id comes back only once its commit is done, so a message is acknowledged only once it is
  // on disk.
  std::optional<std::int64_t> store(const Payload& message) override {
    QueuedStore mine{&message, std::nullopt};
    std::unique_lock lock(queue_mutex_);
    queued_.push_back(&mine);
    for (;;) {
      if (mine.done) return mine.id;
      if (!committing_) {
        committing_ = true;
        std::vector<QueuedStore*> batch(queued_.begin(), queued_.end());
        queued_.clear();
        lock.unlock();
        commit_together(batch);
        lock.lock();
        for (QueuedStore* queued : batch) queued->done = true;
        committing_ = false;
        stored_.notify_all();  // the stored, and a next leader for what queued meanwhile
        continue;
      }
      stored_.wait(lock);
    }
  }

  // This keyless copy goes, unless it was taken meanwhile (then the message is shown twice,
  // never lost).
  void take_back(std::int64_t message_id) override {
    std::lock_guard turn(turns_);
    if (append_db_) (void)retract_message(*append_db_, message_id);
  }

  void arrived() override { watch_.wake(); }

 private:
  ListenerSpool(std::string_view id, const fs::path& dir, std::chrono::seconds retention,
                platform::DirectoryWatch& watch, Connection reader_db)
      : id_(id),
        dir_(dir),
        retention_(retention),
        watch_(watch),
        reader_db_(std::move(reader_db)) {}

  // Between two moves the spool gains at most ARCHIVE_BATCH delivered rows. A move that
  // fails leaves the rows in the spool for the next one; one that finds fewer than
  // `at_least` rows to move leaves them for later too.
  //
  // Moving a row copies its body several times over (the row, the archive's record, the
  // full-text index's tokens), so a move holds ARCHIVE_COPIES of the largest body it may
  // move in the budget, taken ahead of any frame; while the frames hold it, the rows wait.
  void archive_delivered_rows(std::int64_t at_least) {
    FrameLease held(budget_);
    if (!held.grow_first(ARCHIVE_COPIES * largest_since_archive_)) return;
    std::lock_guard turn(turns_);
    auto now = now_secs();
    if (!now) return;
    auto moved = archive_delivered(dir_, *now, retention_, at_least);
    if (!moved || *moved > 0 || at_least <= 1) taken_since_archive_ = 0;
    if (moved && *moved > 0) largest_since_archive_ = MAX_BODY_BYTES;
    taken_when_looked_ = taken_since_archive_;
    archive_due_ = false;
  }

  struct QueuedStore {
    const Payload* message;
    std::optional<std::int64_t> id;  // nothing until stored, and when it could not be
    bool done = false;
  };

  // Stores `batch` in one transaction (the spool's store_messages: each message within a
  // savepoint of its own, so that one that fails leaves nothing of itself and the others are
  // stored). A failed commit stores none of them.
  void commit_together(const std::vector<QueuedStore*>& batch) {
    std::lock_guard turn(turns_);
    if (!append_db_) {
      auto db = open_spool(dir_);
      if (db) append_db_.emplace(std::move(*db));
    }
    if (!append_db_) return;
    std::vector<OutgoingMessage> messages;
    messages.reserve(batch.size());
    for (const QueuedStore* queued : batch) {
      const Payload& message = *queued->message;
      messages.push_back({message.from, message.body, message.key, std::nullopt, message.links});
    }
    auto stored = store_messages(*append_db_, dir_, messages);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (stored[i]) batch[i]->id = stored[i]->id;
    }
  }

  // The copies of a body its reader holds while it is shown (the message, then its
  // rendering, or SQLite's read and new record of the row when the mark rewrites it), and
  // while it is archived.
  static constexpr std::size_t SHOWN_COPIES = 3;
  static constexpr std::size_t ARCHIVE_COPIES = 4;

  const std::string id_;
  const fs::path dir_;
  std::chrono::seconds retention_;  // of the perch's history
  FrameBudget budget_;
  platform::DirectoryWatch& watch_;
  std::mutex turns_;
  Connection reader_db_;
  std::optional<PendingReader> reader_;  // prepared on reader_db_
  std::optional<Connection> append_db_;
  std::mutex queue_mutex_;  // over the three below
  std::condition_variable stored_;
  std::vector<QueuedStore*> queued_;  // waiting for the next commit
  bool committing_ = false;
  std::optional<platform::FileLock> reader_lock_;
  std::int64_t last_taken_ = 0;  // the highest id run() has taken
  std::int64_t taken_since_archive_ = 0;
  std::int64_t taken_when_looked_ = 0;  // taken_since_archive_ when a look last moved nothing
  // The largest body taken since the last move; rows other readers left are taken to be
  // within what a send accepts.
  std::size_t largest_since_archive_ = MAX_BODY_BYTES;
  bool archive_due_ = true;
};

// Registers a watch with the handler of requests to end the process for as long as it lives.
class ShutdownWaking {
 public:
  explicit ShutdownWaking(platform::DirectoryWatch& watch) : watch_(&watch) {
    platform::wake_on_shutdown(watch_);
  }
  ShutdownWaking(const ShutdownWaking&) = delete;
  ShutdownWaking& operator=(const ShutdownWaking&) = delete;
  ~ShutdownWaking() { platform::stop_waking(watch_); }

 private:
  platform::DirectoryWatch* watch_;
};

// The registry row of a listener, removed when this goes while it still names the process.
// A row that cannot be removed is no longer live once the perch's lock goes, and the next
// listener, send or doctor replaces or prunes it.
class RegistryRow {
 public:
  RegistryRow(std::string_view id, std::uint32_t pid, fs::path vynery)
      : id_(id), pid_(pid), vynery_(std::move(vynery)) {}
  RegistryRow(const RegistryRow&) = delete;
  RegistryRow& operator=(const RegistryRow&) = delete;
  ~RegistryRow() { (void)remove_listener(id_, pid_, vynery_); }

 private:
  std::string id_;
  std::uint32_t pid_;
  fs::path vynery_;
};

// A file whose existence says something for as long as this lives (the perch's `ready`).
class MarkerFile {
 public:
  explicit MarkerFile(fs::path path) : path_(std::move(path)) {}
  MarkerFile(const MarkerFile&) = delete;
  MarkerFile& operator=(const MarkerFile&) = delete;
  ~MarkerFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

 private:
  fs::path path_;
};

// What a listening Listener holds, in the order start() takes it. Ending it undoes the steps
// in reverse: first what tells senders that the agent listens (`ready`, then the registry
// row), so that new messages go to the spool; then the connections end, each storing its
// message or reset so that its sender spools it; then the spool closes, and the perch's lock
// goes last.
struct Claim {
  Claim(platform::FileLock perch_lock, platform::DirectoryWatch& watch)
      : lock(std::move(perch_lock)), waking(watch) {}

  platform::FileLock lock;
  ShutdownWaking waking;
  std::unique_ptr<ListenerSpool> spool;
  std::unique_ptr<ConnectionServer> server;  // stores into `spool`
  std::optional<RegistryRow> row;
  std::optional<MarkerFile> ready;
};

}  // namespace listening

void catch_shutdown_requests() { platform::catch_shutdown_requests(); }

struct Listener::State {
  State(std::string_view i, const fs::path& d, const Home& h, std::string s)
      : id(i),
        dir(d),
        vynery(h.vynery),
        started(std::move(s)),
        watch(platform::DirectoryWatch::deferred(dir)) {}

  std::string id;
  fs::path dir;
  fs::path vynery;
  std::string started;  // the record's, as the registry row has it
  std::string address;
  // Waited on by run(); woken by stop() from any thread, by the connections and by a request
  // to end. It outlives the claim, so that a stop() during or after close() still finds it.
  // It watches from run()'s first wait on: a listener that takes what is waiting and ends
  // (listen --once) makes no watch.
  platform::DirectoryWatch watch;
  std::atomic<bool> stop_requested{false};
  std::optional<listening::Claim> claim;  // while listening
};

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
  if (!state_ || !state_->claim) return;
  state_->claim.reset();
  if (platform::shutdown_requested()) platform::shutdown_finished();
}

Result<Listener> Listener::start(const Invocation& invocation, std::string_view id,
                                 std::string_view mode) {
  const Home& home = invocation.home;
  Perch found;
  std::string started;
  auto lock = claim_perch(invocation, id, mode, found, started);
  if (!lock) return std::unexpected(lock.error());
  const Perch* perch = &found;

  auto state = std::make_unique<State>(id, perch->dir, home, started);
  listening::Claim& claim = state->claim.emplace(std::move(*lock), state->watch);
  auto spool =
      listening::ListenerSpool::open(id, perch->dir, retention_setting(home), state->watch);
  if (!spool) return std::unexpected(spool.error());
  claim.spool = std::move(*spool);
  auto socket = platform::TcpListener::listen_loopback();
  if (!socket) {
    return std::unexpected(Error::io("cannot listen on 127.0.0.1: " + socket.error().message()));
  }
  state->address = "127.0.0.1:" + std::to_string(socket->port());
  auto server = ConnectionServer::start(std::move(*socket), *claim.spool,
                                        ConnectionLimits{.budget = &claim.spool->budget()});
  if (!server) return std::unexpected(server.error());
  claim.server = std::move(*server);
  Listener listener(std::move(state));  // from here on, close() undoes what was done

  const std::uint32_t pid = platform::current_pid();
  if (auto row = listener.register_row(); !row) return std::unexpected(row.error());
  claim.row.emplace(id, pid, home.vynery);
  if (auto ready = listener.mark_ready(); !ready) return std::unexpected(ready.error());
  claim.ready.emplace(ready_path(perch->dir));
  return listener;
}

Result<bool> take_waiting(const Invocation& invocation, std::string_view id,
                          const std::function<bool(const Message&)>& show,
                          std::optional<std::chrono::seconds> retention) {
  Perch perch;
  std::string started;
  auto lock = claim_perch(invocation, id, LISTEN_MODE, perch, started);
  if (!lock) return std::unexpected(lock.error());
  auto db = open_spool_for_reader(perch.dir);
  if (!db) {
    return std::unexpected(
        in_context("cannot open the spool of " + std::string(id) + ": ", db.error()));
  }
  auto reader = PendingReader::prepare(*db);
  if (!reader) return std::unexpected(unreadable_spool(id, reader.error()));
  auto reading = lock_reader(id, perch.dir);
  if (!reading) return std::unexpected(reading.error());
  auto taken = reader->next();
  if (!taken) return std::unexpected(unreadable_spool(id, taken.error()));
  if (!*taken) return false;
  if (!show(**taken)) return true;  // not shown: it stays pending
  if (auto marked = reader->mark_delivered((*taken)->id); !marked) {
    return std::unexpected(
        in_context("cannot mark a message of " + std::string(id) + " delivered: ", marked.error()));
  }
  // As recv does: a move that fails or is not due yet is left to the next reader.
  if (auto now = now_secs()) {
    (void)archive_delivered(perch.dir, *now, retention.value_or(retention_setting(invocation.home)),
                            MOVE_AT_LEAST);
  }
  return true;
}

Result<void> Listener::register_row() const {
  if (auto row = register_listener(state_->id, state_->address, platform::current_pid(),
                                   state_->started, state_->vynery);
      !row) {
    return std::unexpected(in_context("cannot register " + state_->id + ": ", row.error()));
  }
  return {};
}

Result<void> Listener::mark_ready() const {
  const fs::path ready = ready_path(state_->dir);
  if (auto failed = platform::write_file_no_follow(ready, "")) {
    return std::unexpected(Error::io("cannot create " + text_of(ready) + ": " + failed.message()));
  }
  return {};
}

// Whoever takes an agent offline removes `ready` with its row, so a look at `ready` alone (a
// stat, cheap enough for every tool call of a server) tells whether both must come back.
Result<bool> Listener::reclaim() {
  if (!state_ || !state_->claim || path_exists(ready_path(state_->dir))) return false;
  if (auto registered = register_row(); !registered) return std::unexpected(registered.error());
  if (auto ready = mark_ready(); !ready) return std::unexpected(ready.error());
  return true;
}

Result<void> Listener::run(const std::function<bool(const Message&)>& show,
                           std::optional<Clock::time_point> deadline) {
  State& s = *state_;
  if (!s.claim) return {};  // closed
  listening::ListenerSpool& spool = *s.claim->spool;
  if (auto locked = spool.lock_for_reading(); !locked) return std::unexpected(locked.error());
  for (;;) {
    if (s.stop_requested.exchange(false) || platform::shutdown_requested()) return {};
    FrameLease held(spool.budget());  // the message's bytes, until it has been shown
    auto taken = spool.next(held);
    if (!taken) {
      return std::unexpected(unreadable_spool(s.id, taken.error()));
    }
    if (taken->deferred) {
      s.watch.wait(BUDGET_RETRY);
      continue;
    }
    if (taken->message) {
      const Message& message = *taken->message;
      if (!show(message)) return {};  // not shown: it stays pending
      if (auto marked = spool.mark_delivered(message.id); !marked) {
        return std::unexpected(
            in_context("cannot mark a message of " + s.id + " delivered: ", marked.error()));
      }
      continue;
    }
    spool.archive_when_idle();
    // Checked only once nothing is pending: a deadline that has passed (a zero timeout
    // among them) still lets run() take what is waiting now.
    const auto until = deadline ? platform::Deadline(*deadline) : platform::Deadline::never();
    if (until.passed()) return {};
    s.watch.wait(
        until.left_at_most(std::chrono::duration_cast<std::chrono::milliseconds>(LISTEN_POLL)));
  }
}

namespace {

// The answer goes to a live sender as any message does. A sender that is not live may be a
// ring waiting for it: the answer is stored in its spool, linked to the request it answers.
Result<SendOutcome> answer_sender(const Home& home, std::string_view self_id,
                                  const Message& request, std::string_view answer) {
  const std::string name = request.from;
  const Target sender = Target::load(home, name);
  auto self = resolve_perch(home, self_id);
  Envelope envelope = answer_envelope(self ? self->id : std::string(self_id), request);
  auto sent = [&]() -> Result<SendOutcome> {
    if (sender.live()) {
      if (auto checked = check_sending(home, name, self_id); !checked) {
        return std::unexpected(checked.error());
      }
      return send_result(home, sender, self_id, answer, standard_deliveries(), envelope);
    }
    if (!sender.perch() || !self || !sender.perch_exists()) {
      return send_outcome(name, SendStatus::NoPerch);
    }
    // Linked whether or not the request was a ring's: a ring that waits takes it.
    const std::string token = answer_token(self->id, request.id);
    auto stored = store_message_at(sender.perch()->dir,
                                   {self_id, answer, envelope.key, token, envelope.links});
    if (stored) return send_outcome(name, SendStatus::Queued);
    if (stored.error().is(ErrorCode::Closed)) return send_outcome(name, SendStatus::NoPerch);
    return std::unexpected(queue_failure(name, stored.error()));
  }();
  record_sent_message(home, self_id, name, answer, envelope, sent);
  return sent;
}

}  // namespace

void Listener::keep_history_for(std::chrono::seconds retention) {
  if (state_->claim) state_->claim->spool->keep_history_for(retention);
}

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
