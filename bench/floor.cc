/*
 * Performs sends, a claim, a list entry's reads and a single disk sync with bare SQLite, socket
 * and file calls, as the floors other benchmark code is timed against. The send floors share a
 * registry lookup that opens, queries and closes its own connection per call. Spools are opened in
 * two ways: one runs the full schema work and the other expects a finished spool. No connection or
 * state is kept between calls, so every call pays for its own opening and closing. Most SQLite
 * results go unchecked, so callers must prepare the files beforehand.
 */
#include "floor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace vyn::bench {
namespace {

constexpr const char* CREATE_AGENTS =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// AUTOINCREMENT never reuses an id, so ordering by id is the order of insertion, which
// floor_claim_best relies on to take the oldest message.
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

// The caller owns the handle and must close it. The C-level timeout is set before the switch to
// WAL, so that statement too waits up to 5 seconds for a lock instead of failing at once.
sqlite3* open_db(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
  return db;
}

// Returns an empty string when the target has no row. The text is copied into a std::string
// because SQLite's pointer is invalid once the statement is finalized.
std::string lookup_address(const std::string& vynery, const std::string& target) {
  sqlite3* db = open_db(vynery + "/.registry");
  sqlite3_exec(db, CREATE_AGENTS, nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, target.data(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
  std::string address;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    address = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return address;
}

// The spool's open: pragmas, the table, and the two migrations whose outcome is ignored.
sqlite3* open_spool_db(const std::string& perch) {
  sqlite3* db = open_db(perch + "/spool.db");
  sqlite3_exec(db, CREATE_MESSAGES, nullptr, nullptr, nullptr);
  // CREATE_MESSAGES already includes both columns, so on such a table these two statements fail
  // with a duplicate column error and change nothing; just a table lacking them is altered.
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", nullptr,
               nullptr, nullptr);
  return db;
}

}  // namespace

void floor_spool_send(const std::string& vynery, const std::string& perch,
                      const std::string& target, const std::string& body) {
  // The address is discarded: the lookup is here for its cost, as a send must ask the registry
  // before it spools.
  lookup_address(vynery, target);
  sqlite3* db = open_spool_db(perch);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                     "VALUES (?1, ?2, ?3, ?4, 0)",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, "bench", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
  sqlite3_bind_int64(stmt, 4, 0);
  // With no explicit transaction, the insert commits within this step, so the marker file below is
  // touched after the message is in the spool.
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (FILE* marker = std::fopen((perch + "/.has-messages").c_str(), "wb")) std::fclose(marker);
  sqlite3_close(db);
}

void floor_direct_send(const std::string& vynery, const std::string& target,
                       const std::string& body) {
  std::string address = lookup_address(vynery, target);
  auto colon = address.rfind(':');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
    std::string payload = "__REPLY_TO__:bench\n" + body + "\n";
    // The length is big-endian and counts the payload without its own 4 bytes. For body "hi" the
    // payload is 19 + 2 + 1 = 22 bytes and the frame 26.
    uint32_t length = htonl(static_cast<uint32_t>(payload.size()));
    std::string frame(reinterpret_cast<const char*>(&length), 4);
    frame += payload;
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    // The listener has stored the message once it writes its acknowledgement byte; the
    // sender then ends the connection in order, as a real sender does.
    pollfd entry{fd, POLLIN, 0};
    char ack = 0;
    // poll bounds the wait to 2 seconds, and recv runs after it reports the socket ready. A
    // failure is printed, not thrown, so the caller carries on.
    if (poll(&entry, 1, 2000) <= 0 || recv(fd, &ack, 1, 0) != 1 || ack != 0x06) {
      std::fprintf(stderr, "floor: no acknowledgement from %s\n", address.c_str());
    }
  }
  close(fd);
}

namespace {

// The pending messages of an open spool; closes it.
std::int64_t pending_then_close(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  // A ttl of 0 or less never expires. With created_at 1000 and ttl 60, a message still counts at
  // 1060 and no longer at 1061.
  sqlite3_prepare_v2(db,
                     "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                     "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                     -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
  std::int64_t count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

}  // namespace

std::int64_t floor_pending_count(const std::string& perch) {
  struct stat info {};
  // Checked first because open_spool_db would create a spool for a perch that has none.
  if (::stat((perch + "/spool.db").c_str(), &info) != 0) return 0;
  sqlite3* db = open_spool_db(perch);
  return pending_then_close(db);
}

namespace {

// An existing spool, opened without any schema statement, its WAL kept when it closes.
sqlite3* open_existing(const std::string& perch, int flags) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((perch + "/spool.db").c_str(), &db, flags, nullptr);
  sqlite3_busy_timeout(db, 5000);
  // Normally the last connection to close checkpoints the WAL and deletes it. These two settings
  // turn that off, so the close does not add that work to the timing.
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

}  // namespace

// Needs a spool.db that already has its messages table, since nothing here creates either. Unlike
// floor_spool_send, it skips the registry lookup and the marker file.
void floor_spool_send_best(const std::string& perch, const std::string& body) {
  sqlite3* db = open_existing(perch, SQLITE_OPEN_READWRITE);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                     "VALUES (?1, ?2, ?3, 0, 0)",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, "bench", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

bool floor_claim_best(const std::string& perch) {
  sqlite3* db = open_existing(perch, SQLITE_OPEN_READWRITE);
  // In WAL mode, NORMAL commits without syncing the log, so a power loss may undo a recent claim
  // and leave the message pending again.
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // Choosing and marking the row in one statement keeps two claimers from taking the same message.
  sqlite3_prepare_v2(db,
                     "UPDATE messages SET delivered = 1 WHERE id = (SELECT id FROM messages "
                     "WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) "
                     "ORDER BY id LIMIT 1) RETURNING id, from_id, body, created_at",
                     -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
  bool claimed = sqlite3_step(stmt) == SQLITE_ROW;
  if (claimed) {
    std::fwrite(sqlite3_column_text(stmt, 2), 1, sqlite3_column_bytes(stmt, 2), stdout);
    std::fputc('\n', stdout);
    // Stepping on to the end completes the UPDATE, and with it its implicit transaction.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return claimed;
}

std::int64_t floor_list_entry_best(const std::string& perch) {
  std::int64_t record_bytes = 0;
  if (FILE* record = std::fopen((perch + "/info.json").c_str(), "rb")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, record)) > 0) record_bytes += got;
    std::fclose(record);
  }
  struct stat info {};
  // Without a spool, a perch with a non-empty record gives 0 and one without gives -1; otherwise
  // the result is the pending count.
  if (::stat((perch + "/spool.db").c_str(), &info) != 0) return record_bytes > 0 ? 0 : -1;
  sqlite3* db = open_existing(perch, SQLITE_OPEN_READONLY);
  return pending_then_close(db);
}

std::int64_t floor_list_entry_header(const std::string& perch) {
  std::int64_t bytes = 0;
  char buffer[4096];
  if (FILE* record = std::fopen((perch + "/info.json").c_str(), "rb")) {
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, record)) > 0) bytes += got;
    std::fclose(record);
  }
  int fd = ::open((perch + "/spool.db").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // An SQLite file starts with a 100-byte header, read here without opening the database. The
    // result is bytes read, not messages: a 150-byte record and a full header give 250.
    ssize_t got = ::read(fd, buffer, 100);
    if (got > 0) bytes += got;
    ::close(fd);
  }
  return bytes;
}

// Each call appends one byte, so the file grows and fdatasync must also flush its new size. The
// sync is skipped if the write fails.
void floor_one_sync(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  if (::write(fd, "x", 1) == 1) ::fdatasync(fd);
  ::close(fd);
}

}  // namespace vyn::bench
