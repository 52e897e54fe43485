#include "support/home.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <variant>

#include "common/git.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/file_time.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/build_paths.h"

namespace vyn::test {

namespace fs = std::filesystem;

// The pid separates test processes that run at once, the counter separates directories within one
// process, and the random part avoids names left behind by an earlier process with the same pid.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = "vyn-test-" + std::to_string(platform::current_pid()) + "-" +
                std::to_string(counter++) + "-" + std::to_string(rd() % 1000000);
    auto candidate = fs::temp_directory_path() / name;
    std::error_code ec;
    // True only when this call made the directory, so an existing one is never taken over; a clash
    // or an error moves on to the next name.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

// The error_code overload keeps a failed removal from throwing out of a destructor; whatever could
// not be removed stays on disk.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The old value is read in the initializer list, before the body overwrites it. Nested scopes for
// one variable therefore unwind correctly as long as they end in reverse order.
ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value)
    : name_(name), old_(platform::get_env(name)) {
  platform::set_env(name, value);
}

// An empty old_ means the variable was not set before, and passing it on unsets the variable again
// instead of leaving an empty string.
ScopedEnv::~ScopedEnv() { platform::set_env(name_.c_str(), old_); }

void write_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps "\n" from becoming "\r\n" on Windows, so the file holds exactly the given
  // bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string info_json(std::string_view vyn_id, std::string_view state, std::string_view pid_json,
                      std::optional<std::string_view> parent_pid_json) {
  // The arguments are pasted in without escaping. The pid is raw JSON, so a text pid must bring
  // its own quotes, while id and state must not contain characters that JSON would need escaped.
  std::string text = "{\"vyn_id\":\"" + std::string(vyn_id) +
                     "\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"listen\",\"pid\":" +
                     std::string(pid_json) + ",\"session_id\":\"s-1\",\"state\":\"" +
                     std::string(state) + "\"";
  // Without a parent pid the key is left out altogether, which differs from a null value.
  if (parent_pid_json) text += ",\"parent_pid\":" + std::string(*parent_pid_json);
  return text + "}";
}

void make_perch(const fs::path& dir, std::optional<std::string_view> info, bool ready) {
  fs::create_directories(dir);
  // No value leaves info.json missing, whereas an empty string creates an empty file; the two are
  // different cases for a reader.
  if (info) write_file(dir / "info.json", *info);
  if (ready) write_file(dir / "ready", "");
}

std::uint32_t dead_pid() {
  auto child = platform::Child::start(platform::Command::program(VYN_TEST_CHILD, {"exit", "0"}));
  if (!child) throw std::runtime_error("cannot start the test child");
  // Copied while the child object still holds the process, because it is released below.
  std::uint32_t pid = child->pid();
  (void)child->wait();
  child->release();
  // Comes after the release, since a handle still held here could keep the id openable. Throwing
  // is better than returning a pid that would make a test fail for the wrong reason.
  if (!wait_until_dead(pid)) throw std::runtime_error("the reaped test child still looks alive");
  return pid;
}

// Wine keeps an ended process's id openable for about half a second after its last handle
// is closed; Windows and POSIX let go at once.
bool no_git_on_windows() {
  // Off Windows the first operand already decides, so git is not started there.
  return platform::is_windows() && !run_git({"--version"}, std::chrono::seconds(5));
}

platform::Child start_sleeper(int seconds) {
  TempDir dir;
  // The child receives this path as its last argument, and the file's appearance is the sign that
  // its program is running. The directory goes away when this function returns, after the marker
  // has served its purpose.
  const fs::path ready = dir.path() / "running";
  auto child = platform::Child::start(platform::Command::program(
      VYN_TEST_CHILD, {"sleep", std::to_string(seconds), ready.string()}));
  if (!child) throw std::runtime_error("cannot start the test child");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(ready)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the test child did not start within 10 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::move(*child);
}

bool wait_until_dead(std::uint32_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The pid is checked before any sleep, so one that is already gone returns at once.
  while (platform::pid_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vyn::test

namespace vyn::test {

void write_sync_settings(const fs::path& home, std::string_view sync_json) {
  // sync_json is inserted as it stands, so it must be a complete JSON value; malformed text gives
  // a malformed settings file.
  write_file(home / "settings.json",
             "{\"theme\":\"dark\",\"sync\":" + std::string(sync_json) + "}");
}

void fill_spool(const fs::path& perch_dir, std::uint64_t count, std::uint64_t total_length) {
  // Returns before the spool is opened, so a count of zero creates nothing, and the division below
  // never sees a zero divisor.
  if (count == 0) return;
  auto db = open_spool(perch_dir);
  if (!db) throw std::runtime_error("cannot open spool: " + db.error().message);
  // The first (total % count) bodies are one character longer than the rest.
  const std::uint64_t base = total_length / count;
  // With 3 messages and 10 characters, base is 3 and longer is 1, giving bodies of 4, 3 and 3. In
  // the statement, i <= ?4 counts as 1 or 0, and the bound text has base + 1 characters so that it
  // covers the longer bodies.
  const std::uint64_t longer = total_length % count;
  auto stmt = db->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
      "SELECT 'tester', substr(?2, 1, ?3 + (i <= ?4)), 0, 0 FROM n");
  if (!stmt) throw std::runtime_error("cannot prepare spool fill: " + stmt.error().message);
  (void)stmt->bind(1, static_cast<std::int64_t>(count));
  (void)stmt->bind(2, std::string(base + 1, 'x'));
  (void)stmt->bind(3, static_cast<std::int64_t>(base));
  (void)stmt->bind(4, static_cast<std::int64_t>(longer));
  // The recursive query supplies all the rows to a single INSERT, so one step writes the whole
  // batch.
  auto done = stmt->step();
  if (!done) throw std::runtime_error("cannot fill spool: " + done.error().message);
}

void cut_database(const fs::path& file, std::uintmax_t bytes) {
  {
    // The inner scope closes the connection before the files are removed and cut; an open one
    // could still use the WAL files or block their removal.
    auto db = Connection::open(file);
    if (!db) throw std::runtime_error("cannot open database: " + db.error().message);
    auto moved = db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!moved) throw std::runtime_error("cannot checkpoint: " + moved.error().message);
  }
  fs::path wal = file, index = file;
  // The += appends to the file name without a separator, so "x.db" becomes "x.db-wal". Removing a
  // file that does not exist is no error, which matters because closing the last connection may
  // already have deleted it.
  fs::remove(wal += "-wal");
  fs::remove(index += "-shm");
  // A size beyond the current one would extend the file instead of cutting it, so bytes should be
  // smaller than the file.
  fs::resize_file(file, bytes);
}

std::string git(const std::vector<std::string>& args) {
  std::vector<std::string> full{"-c", "user.name=t",         "-c", "user.email=t@t",
                                "-c", "commit.gpgsign=false"};
  full.insert(full.end(), args.begin(), args.end());
  auto child = platform::Child::start(platform::Command::program("git", full),
                                      {.error_stream = platform::ErrorStream::Capture});
  if (!child) throw std::runtime_error("cannot start git");
  auto output = child->wait();
  child->release();
  if (!output || output->exit_code != 0) {
    throw std::runtime_error("git failed: " + (output ? output->err : std::string("io error")));
  }
  return output->out;
}

void make_seed(const fs::path& seed) {
  const std::string dir = seed.string();
  git({"init", "--quiet", "--bare", "--initial-branch=main", dir});
  // The empty tree is known to every repository, so a bare seed can get a commit directly.
  std::string commit =
      git({"-C", dir, "commit-tree", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "-m", "seed"});
  while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r')) commit.pop_back();
  git({"-C", dir, "update-ref", "refs/heads/main", commit});
}

void add_worktree(const fs::path& seed, const fs::path& dir, std::string_view branch) {
  git({"-C", seed.string(), "worktree", "add", "--quiet", "-b", std::string(branch), dir.string(),
       "main"});
}

void commit_in(const fs::path& dir, int count) {
  for (int i = 0; i < count; ++i) {
    git({"-C", dir.string(), "commit", "--quiet", "--allow-empty", "-m",
         "local " + std::to_string(i)});
  }
}

fs::path write_wrapper_pid(const fs::path& home, std::string_view id, std::string_view text) {
  fs::path path = home / "status" / (".vethra-wrapper-" + std::string(id) + ".pid");
  write_file(path, text);
  return path;
}

void set_mtime(const fs::path& path, long long seconds_ago) {
  // Uses the file clock, whose epoch may differ from the system clock's, so the result can be
  // stored as a file time directly.
  auto when = fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
  if (auto ec = platform::set_last_write_time(path, when)) {
    throw fs::filesystem_error("cannot set the modification time", path, ec);
  }
}

}  // namespace vyn::test

namespace vyn::test {

void add_registry_row(const fs::path& vynery, std::string_view id, std::string_view address,
                      const std::variant<std::int64_t, std::string>& pid) {
  fs::create_directories(vynery);
  // Always throws, so the code after each check below runs only with a usable result.
  auto fail = [](const std::string& what, const Error& error) {
    throw std::runtime_error(what + ": " + error.message);
  };
  auto registry = open_registry(vynery);
  if (!registry) fail("cannot open the registry", registry.error());
  auto insert = registry->prepare(
      "INSERT OR REPLACE INTO agents (id, address, pid, started) "
      "VALUES (?1, ?2, ?3, '2026-01-01T00:00:00Z')");
  if (!insert) fail("cannot prepare the registry row", insert.error());
  // Each bind runs only if the previous one succeeded, so bound keeps the first error for the
  // message below.
  Result<void> bound = insert->bind(1, id);
  if (bound) bound = insert->bind(2, address);
  if (bound) {
    bound = std::holds_alternative<std::int64_t>(pid)
                ? insert->bind(3, std::get<std::int64_t>(pid))
                : insert->bind(3, std::string_view(std::get<std::string>(pid)));
  }
  if (!bound) fail("cannot bind the registry row", bound.error());
  if (auto done = insert->step(); !done) fail("cannot write the registry row", done.error());
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is tried at least once even with a limit of
  // zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vyn::test
