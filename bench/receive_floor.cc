/*
 * Does the bare work of receiving with direct system and SQLite calls. A message becomes a row of
 * the messages table, the marker file is touched, and a claim later marks the row delivered and
 * yields its body. BareReceiver and BareWatcher each own a BareSpool, opened on the constructing
 * thread and used by their worker thread once it starts; one is driven by accepted connections,
 * the other by inotify events. Both destructors first wake the worker, then join it, and only then
 * close the descriptors it was using.
 */
#include "receive_floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace vyn::bench {
namespace {

constexpr const char* CREATE_MESSAGES =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
constexpr const char* INSERT_MESSAGE =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
// Picking and marking the row are one statement, so two connections cannot claim the same message.
// A row created at 1000 with a ttl of 60 can be claimed while ?1 is at most 1060; at 1061 it is
// passed over and stays undelivered. A ttl of 0 or less never expires.
constexpr const char* CLAIM_NEXT =
    "UPDATE messages SET delivered = 1 WHERE id = (SELECT id FROM messages "
    "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) "
    "AND id > ?2 ORDER BY id LIMIT 1) RETURNING id, from_id, body, created_at";

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The spool's open: WAL, busy timeout, the table and the two migrations whose outcome is
// ignored.
sqlite3* open_spool_db(const std::string& perch) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2((perch + "/spool.db").c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  check(rc, db, "open");
  sqlite3_extended_result_codes(db, 1);
  // Set ahead of the statements below, so that switching to WAL and creating the table can already
  // wait for another connection's lock.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
  check(sqlite3_exec(db, CREATE_MESSAGES, nullptr, nullptr, nullptr), db, "create");
  // A table just created above has both columns, so these two fail with a duplicate column; only a
  // table that lacks them is changed.
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", nullptr,
               nullptr, nullptr);
  return db;
}

void touch_marker(const std::string& perch) {
  if (FILE* marker = std::fopen((perch + "/.has-messages").c_str(), "wb")) std::fclose(marker);
}

void insert(sqlite3* db, sqlite3_stmt* stmt, const std::string& from, const std::string& body) {
  sqlite3_bind_text(stmt, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
  sqlite3_bind_int64(stmt, 4, 0);
  check(sqlite3_step(stmt), db, "insert");
  // Without the reset the prepared statement could not take new bindings for the next message.
  sqlite3_reset(stmt);
}

// A stream may deliver fewer bytes than asked for, such as 1 and then 3 of a 4-byte prefix, hence
// the loop. End of stream or an error before `size` bytes gives false; a size of 0 succeeds
// without reading.
bool read_exactly(int fd, char* into, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::read(fd, into, size);
    if (got <= 0) return false;
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The frame's payload without its reply-to line and its final line feed.
std::string body_of(std::string payload) {
  constexpr std::string_view reply_to = "__REPLY_TO__:";
  // "__REPLY_TO__:x\nhello\n" becomes "hello". A reply-to line with no line feed takes the whole
  // payload with it, leaving an empty body.
  if (payload.starts_with(reply_to)) {
    auto end = payload.find('\n');
    payload.erase(0, end == std::string::npos ? payload.size() : end + 1);
  }
  if (!payload.empty() && payload.back() == '\n') payload.pop_back();
  return payload;
}

}  // namespace

BareSpool::BareSpool(const std::string& perch) : perch_(perch), db_(open_spool_db(perch)) {
  check(sqlite3_prepare_v2(db_, INSERT_MESSAGE, -1, &insert_, nullptr), db_, "prepare");
  check(sqlite3_prepare_v2(db_, CLAIM_NEXT, -1, &claim_, nullptr), db_, "prepare");
}

BareSpool::~BareSpool() {
  // The statements go first: sqlite3_close refuses to close a connection that still has
  // unfinalized ones.
  sqlite3_finalize(insert_);
  sqlite3_finalize(claim_);
  sqlite3_close(db_);
}

void BareSpool::append(const std::string& from, const std::string& body) {
  // The insert commits by itself, so the row is already visible to other connections when the
  // marker changes.
  insert(db_, insert_, from, body);
  touch_marker(perch_);
}

std::optional<std::string> BareSpool::claim() {
  sqlite3_bind_int64(claim_, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
  sqlite3_bind_int64(claim_, 2, last_taken_);
  std::optional<std::string> body;
  int rc = sqlite3_step(claim_);
  if (rc == SQLITE_ROW) {
    last_taken_ = sqlite3_column_int64(claim_, 0);
    // Copied out before the next step, which invalidates SQLite's text pointer.
    body = reinterpret_cast<const char*>(sqlite3_column_text(claim_, 2));
    // Runs the statement on to SQLITE_DONE, ending its transaction; a failure there reaches the
    // check below instead of being lost.
    rc = sqlite3_step(claim_);
  }
  check(rc, db_, "claim");
  sqlite3_reset(claim_);
  return body;
}

void fill_spool(const std::string& perch, int count) {
  sqlite3* db = open_spool_db(perch);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, INSERT_MESSAGE, -1, &stmt, nullptr);
  // One commit covers all the rows, rather than one for each insert.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i)
    insert(db, stmt, "bench", std::string("m").append(std::to_string(i)));
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  touch_marker(perch);
}

void floor_spool_append(const std::string& perch, const std::string& body) {
  sqlite3* db = open_spool_db(perch);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, INSERT_MESSAGE, -1, &stmt, nullptr);
  insert(db, stmt, "bench", body);
  sqlite3_finalize(stmt);
  touch_marker(perch);
  sqlite3_close(db);
}

int floor_drain(const std::string& perch) {
  BareSpool spool(perch);
  // The loop tests whether a body was returned, not its content, so an empty message counts too.
  // Expired rows are never claimed and are not counted.
  int taken = 0;
  while (spool.claim()) ++taken;
  return taken;
}

BareReceiver::BareReceiver(const std::string& perch, std::function<void(const std::string&)> shown)
    : spool_(perch), shown_(std::move(shown)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd_, SOMAXCONN);
  // The port was left at 0 for the system to choose, so the real one has to be read back.
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the socket and the spool at once.
  thread_ = std::thread([this] { serve(); });
}

BareReceiver::~BareReceiver() {
  // Set before the shutdown, which makes a blocked accept fail; the loop then finds the flag
  // already true and ends.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

void BareReceiver::serve() {
  while (!stop_) {
    int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) continue;
    std::uint32_t length = 0;
    std::string payload;
    bool whole = read_exactly(client, reinterpret_cast<char*>(&length), 4);
    if (whole) {
      // The prefix is in network byte order: bytes 0, 0, 0, 5 announce 5 bytes of payload.
      payload.resize(ntohl(length));
      whole = read_exactly(client, payload.data(), payload.size());
    }
    if (!whole) {
      ::close(client);
      continue;
    }
    std::string body = body_of(std::move(payload));
    // Stored before the acknowledgement is written, so a sender that receives the byte knows its
    // message is in the spool.
    spool_.append("bench", body);
    const char ack = 0x06;
    [[maybe_unused]] ssize_t written = ::write(client, &ack, 1);
    char rest[256];
    // Closing with unread bytes would reset the connection and could cost the sender its
    // acknowledgement.
    while (::read(client, rest, sizeof rest) > 0) {
    }
    ::close(client);
    while (auto taken = spool_.claim()) shown_(*taken);
  }
}

BareWatcher::BareWatcher(const std::string& perch, std::function<void(const std::string&)> shown)
    : spool_(perch), shown_(std::move(shown)) {
  // Non-blocking, so that the loop emptying the event queue in watch() ends when nothing is left.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(inotify_, perch.c_str(),
                      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB);
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
  // The watch is in place before the thread's first claim: earlier messages are found by that
  // claim, later ones raise an event.
  thread_ = std::thread([this] { watch(); });
}

BareWatcher::~BareWatcher() {
  char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(inotify_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void BareWatcher::watch() {
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  alignas(inotify_event) char events[4096];
  for (;;) {
    while (auto taken = spool_.claim()) shown_(*taken);
    if (::poll(fds, 2, -1) < 0) continue;
    // Messages that arrived together with the wake-up stay pending in the spool.
    if (fds[1].revents) return;
    // The events' content is not needed, only that something changed. Emptying the queue before
    // claiming means a change made during the claims wakes the next poll.
    while (::read(inotify_, events, sizeof events) > 0) {
    }
  }
}

}  // namespace vyn::bench
