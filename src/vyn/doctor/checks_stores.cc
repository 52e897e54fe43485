// The doctor's checks of the SQLite stores: oversized or unreadable spools and the agent
// registry's rows.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/liveness.h"
#include "common/perch_scan.h"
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

DoctorCheck registry_row(std::string detail, CheckStatus status) {
  return DoctorCheck{"registry", status, std::move(detail)};
}

// The row for a registry that gave no rows to check.
DoctorCheck unreadable_registry(const Error& error) {
  if (error.is(ErrorCode::Io)) {
    return registry_row("cannot open registry: " + error.message, CheckStatus::Fail);
  }
  return registry_row("cannot read registry: " + error.message, CheckStatus::Warn);
}

// The row for a registry that holds no table to read rows from, if it is one.
std::optional<DoctorCheck> registry_without_table(RegistryRows::Source source) {
  switch (source) {
    case RegistryRows::Source::NoFile:
      return registry_row("no registry database (normal if never used TCP)", CheckStatus::Pass);
    case RegistryRows::Source::NoTable:
      return registry_row("empty registry (no agents table)", CheckStatus::Pass);
    case RegistryRows::Source::Table: break;
  }
  return std::nullopt;
}

// Every row's address is probed at once; one that does not parse is tried as the fallback.
std::vector<bool> probe_addresses(const std::vector<AgentRow>& rows) {
  static const platform::SocketAddress fallback = *platform::parse_socket_address(FALLBACK_ADDRESS);
  std::vector<platform::SocketAddress> addresses;
  addresses.reserve(rows.size());
  for (const auto& row : rows) {
    addresses.push_back(platform::parse_socket_address(row.address).value_or(fallback));
  }
  return platform::probe_connect_all(addresses, PROBE_LIMIT);
}

struct StaleRow {
  const AgentRow* row;
  bool process_alive;
};

// Why a stale row is still in the registry after the prune.
std::string kept_reason(const StaleRow& stale, const Result<void>& pruned) {
  if (stale.process_alive) return "process alive";
  if (!pruned) return "prune failed: " + pruned.error().message;
  return "still listed";
}

// What the prune did, from the registry as it reads afterwards: " -- cleaned" when every stale
// row is gone, else how many went and, for each that stayed, why.
std::string cleaning_report(const std::filesystem::path& root, const std::vector<StaleRow>& stale,
                            const Result<void>& pruned) {
  auto after = list_rows(root);
  if (!after) {
    return " -- cleaning unconfirmed: cannot read registry: " + after.error().message;
  }
  std::set<std::string> remaining;
  for (const auto& row : after->rows) remaining.insert(row.id);
  std::size_t removed = 0;
  std::string kept;
  for (const auto& entry : stale) {
    if (!remaining.contains(entry.row->id)) {
      ++removed;
      continue;
    }
    kept += "; " + entry.row->id + " @ " + entry.row->address +
            " -- kept: " + kept_reason(entry, pruned);
  }
  if (kept.empty()) return " -- cleaned";
  return " -- cleaned " + std::to_string(removed) + kept;
}

}  // namespace

std::vector<DoctorCheck> check_spool_capacity(const DoctorRun& run) {
  ensure_vynery(run.home);
  std::vector<DoctorCheck> rows;
  run.perches.for_each_entry([&](const PerchEntry& entry) {
    // Measured where the scan found the perch; a perch without a spool holds nothing.
    auto stats = spool_stats_if_present(entry.dir);
    if (!stats) {
      rows.push_back(DoctorCheck{"spool:" + entry.id, CheckStatus::Warn,
                                 "cannot read spool: " + stats.error().message});
      return;
    }
    auto messages = static_cast<std::uint64_t>(stats->messages);
    auto body_length = static_cast<std::uint64_t>(stats->body_length);
    if (!spool_is_oversized(messages, body_length)) return;
    rows.push_back(DoctorCheck{"spool:" + entry.id, CheckStatus::Warn,
                               std::to_string(messages) + " messages, " + size_in_kb(body_length) +
                                   " -- consider draining"});
  });
  if (rows.empty()) {
    rows.push_back(DoctorCheck{"spool capacity", CheckStatus::Pass, "all spools within limits"});
  }
  return rows;
}

DoctorCheck check_registry(const DoctorRun& run) {
  const std::filesystem::path& root = ensure_vynery(run.home);
  auto read = list_rows(root);  // its connection is closed before any probing
  if (!read) return unreadable_registry(read.error());
  if (auto row = registry_without_table(read->source)) return *row;
  const std::vector<AgentRow>* rows = &read->rows;
  if (rows->empty()) return registry_row("no entries", CheckStatus::Pass);

  // Both tests are made for every row: the address is probed even when the process is gone.
  const std::vector<bool> accepts = probe_addresses(*rows);
  std::uint32_t healthy = 0;
  std::vector<StaleRow> stale;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const bool process_alive = registry_row_is_live(run.home, (*rows)[i]);
    if (process_alive && accepts[i]) {
      ++healthy;
    } else {
      stale.push_back(StaleRow{&(*rows)[i], process_alive});
    }
  }
  const std::string counts =
      std::to_string(healthy) + " alive, " + std::to_string(stale.size()) + " stale";
  if (!stale.empty() && run.fix) {
    auto pruned = prune_where(
        root, [&](const AgentRow& row) { return !registry_row_is_live(run.home, row); });
    return registry_row(counts + cleaning_report(root, stale, pruned), CheckStatus::Warn);
  }
  if (!stale.empty()) {
    DoctorCheck row = registry_row(counts, CheckStatus::Warn);
    row.fixable = true;
    return row;
  }
  return registry_row(std::to_string(healthy) + " entries, all healthy", CheckStatus::Pass);
}

}  // namespace vyn
