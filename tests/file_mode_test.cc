// Private files: what vyn makes in the home is its owner's alone, under a permissive umask
// too, and what an earlier version left open is narrowed, while the user's own files keep
// their modes. Windows has no modes to check: a folder under the user's local application
// data is private already, and vyn's files inherit its ACL.
#include "platform/file_mode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/db.h"
#include "common/home.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/system.h"
#include "support/cli.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* NO_MODES = "Windows has no POSIX modes: the home's ACL is inherited";

// The umask for a test's scope; the tools the test starts inherit it.
class ScopedCreationMask {
 public:
  explicit ScopedCreationMask(unsigned mask) : old_(platform::set_creation_mask(mask)) {}
  ~ScopedCreationMask() { platform::set_creation_mask(old_); }
  ScopedCreationMask(const ScopedCreationMask&) = delete;
  ScopedCreationMask& operator=(const ScopedCreationMask&) = delete;

 private:
  unsigned old_;
};

unsigned mode_of(const fs::path& path) {
  std::error_code ec;
  return static_cast<unsigned>(fs::symlink_status(path, ec).permissions() & fs::perms::all);
}

void set_mode(const fs::path& path, unsigned mode) {
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// Every entry below `root` (not `root` itself) by its path relative to the root, with its
// mode; links are not followed.
std::map<std::string, unsigned> modes_below(const fs::path& root) {
  std::map<std::string, unsigned> modes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    modes[fs::relative(entry.path(), root).generic_string()] = mode_of(entry.path());
  }
  return modes;
}

// The entries of `modes` whose mode is not the private one of their kind.
std::vector<std::string> not_private(const fs::path& root,
                                     const std::map<std::string, unsigned>& modes) {
  std::vector<std::string> open;
  for (const auto& [name, mode] : modes) {
    const unsigned expected = fs::is_directory(fs::symlink_status(root / name)) ? 0700 : 0600;
    if (mode != expected) open.push_back(name + " " + std::to_string(mode));
  }
  return open;
}

TEST(FileMode, CreatesPrivateEntriesUnderAPermissiveUmask) {
  if (platform::is_windows()) GTEST_SKIP() << NO_MODES;
  ScopedCreationMask mask(022);
  test::TempDir dir;
  const fs::path kept = dir.path() / "kept";
  fs::create_directory(kept);
  set_mode(kept, 0755);

  ASSERT_FALSE(platform::create_private_directories(kept / "a" / "b"));
  EXPECT_EQ(mode_of(kept), 0755u);  // there already: its owner chose its mode
  EXPECT_EQ(mode_of(kept / "a"), 0700u);
  EXPECT_EQ(mode_of(kept / "a" / "b"), 0700u);
  EXPECT_FALSE(platform::create_private_directories(kept / "a"));

  const fs::path file = dir.path() / "new";
  ASSERT_FALSE(platform::create_private_file(file));
  EXPECT_EQ(mode_of(file), 0600u);
  test::write_file(dir.path() / "old", "text");
  set_mode(dir.path() / "old", 0644);
  EXPECT_FALSE(platform::create_private_file(dir.path() / "old"));
  EXPECT_EQ(mode_of(dir.path() / "old"), 0644u);
  EXPECT_EQ(platform::read_regular_file(dir.path() / "old", 100).value_or(""), "text");

  // A dangling link is something there: its target is not made.
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  EXPECT_FALSE(platform::create_private_file(dir.path() / "link"));
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

TEST(FileMode, NarrowsDirectoriesAndFilesButNeverThroughALink) {
  if (platform::is_windows()) GTEST_SKIP() << NO_MODES;
  test::TempDir dir;
  struct Case {
    const char* name;
    bool directory;
    unsigned before;
    unsigned after;
  };
  const Case cases[] = {{"dir", true, 0755, 0700},      {"spool", false, 0644, 0600},
                        {"group", false, 0660, 0600},   {"script", false, 0755, 0700},
                        {"private", false, 0600, 0600}, {"unreadable", false, 0204, 0200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    if (c.directory) {
      fs::create_directory(path);
    } else {
      test::write_file(path, "x");
    }
    set_mode(path, c.before);
    EXPECT_FALSE(platform::narrow_to_owner(path));
    EXPECT_EQ(mode_of(path), c.after);
    EXPECT_FALSE(platform::entry_status(path).shared);
  }

  test::write_file(dir.path() / "elsewhere", "x");
  set_mode(dir.path() / "elsewhere", 0644);
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  EXPECT_EQ(platform::entry_status(dir.path() / "link").kind, platform::EntryKind::Link);
  EXPECT_FALSE(platform::narrow_to_owner(dir.path() / "link"));
  EXPECT_EQ(mode_of(dir.path() / "elsewhere"), 0644u);
  EXPECT_FALSE(platform::narrow_to_owner(dir.path() / "missing"));
}

// What a writer opens again, it narrows: a record or marker, a lock, a store with its WAL.
TEST(FileMode, WritersNarrowTheOpenFilesTheyReuse) {
  if (platform::is_windows()) GTEST_SKIP() << NO_MODES;
  ScopedCreationMask mask(022);
  test::TempDir dir;
  const fs::path store = dir.path() / "spool.db";
  {
    auto db = Connection::open_store(store, {"CREATE TABLE t (x)"});
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)"));
  }
  const std::vector<fs::path> files = {store, dir.path() / "spool.db-wal",
                                       dir.path() / "spool.db-shm", dir.path() / "ready",
                                       dir.path() / "listener.lock"};
  ASSERT_FALSE(platform::write_file_no_follow(files[3], ""));
  ASSERT_TRUE(platform::FileLock::acquire(files[4], 0ms).value());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(mode_of(file), 0600u);  // made private, the WAL and its index after the store
    set_mode(file, 0644);
  }

  ASSERT_TRUE(Connection::open(store));
  ASSERT_FALSE(platform::write_file_no_follow(files[3], "again"));
  ASSERT_TRUE(platform::FileLock::acquire(files[4], 0ms).value());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(mode_of(file), 0600u);
  }
  // A reader changes nothing.
  set_mode(store, 0644);
  ASSERT_TRUE(Connection::open_reader(store));
  EXPECT_EQ(mode_of(store), 0644u);
}

TEST(FileMode, DefaultHomeFolderIsNarrowedWithItsMailbox) {
  if (platform::is_windows()) GTEST_SKIP() << NO_MODES;
  test::TempDir base;
  const fs::path root = base.path() / "dwy";
  Home home = Home::at(root);
  home.default_root = true;  // as located without DWY_HOME
  fs::create_directories(root / "vynery" / "alice");
  test::write_file(root / "notes.txt", "mine");
  for (const auto& [path, mode] : std::map<fs::path, unsigned>{{root, 0755},
                                                               {root / "vynery", 0755},
                                                               {root / "vynery" / "alice", 0755},
                                                               {root / "notes.txt", 0644}}) {
    set_mode(path, mode);
  }

  ensure_vynery(home);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "vynery"), 0700u);
  EXPECT_EQ(mode_of(root / "vynery" / "alice"), 0700u);
  EXPECT_EQ(mode_of(root / "notes.txt"), 0644u);
}

using test::vyn_cli;
using Running = test::RunningCli;

bool is_ready(const fs::path& perch) {
  return test::eventually([&] { return fs::exists(perch / "ready"); });
}

// Uses every command that writes to the home: a listener takes a direct message and answers
// a ring, a message is queued and taken by recv, the history is read, the listener stopped.
void converse(const test::TempHome& home) {
  const fs::path alice = home.vynery() / "alice";
  {
    Running listener({"listen", "alice", "--once"});
    ASSERT_TRUE(is_ready(alice));
    ASSERT_EQ(vyn_cli({"send", "alice", "hi", "--from", "bob"}).code, 0);
    ASSERT_EQ(listener.wait().code, 0);
  }
  ASSERT_EQ(vyn_cli({"send", "alice", "while away", "--from", "bob"}).code, 0);
  ASSERT_EQ(vyn_cli({"recv", "alice"}).code, 0);
  Running answering({"listen", "alice", "--exec", platform::is_windows() ? "more" : "cat"});
  ASSERT_TRUE(is_ready(alice));
  auto rang = vyn_cli({"ring", "alice", "ping", "--from", "bob"});
  ASSERT_EQ(rang.code, 0) << rang.err;
  ASSERT_EQ(vyn_cli({"history", "alice"}).code, 0);
  ASSERT_EQ(vyn_cli({"stop", "alice"}).code, 0);
  answering.wait();
}

TEST(PrivateHome, EveryEntryOfAConversationIsTheOwnersAlone) {
  if (platform::is_windows()) GTEST_SKIP() << NO_MODES;
  ScopedCreationMask mask(022);
  test::TempHome home{test::set_dwy_home};
  test::ScopedEnv no_vyn("VYN", std::nullopt);
  converse(home);

  const auto modes = modes_below(home.home());
  for (const char* made :
       {"vynery/.registry-wal", "vynery/.registry-shm", "vynery/alice/spool.db",
        "vynery/alice/spool.db-wal", "vynery/alice/spool.db-shm", "vynery/alice/listener.lock",
        "vynery/alice/reader.lock", "vynery/alice/info.json", "vynery/bob/info.json", "status"}) {
    EXPECT_TRUE(modes.contains(made)) << made;
  }
  EXPECT_EQ(not_private(home.home(), modes), std::vector<std::string>{});
}

// A home an earlier version made, everything open to the group and others, with the user's
// own files beside vyn's.
TEST(PrivateHome, FirstWriterNarrowsAnOlderHomeAndLeavesTheUsersFiles) {
  if (platform::is_windows()) GTEST_SKIP() << NO_MODES;
  const std::vector<std::vector<std::string>> first_writers = {
      {"send", "alice", "later", "--from", "bob"}, {"recv", "alice"}};
  for (const auto& writer : first_writers) {
    SCOPED_TRACE(writer[0]);
    ScopedCreationMask mask(022);
    test::TempHome home{test::set_dwy_home};
    test::ScopedEnv no_vyn("VYN", std::nullopt);
    converse(home);
    ASSERT_EQ(vyn_cli({"send", "alice", "pending", "--from", "bob"}).code, 0);
    // The user's files, and a folder of the layout outside the mailbox, which the agent side
    // shares: none of them is narrowed.
    const std::vector<std::string> kept = {"notes.txt", "status", "vynery/alice/notes.txt"};
    test::write_file(home.home() / kept[0], "mine");
    test::write_file(home.home() / kept[2], "mine too");
    set_mode(home.home(), 0755);
    for (const auto& [name, mode] : modes_below(home.home())) {
      set_mode(home.home() / name, fs::is_directory(home.home() / name) ? 0755 : 0644);
    }

    const auto run = vyn_cli(writer);
    ASSERT_EQ(run.code, 0) << run.err;
    auto modes = modes_below(home.home());
    for (const auto& name : kept) {
      EXPECT_EQ(modes[name], fs::is_directory(home.home() / name) ? 0755u : 0644u) << name;
      modes.erase(name);
    }
    EXPECT_EQ(mode_of(home.home()), 0755u);  // DWY_HOME names the user's own folder
    std::erase_if(modes, [](const auto& entry) { return !entry.first.starts_with("vynery"); });
    EXPECT_EQ(not_private(home.home(), modes), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vyn
