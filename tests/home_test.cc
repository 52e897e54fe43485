/*
 * Checks where the home directory is found, which directories are made on demand, which ids may
 * become paths and which perch directories may be deleted. The tests of locating set environment
 * variables and call Home::locate; the others build a Home from a temporary directory. That Home
 * goes either to the path builders, which only compute, or to the ensure_* functions, which create
 * directories and report failure as a LayoutError. The removal tests build a perch, call
 * remove_perch_dir and compare both its answer and what is left on disk. The environment is shared
 * by the whole process, so a ScopedEnv has to stay alive until the call that reads it.
 */
#include "common/path_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/perch_removal.h"
#include "common/record_file.h"
#include "common/spool.h"
#include "common/vynery.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "support/home.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TempHome;

// Clears every variable the default home reads, so each test states exactly what is set.
class DefaultHomeEnv {
 public:
  // `nullopt` takes the variable away, which is not the same as setting it to "". Declare this
  // object before any ScopedEnv that gives one of these variables a value; declared after, it
  // would clear that value again.
  ScopedEnv dwy{"DWY_HOME", std::nullopt};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv home{"HOME", std::nullopt};
};

// The message of the LayoutError `action` throws, or "" when it throws none.
template <typename Action>
std::string layout_failure(Action action) {
  // Other exception types pass through and fail the test. The callers compare with a non-empty
  // prefix, so the "" for "nothing thrown" fails their check as well.
  try {
    action();
  } catch (const LayoutError& error) {
    return error.what();
  }
  return "";
}

// The tests of locating the home set the variables it reads: locating is the one place that
// reads them. Every other test passes a Home.
fs::path located_root() { return ensure_root(Home::locate()); }

// None of the three levels below the temporary directory exists, so the whole chain has to be
// created. `default_root` is false because DWY_HOME chose the place, and the path is used as
// given, with no "dwy" appended.
TEST(SuiteHome, ExplicitHomeIsCreatedWithItsParents) {
  TempDir dir;
  fs::path home = dir.path() / "a" / "b" / "home";
  ScopedEnv env("DWY_HOME", home.string());
  const Home located = Home::locate();
  EXPECT_FALSE(located.default_root);
  EXPECT_EQ(located.vynery, Home::at(home).vynery);
  EXPECT_EQ(located_root(), home);
  EXPECT_TRUE(fs::is_directory(home));
}

// An empty DWY_HOME must not be taken as a path. The search goes on to LOCALAPPDATA, and there a
// "dwy" directory is added below the base.
TEST(SuiteHome, EmptyDwyHomeCountsAsUnset) {
  TempDir base;
  DefaultHomeEnv env;
  ScopedEnv dwy("DWY_HOME", "");
  ScopedEnv local("LOCALAPPDATA", base.path().string());
  EXPECT_TRUE(Home::locate().default_root);
  EXPECT_EQ(located_root(), base.path() / "dwy");
  EXPECT_TRUE(fs::is_directory(base.path() / "dwy"));
}

// The byte 0xFF cannot occur in UTF-8, so the value cannot be read as text and the default home is
// used instead of a mangled path.
TEST(SuiteHome, DwyHomeThatIsNotUnicodeCountsAsUnset) {
  TempDir base;
  DefaultHomeEnv env;
  ScopedEnv dwy("DWY_HOME", "/tmp/bad\xFF");
  // If the value can be read back, the platform has altered or accepted it, and the case under
  // test does not exist there.
  if (platform::get_env("DWY_HOME")) GTEST_SKIP() << "this platform cannot hold such a value";
  ScopedEnv local("LOCALAPPDATA", base.path().string());
  EXPECT_EQ(located_root(), base.path() / "dwy");
}

// LOCALAPPDATA comes first and USERPROFILE with AppData/Local below it second. An empty
// LOCALAPPDATA is skipped, while an empty USERPROFILE still counts as set and gives the relative
// path AppData/Local/dwy. With both set, LOCALAPPDATA wins.
TEST(SuiteHome, DefaultHomeBases) {
  DefaultHomeEnv env;
  {
    ScopedEnv local("LOCALAPPDATA", "");
    ScopedEnv profile("USERPROFILE", "/users/u");
    EXPECT_EQ(default_home(), fs::path("/users/u") / "AppData" / "Local" / "dwy");
  }
  {
    ScopedEnv profile("USERPROFILE", "");
    EXPECT_EQ(default_home(), fs::path("AppData") / "Local" / "dwy");
  }
  {
    ScopedEnv local("LOCALAPPDATA", "/local");
    ScopedEnv profile("USERPROFILE", "/users/u");
    EXPECT_EQ(default_home(), fs::path("/local") / "dwy");
  }
}

TEST(SuiteHome, NoBaseAtAllIsFatal) {
  DefaultHomeEnv env;
  // With all five variables gone, locating itself throws, before any directory is touched.
  std::string message = layout_failure([] { Home::locate(); });
  if (platform::is_windows()) {
    EXPECT_TRUE(message.starts_with("LOCALAPPDATA or USERPROFILE must be set on Windows: "))
        << message;
  } else {
    // Outside Windows the message lists each variable that would have helped, and it must not
    // speak of Windows to a user who is not on it.
    EXPECT_TRUE(
        message.starts_with("DWY_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME "
                            "must be set: "))
        << message;
    EXPECT_EQ(message.find("Windows"), std::string::npos) << message;
  }
}

TEST(SuiteHome, PosixBuildsFallBackToTheDataDirectory) {
  DefaultHomeEnv env;
  ScopedEnv xdg("XDG_DATA_HOME", "/data");
  // user_data_dir gives nothing on platforms without this fallback. XDG_DATA_HOME is set already,
  // so on the others it has a value here.
  if (!platform::user_data_dir()) GTEST_SKIP() << "no fallback on this platform";
  EXPECT_EQ(default_home(), fs::path("/data") / "dwy");
  // A relative XDG_DATA_HOME is ignored and does not resolve against the working directory; HOME
  // with .local/share takes over.
  ScopedEnv relative_xdg("XDG_DATA_HOME", "data");
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(default_home(), fs::path("/home/u") / ".local" / "share" / "dwy");
}

TEST(SuiteHome, HomeThatIsARegularFileIsReturnedButNothingCanBeMadeInside) {
  TempDir dir;
  fs::path file = dir.path() / "home-file";
  test::write_file(file, "x");
  const Home home = Home::at(file);
  // ensure_root accepts an existing entry without asking whether it is a directory. The trouble
  // shows one step later, when a directory has to be made below the file, and each ensure_* then
  // names its own directory in the message.
  EXPECT_EQ(ensure_root(home), file);
  EXPECT_TRUE(layout_failure([&] {
                ensure_vynery(home);
              }).starts_with("Failed to create vynery directory: "));
  EXPECT_TRUE(layout_failure([&] {
                ensure_tracked(home);
              }).starts_with("Failed to create vethra directory: "));
  EXPECT_TRUE(layout_failure([&] {
                ensure_status(home);
              }).starts_with("Failed to create status directory: "));
}

TEST(SuiteHome, LayoutFailureNamesTheDirectoryItCouldNotCreate) {
  TempDir dir;
  fs::path file = dir.path() / "home-file";
  test::write_file(file, "x");
  try {
    ensure_vynery(Home::at(file));
    // Reached only when ensure_vynery returns normally; without it the test would pass even if
    // nothing was thrown.
    ADD_FAILURE() << "no LayoutError";
  } catch (const LayoutError& error) {
    // The error carries the directory that was being made, not the root that stood in the way.
    EXPECT_EQ(error.path_text(), platform::path_text_lossy(file / "vynery"));
  }
}

// The message names the variable that chose the root, so this one locates.
TEST(SuiteHome, HomeThatCannotBeCreatedIsFatalWithTheCause) {
  TempDir dir;
  test::write_file(dir.path() / "file", "x");
  {
    // The parent is a regular file, so creating "home" below it fails for any user, whatever the
    // permissions.
    ScopedEnv env("DWY_HOME", (dir.path() / "file" / "home").string());
    std::string message = layout_failure([] { located_root(); });
    EXPECT_TRUE(message.starts_with("Failed to create DWY_HOME directory: ")) << message;
    // The text must be longer than its prefix: the cause given by the system follows it.
    EXPECT_GT(message.size(), std::string("Failed to create DWY_HOME directory: ").size());
  }
  DefaultHomeEnv env;
  // DWY_HOME is unset again here, so the root is the default one, and the message speaks of the
  // dwy home and not of a variable the user never set.
  ScopedEnv local("LOCALAPPDATA", (dir.path() / "file").string());
  EXPECT_TRUE(
      layout_failure([] { located_root(); }).starts_with("Failed to create dwy home directory: "));
}

// The builders compute paths only; each ensure_* makes its own directory (HomeValue below).
TEST(SuiteHome, BuildersCreateNothing) {
  TempHome temp;
  const Home home = temp.layout();
  const fs::path tracked = temp.home() / "vethras" / "tracked";
  EXPECT_EQ(seed_dir(home), tracked / "seed");
  EXPECT_EQ(tracked_agent_info_path(home, "a1"), tracked / "agents" / "a1" / "info.json");
  EXPECT_EQ(home.settings, temp.home() / "settings.json");
  EXPECT_EQ(session_cache_path(home), temp.vynery() / ".session-cache");
  EXPECT_EQ(flat_perch_dir(home, "a"), temp.vynery() / "a");
  EXPECT_EQ(nested_perch_dir(home, "p", "p-w1"), temp.vynery() / "p" / "nested" / "p-w1");
  EXPECT_EQ(wrapper_pid_path(home, "a"), temp.home() / "status" / ".vethra-wrapper-a.pid");
  EXPECT_EQ(info_json_path("/x/p"), fs::path("/x/p/info.json"));
  EXPECT_EQ(ready_path("/x/p"), fs::path("/x/p/ready"));
  // The temporary home exists but must still be empty after all the builders above have run.
  EXPECT_TRUE(fs::is_empty(temp.home()));
}

TEST(SuiteHome, ExistingEntriesAreLeftAloneAndRemovedOnesComeBack) {
  TempHome temp;
  const Home home = temp.layout();
  test::write_file(temp.home() / "status", "not a directory");
  // A regular file in the directory's place is neither replaced nor reported: ensure_status
  // returns the path, and the file stays.
  EXPECT_EQ(ensure_status(home), temp.home() / "status");
  EXPECT_TRUE(fs::is_regular_file(temp.home() / "status"));

  ensure_vynery(home);
  fs::remove_all(temp.vynery());
  // The directory was made once and then deleted. The second call has to look at the disk again;
  // remembering that it had already been created would return a path that is gone.
  EXPECT_EQ(ensure_vynery(home), temp.vynery());
  EXPECT_TRUE(fs::is_directory(temp.vynery()));
}

TEST(SuiteHome, ConcurrentEnsuringSucceedsEverywhere) {
  TempDir dir;
  const Home home = Home::at(dir.path() / "fresh" / "home");
  std::vector<std::thread> threads;
  // Counted by eight threads at once, hence atomic; it is read after all of them have been joined.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // An exception that left the thread function would end the whole test program, so it is
      // caught inside the thread. All threads race to create the same missing parents, and losing
      // that race to another thread must not count as a failure.
      try {
        ensure_tracked(home);
        ensure_vynery(home);
      } catch (const LayoutError&) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

// A Home locates the layout and creates nothing; each ensure_* makes its directory and the
// home above it, nothing else.
TEST(HomeValue, LaysOutTheHomeAndCreatesOnlyWhatIsEnsured) {
  TempDir dir;
  const fs::path root = dir.path() / "h";
  const Home home = Home::at(root);
  EXPECT_EQ(home.root, root);
  EXPECT_EQ(home.vynery, root / "vynery");
  EXPECT_EQ(home.status, root / "status");
  EXPECT_EQ(home.tracked, root / "vethras" / "tracked");
  EXPECT_EQ(home.settings, root / "settings.json");
  EXPECT_FALSE(fs::exists(root));

  // The deepest directory comes first: making vethras/tracked creates the root as well, and the
  // siblings are then checked to be absent until their own turn.
  EXPECT_EQ(ensure_tracked(home), home.tracked);
  EXPECT_TRUE(fs::is_directory(home.tracked));
  EXPECT_FALSE(fs::exists(home.vynery));
  EXPECT_FALSE(fs::exists(home.status));
  EXPECT_EQ(ensure_vynery(home), home.vynery);
  EXPECT_TRUE(fs::is_directory(home.vynery));
  EXPECT_FALSE(fs::exists(home.status));
  EXPECT_EQ(ensure_status(home), home.status);
  EXPECT_TRUE(fs::is_directory(home.status));
}

TEST(PerchIds, InvalidIdsGiveNoPathAndCreateNothing) {
  TempDir dir;
  const fs::path root = dir.path() / "home";
  const Home home = Home::at(root);
  // Refused are the empty id, any id that starts with a dot and any that holds a slash, a
  // backslash or a colon. Such an id could otherwise leave the mailbox root, hit a file like
  // .session-cache or mean something else on another platform.
  for (const char* id : {"", ".", "..", "...", ".x", ".session-cache", "a\\b", "a/b", "a:b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_valid_perch_id(id));
    EXPECT_FALSE(flat_perch_dir(home, id));
    // Both ids of a nested perch are checked, so a bad one is refused in the holder's place as
    // well as in the child's.
    EXPECT_FALSE(nested_perch_dir(home, id, "p-w1"));
    EXPECT_FALSE(nested_perch_dir(home, "p", id));
    EXPECT_FALSE(resolve_perch(home, id));
    EXPECT_FALSE(wrapper_pid_path(home, id));
    EXPECT_FALSE(tracked_agent_info_path(home, id));
  }
  EXPECT_FALSE(fs::exists(root));
  // A dot that is not in front, a leading hyphen, a space and letters outside ASCII are all
  // allowed.
  for (const char* id : {"a", "a.", "a.b", "-w1", "a b", "\xC3\xA9"})
    EXPECT_TRUE(is_valid_perch_id(id)) << id;
}

TEST(PerchIds, WorkerIds) {
  struct Case {
    const char* id;
    bool worker;
  };
  // A worker id ends in "-w" and one or more ASCII digits, with something in front of it. In
  // "x-w1-w2" the last "-w" decides. "-w3" has nothing in front, "alpha-w3b" does not end in
  // digits, and a full-width digit does not count.
  const Case cases[] = {
      {"alpha-w3", true},   {"a-wx-w12", true},   {"x-w0", true},
      {"x-w1-w2", true},    {"-w3", false},       {"alpha-w", false},
      {"alpha-w3b", false}, {"alpha-w-3", false}, {"x-w", false},
      {"-w1", false},       {"alpha", false},     {"x-w\xEF\xBC\x91", false},  // full-width 1
  };
  for (const Case& c : cases) EXPECT_EQ(is_worker_id(c.id), c.worker) << c.id;
}

TEST(PerchIds, NestedDirectoryTests) {
  struct Case {
    fs::path path;
    bool vethra;
    bool worker;
  };
  // Two things must hold: the parent is named exactly "nested", case included, and the name has
  // the right ending. "-vethra" alone is enough for the first kind, whereas a worker needs a full
  // worker id. "p-vethra-w1" is a worker only, since its end decides. None of these paths exists;
  // the names alone are tested.
  const Case cases[] = {
      {"V/p/nested/p-vethra", true, false}, {"V/p/nested/-vethra", true, false},
      {"V/p-vethra", false, false},         {"V/p/Nested/p-vethra", false, false},
      {"V/p/nested/p-w2", false, true},     {"V/p-w2", false, false},
      {"V/p/nested/p-w", false, false},     {"V/p/nested/p-vethra-w1", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_nested_vethra_dir(c.path), c.vethra) << c.path;
    EXPECT_EQ(is_nested_worker_dir(c.path), c.worker) << c.path;
  }
  fs::path not_text = fs::path("V/p/nested") / "bad\xFF-vethra";
  // Where the name cannot be turned into text, the answer is no instead of an exception. Platforms
  // that can convert it skip the check.
  if (!platform::path_text(not_text.filename())) {
    EXPECT_FALSE(is_nested_vethra_dir(not_text));
  }
}

TEST(PathProbes, ExistsAndDirectory) {
  TempDir dir;
  test::write_file(dir.path() / "file", "");
  EXPECT_TRUE(path_exists(dir.path() / "file"));
  // The namespace is written out because the argument is a std::filesystem::path: an unqualified
  // call would also find std::filesystem::is_directory through its argument.
  EXPECT_FALSE(vyn::is_directory(dir.path() / "file"));
  EXPECT_TRUE(vyn::is_directory(dir.path()));
  EXPECT_FALSE(path_exists(dir.path() / "missing"));
  EXPECT_FALSE(vyn::is_directory(dir.path() / "missing"));
}

struct RemovalCase {
  const char* label;
  // Builds what is to be removed under the mailbox root `v` (may use `outside`) and returns it.
  std::function<fs::path(const fs::path& v, const fs::path& outside)> build;
  // Also tells what is expected on disk: the target must be gone for Removed and still there for
  // each other outcome.
  PerchRemoval outcome;
  // Undelivered messages in the perch and the perches nested in it; 0 for the outcomes other than
  // HoldsMessages.
  std::int64_t pending;
};

// A perch whose spool holds `count` messages, all of them delivered.
fs::path perch_with_delivered(const fs::path& dir, std::uint64_t count) {
  test::fill_spool(dir, count, count);
  auto db = open_spool(dir);
  // Throws because the function returns a path and cannot use ASSERT; gtest reports the exception
  // as a failure of the test that called it.
  if (!db || !db->execute("UPDATE messages SET delivered = 1")) throw std::runtime_error("spool");
  return dir;
}

// Links `at` to `target`; false where links cannot be made.
bool try_link(const fs::path& target, const fs::path& at) {
  // With an error code the failed link comes back as false, so the caller can skip the test on
  // systems that refuse links.
  std::error_code ec;
  fs::create_directories(at.parent_path());
  fs::create_directory_symlink(target, at, ec);
  return !ec;
}

TEST(PerchRemovalTest, RemovesOnlyRealPerchDirectoriesWithoutPendingMessages) {
  const std::vector<RemovalCase> cases = {
      {"flat perch, no spool",
       [](auto& v, auto&) {
         // A file in the inbox does not keep the perch; with no spool there is nothing pending,
         // and the file goes with the directory.
         test::write_file(v / "a" / "inbox" / "x.msg", "m");
         return v / "a";
       },
       PerchRemoval::Removed, 0},
      {"nested perch, only delivered messages",
       [](auto& v, auto&) { return perch_with_delivered(v / "h" / "nested" / "a", 2); },
       PerchRemoval::Removed, 0},
      {"flat perch with pending messages",
       [](auto& v, auto&) {
         test::fill_spool(v / "a", 3, 30);
         return v / "a";
       },
       PerchRemoval::HoldsMessages, 3},
      {"nested perch with pending messages",
       [](auto& v, auto&) {
         test::fill_spool(v / "h" / "nested" / "a", 1, 5);
         return v / "h" / "nested" / "a";
       },
       PerchRemoval::HoldsMessages, 1},
      {"flat perch whose nested perch holds pending messages",
       [](auto& v, auto&) {
         // The outer perch has one delivered message and nothing pending, so the count of 2 can
         // come only from a-w1. Removing "a" would take that nested spool along, so it has to be
         // looked at first.
         test::fill_spool(v / "a" / "nested" / "a-w1", 2, 10);
         perch_with_delivered(v / "a", 1);
         return v / "a";
       },
       PerchRemoval::HoldsMessages, 2},
      {"spool that is not a database",
       [](auto& v, auto&) {
         // A spool that cannot be read may still hold messages, so the perch is kept. The outcome
         // is separate from HoldsMessages because no count can be given.
         test::write_file(v / "a" / "spool.db", "not a database, but maybe someone's messages");
         return v / "a";
       },
       PerchRemoval::SpoolUnreadable, 0},
      {"the registry file",
       [](auto& v, auto&) {
         test::write_file(v / ".registry", "");
         return v / ".registry";
       },
       PerchRemoval::NotAPerch, 0},
      {"a directory two levels down but not nested",
       [](auto& v, auto&) {
         // Two levels down is not enough: a nested perch lies at <holder>/nested/<id>, and here
         // the middle part is missing.
         fs::create_directories(v / "a" / "b");
         return v / "a" / "b";
       },
       PerchRemoval::NotAPerch, 0},
      {"a directory beside the root",
       [](auto& v, auto&) {
         // The path begins with the root but leaves it again through "..", so comparing the
         // leading parts alone would take it for something inside.
         fs::create_directories(v.parent_path() / "status" / "a");
         return v / ".." / "status" / "a";
       },
       PerchRemoval::NotAPerch, 0},
      {"the root itself", [](auto& v, auto&) { return v; }, PerchRemoval::NotAPerch, 0},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new home for each case, since several of them build their perch under the same name "a".
    TempHome home;
    TempDir outside;
    const fs::path v = ensure_vynery(home.layout());
    const fs::path target = c.build(v, outside.path());
    PerchRemovalResult result = remove_perch_dir(target, v);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.pending, c.pending);
    // symlink_status looks at the entry itself and does not follow it, so a link left behind would
    // be seen even if its target were gone.
    EXPECT_EQ(fs::exists(fs::symlink_status(target)), c.outcome != PerchRemoval::Removed);
    EXPECT_TRUE(fs::exists(v));
  }
}

TEST(PerchRemovalTest, LinksAreNeitherRemovedNorFollowed) {
  TempHome home;
  TempDir outside;
  const fs::path v = ensure_vynery(home.layout());
  // Everything the links point to lies outside the root: a spool with two pending messages and a
  // file, both of which must come through untouched.
  test::fill_spool(outside.path() / "data", 2, 10);
  test::write_file(outside.path() / "data" / "keep.txt", "precious");
  if (!try_link(outside.path() / "data", v / "linked")) GTEST_SKIP() << "no directory links";
  // The first link worked, so links are possible here and a failure now is a real one, not a
  // reason to skip.
  ASSERT_TRUE(try_link(outside.path() / "data", v / "host" / "nested"));
  fs::create_directories(v / "host" / "nested" / "child");  // lands in the link's target
  ASSERT_TRUE(try_link(outside.path() / "data", v / "holder" / "data"));
  // The linked spool has two pending messages. If it were followed, the perch would be reported as
  // holding them and would not be removed.
  fs::create_symlink(outside.path() / "data" / "spool.db", v / "holder" / "spool.db");

  EXPECT_EQ(remove_perch_dir(v / "linked", v).outcome, PerchRemoval::NotAPerch);
  // "child" is a real directory and its path has the form of a nested perch, but "nested" is a
  // link, so the parents have to be checked too and not just the last part.
  EXPECT_EQ(remove_perch_dir(v / "host" / "nested" / "child", v).outcome, PerchRemoval::NotAPerch);
  // A perch holding links loses the links; a linked spool.db holds none of its messages.
  EXPECT_EQ(remove_perch_dir(v / "holder", v).outcome, PerchRemoval::Removed);

  EXPECT_TRUE(fs::is_symlink(v / "linked"));
  EXPECT_FALSE(fs::exists(v / "holder"));
  // The directory made through the link is still there, as are the text and both pending messages:
  // removing "holder" deleted its links and not what they lead to.
  EXPECT_TRUE(fs::exists(outside.path() / "data" / "child"));
  EXPECT_EQ(read_file(outside.path() / "data" / "keep.txt"), "precious");
  EXPECT_EQ(pending_count_at(outside.path() / "data").value_or(-1), 2);
}

}  // namespace
}  // namespace vyn
