// The doctor's checks of the SQLite stores: oversized spools and the agent registry's rows.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/db.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/vynery.h"
#include "platform/socket.h"
#include "vyn/doctor/doctor.h"

namespace vyn {
namespace {

constexpr std::uint64_t SPOOL_MESSAGE_LIMIT = 100;
constexpr std::uint64_t SPOOL_LENGTH_LIMIT = 500 * 1024;
constexpr std::chrono::milliseconds PROBE_LIMIT{200};
// Never accepts a connection; stands in for an address that does not parse.
constexpr const char* FALLBACK_ADDRESS = "127.0.0.1:0";

// The body length in KB, rounded to the nearest whole number with std::llround (halfway
// values round away from zero).
std::string size_in_kb(std::uint64_t body_length) {
  return std::to_string(std::llround(static_cast<double>(body_length) / 1024.0)) + "KB";
}

bool spool_is_oversized(std::uint64_t messages, std::uint64_t body_length) {
  return messages > SPOOL_MESSAGE_LIMIT || body_length > SPOOL_LENGTH_LIMIT;
}

struct RegistryRow {
  std::string id;
  std::string address;
  std::uint32_t pid;
};

// A row is read only when id and address are text and pid an integer within 0..2^32-1.
std::optional<RegistryRow> read_registry_row(const Statement& stmt) {
  auto id = stmt.column_text(0);
  auto address = stmt.column_text(1);
  auto pid = stmt.column_int64(2);
  if (!id || !address || !pid) return std::nullopt;
  if (*pid < 0 || *pid > 4294967295LL) return std::nullopt;
  return RegistryRow{std::move(*id), std::move(*address), static_cast<std::uint32_t>(*pid)};
}

bool address_accepts(const std::string& address) {
  auto parsed = platform::parse_socket_address(address);
  if (!parsed) parsed = platform::parse_socket_address(FALLBACK_ADDRESS);
  if (!parsed) return false;
  auto stream = platform::TcpStream::connect(*parsed, PROBE_LIMIT);
  return stream.has_value();  // closed at once by its destructor, nothing sent
}

bool row_is_healthy(const RegistryRow& row) {
  bool process_ok = pid_alive(row.pid);
  bool address_ok = address_accepts(row.address);  // probed even when the process is gone
  return process_ok && address_ok;
}

CheckRow registry_row(std::string detail, CheckStatus status) {
  return CheckRow{"registry", std::move(detail), status};
}

// What the registry query yields: nothing when the query cannot even be prepared.
using RegistryRead = std::optional<std::vector<RegistryRow>>;

RegistryRead read_registry_rows(Connection& db) {
  auto stmt = db.prepare("SELECT id, address, pid FROM agents");
  if (!stmt) return std::nullopt;
  std::vector<RegistryRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;  // a failing query ends the reading with what it has
    if (auto row = read_registry_row(*stmt)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

std::vector<CheckRow> check_spool_capacity() {
  (void)vynery_dir();
  std::vector<CheckRow> rows;
  for_each_perch([&](const PerchEntry& entry) {
    auto stats = spool_stats(entry.id);
    if (!stats) return;
    auto messages = static_cast<std::uint64_t>(stats->messages);
    auto body_length = static_cast<std::uint64_t>(stats->body_length);
    if (!spool_is_oversized(messages, body_length)) return;
    rows.push_back(CheckRow{"spool:" + entry.id,
                            std::to_string(messages) + " messages, " + size_in_kb(body_length) +
                                " -- consider draining",
                            CheckStatus::Warn});
  });
  if (rows.empty()) {
    rows.push_back(CheckRow{"spool capacity", "all spools within limits", CheckStatus::Pass});
  }
  return rows;
}

CheckRow check_registry(bool fix) {
  const std::filesystem::path root = vynery_dir();
  const std::filesystem::path file = root / ".registry";
  std::error_code ec;
  auto metadata = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(metadata)) return registry_row("no registry database (normal if never used TCP)", CheckStatus::Pass);

  RegistryRead read;
  {
    // A plain open: no pragma, no table; the connection is gone before any probing.
    auto db = Connection::open(file);
    if (!db) return registry_row("cannot open registry: " + db.error().message, CheckStatus::Fail);
    read = read_registry_rows(*db);
  }
  if (!read) return registry_row("empty registry (no agents table)", CheckStatus::Pass);
  if (read->empty()) return registry_row("no entries", CheckStatus::Pass);

  std::uint32_t healthy = 0;
  std::uint32_t stale = 0;
  for (const auto& row : *read) {
    if (row_is_healthy(row)) {
      ++healthy;
    } else {
      ++stale;
    }
  }
  const std::string counts = std::to_string(healthy) + " alive, " + std::to_string(stale) + " stale";
  if (stale > 0 && fix) {
    (void)prune_dead(root);
    return registry_row(counts + " -- cleaned", CheckStatus::Warn);
  }
  if (stale > 0) return registry_row(counts, CheckStatus::Warn);
  return registry_row(std::to_string(healthy) + " entries, all healthy", CheckStatus::Pass);
}

}  // namespace vyn
