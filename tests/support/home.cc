#include "support/home.h"

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>
#include <variant>

#include <sqlite3.h>

#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/process.h"

namespace vyn::test {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = "vyn-test-" + std::to_string(platform::current_pid()) + "-" +
                std::to_string(counter++) + "-" + std::to_string(rd() % 1000000);
    auto candidate = fs::temp_directory_path() / name;
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value)
    : name_(name), old_(platform::get_env(name)) {
  platform::set_env(name, value);
}

ScopedEnv::~ScopedEnv() { platform::set_env(name_.c_str(), old_); }

TempHome::TempHome() : env_("DWY_HOME", dir_.path().string()) {}

void write_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string info_json(std::string_view vyn_id, std::string_view state, std::string_view pid_json,
                      std::optional<std::string_view> parent_pid_json) {
  std::string text = "{\"vyn_id\":\"" + std::string(vyn_id) +
                     "\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"listen\",\"pid\":" +
                     std::string(pid_json) + ",\"session_id\":\"s-1\",\"state\":\"" +
                     std::string(state) + "\"";
  if (parent_pid_json) text += ",\"parent_pid\":" + std::string(*parent_pid_json);
  return text + "}";
}

void make_perch(const fs::path& dir, std::optional<std::string_view> info, bool ready) {
  fs::create_directories(dir);
  if (info) write_file(dir / "info.json", *info);
  if (ready) write_file(dir / "ready", "");
}

std::uint32_t dead_pid() {
  auto child = platform::Child::spawn(VYN_TEST_CHILD, {"exit", "0"}, false);
  if (!child) throw std::runtime_error("cannot start the test child");
  std::uint32_t pid = child->pid();
  std::atomic<bool> never{false};
  (void)child->collect(never);
  child->release();
  return pid;
}

}  // namespace vyn::test

namespace vyn::test {

void add_registry_row(const fs::path& vynery, std::string_view id, std::string_view address,
                      const std::variant<std::int64_t, std::string>& pid) {
  fs::create_directories(vynery);
  sqlite3* db = nullptr;
  auto fail = [&](const std::string& what) {
    std::string message = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no connection");
    sqlite3_close_v2(db);
    throw std::runtime_error(message);
  };
  if (sqlite3_open_v2((vynery / ".registry").string().c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    fail("cannot open the registry");
  }
  sqlite3_busy_timeout(db, 5000);
  const char* create =
      "CREATE TABLE IF NOT EXISTS agents (\n"
      "            id TEXT PRIMARY KEY,\n"
      "            address TEXT NOT NULL,\n"
      "            pid INTEGER NOT NULL,\n"
      "            started TEXT NOT NULL\n"
      "        )";
  if (sqlite3_exec(db, create, nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot create agents");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT OR REPLACE INTO agents (id, address, pid, started) "
                         "VALUES (?1, ?2, ?3, '2026-01-01T00:00:00Z')",
                         -1, &insert, nullptr) != SQLITE_OK) {
    fail("cannot prepare the registry row");
  }
  sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 2, address.data(), static_cast<int>(address.size()), SQLITE_TRANSIENT);
  if (const auto* number = std::get_if<std::int64_t>(&pid)) {
    sqlite3_bind_int64(insert, 3, *number);
  } else {
    const auto& text = std::get<std::string>(pid);
    sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  int rc = sqlite3_step(insert);
  sqlite3_finalize(insert);
  if (rc != SQLITE_DONE) fail("cannot write the registry row");
  sqlite3_close_v2(db);
}

}  // namespace vyn::test
