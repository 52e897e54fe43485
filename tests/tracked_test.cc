/*
 * Checks how the seed repository and its worktrees are read, from pure text parsing up to real git
 * runs. The parser tests work on canned listings, the nested_repos tests on directories made by
 * hand, and the inspect_seed tests on a temporary home, mostly with git itself. For real
 * repositories the order is fixed: GitSandbox sets the environment, make_bare_seed creates main,
 * and add_seed_worktree then branches from it. inspect_seed reads that state back as one report.
 */
#include "common/tracked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/git.h"
#include "common/vynery.h"
#include "support/home.h"

namespace vyn {

namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::write_file;

// ---- Parsers on canned text ----

constexpr std::string_view LISTING =
    "worktree /home/u/dwy/vethras/tracked/seed\n"
    "bare\n"
    "\n"
    "worktree /home/u/dwy/vethras/tracked/agents/alice\n"
    "HEAD 0123456789abcdef0123456789abcdef01234567\n"
    "branch refs/heads/a-alice\n"
    "\n"
    "worktree /home/u/dwy/vethras/tracked/agents/det\n"
    "HEAD 0123456789abcdef0123456789abcdef01234567\n"
    "detached\n"
    "\n"
    "worktree /home/u/dwy/vethras/tracked/agents/gone\n"
    "HEAD 0123456789abcdef0123456789abcdef01234567\n"
    "branch refs/heads/a-gone\n"
    "prunable gitdir file points to non-existent location\n"
    "\n"
    "worktree /home/u/dwy/vethras/tracked/projects/web  \n"
    "locked\n"
    "branch refs/heads/p-web\t\n"
    "prunable\n"
    "\n";

// Puts a \r before each \n, so "bare\n" becomes "bare\r\n". The input must have plain LF endings,
// since an existing \r would be doubled.
std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Entries keep the order of the listing, so the indexes below follow the blocks of LISTING. A
// change to its blocks must be matched here.
TEST(ParseWorktreeList, ReadsEveryBlock) {
  auto entries = parse_worktree_list(LISTING);
  ASSERT_EQ(entries.size(), 5u);

  EXPECT_EQ(entries[0].path, "/home/u/dwy/vethras/tracked/seed");
  EXPECT_TRUE(entries[0].bare);
  EXPECT_FALSE(entries[0].branch.has_value());

  EXPECT_EQ(entries[1].branch, "refs/heads/a-alice");
  EXPECT_FALSE(entries[1].bare);
  EXPECT_FALSE(entries[1].prunable);

  // A detached worktree has a HEAD line but no branch line, and its branch is absent rather than
  // an empty text.
  EXPECT_FALSE(entries[2].branch.has_value());
  EXPECT_FALSE(entries[2].prunable);

  EXPECT_TRUE(entries[3].prunable);
  EXPECT_EQ(entries[3].branch, "refs/heads/a-gone");

  // In LISTING this path ends in two spaces and its branch in a tab, and neither reaches the
  // entry. The block also shows that the unlisted word locked is passed over and that prunable
  // counts without a reason after it.
  EXPECT_EQ(entries[4].path, "/home/u/dwy/vethras/tracked/projects/web");
  EXPECT_EQ(entries[4].branch, "refs/heads/p-web");
  EXPECT_TRUE(entries[4].prunable);
}

TEST(ParseWorktreeList, CrlfParsesLikeLf) {
  auto lf = parse_worktree_list(LISTING);
  auto crlf = parse_worktree_list(with_crlf(LISTING));
  // Stops the test on a different count, as the loop indexes both lists by the size of the LF one.
  ASSERT_EQ(crlf.size(), lf.size());
  for (std::size_t i = 0; i < lf.size(); ++i) {
    EXPECT_EQ(crlf[i].path, lf[i].path);
    EXPECT_EQ(crlf[i].branch, lf[i].branch);
    EXPECT_EQ(crlf[i].bare, lf[i].bare);
    EXPECT_EQ(crlf[i].prunable, lf[i].prunable);
  }
}

TEST(ParseWorktreeList, BlocksWithoutPathAreDroppedAndALaterPathWins) {
  // Three groups, one entry. The first has a branch and bare but no path, the second gives two
  // paths and keeps /second, and the third has only near misses: a keyword must match as a whole
  // word at the start of the line.
  auto entries = parse_worktree_list(
      "branch refs/heads/a-x\nbare\n\n"
      "worktree /first\nworktree /second\n\n\n"
      "worktreeX /no\nprunableX\n"
      " worktree /indented\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "/second");
  EXPECT_TRUE(parse_worktree_list("").empty());
}

TEST(ParseAgentBranch, Classifies) {
  using Result = std::optional<std::pair<WorktreeKind, std::string>>;
  // The first prefix after refs/heads/ picks the kind and the rest is the id unchanged, so a-p-x
  // is the agent p-x and not a project. An empty id, as in a-, gives nothing, and a short name
  // without refs/heads/ does not match.
  const std::pair<std::string_view, Result> cases[] = {
      {"refs/heads/a-alice", std::pair{WorktreeKind::Agent, std::string("alice")}},
      {"refs/heads/p-web", std::pair{WorktreeKind::Project, std::string("web")}},
      {"refs/heads/a-p-x", std::pair{WorktreeKind::Agent, std::string("p-x")}},
      {"refs/heads/p-a-", std::pair{WorktreeKind::Project, std::string("a-")}},
      {"refs/heads/a-", std::nullopt},
      {"refs/heads/p-", std::nullopt},
      {"refs/heads/main", std::nullopt},
      {"refs/heads/", std::nullopt},
      {"a-alice", std::nullopt},
      {"refs/remotes/a-alice", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [branch, expected] : cases)
    EXPECT_EQ(parse_agent_branch(branch), expected) << branch;
}

TEST(ParsePruneDryRun, TakesTheNameAfterWorktrees) {
  // A name ends at a colon or at white space, so "c d" gives c. Other words may stand between
  // Removing and worktrees/, which is how tail is found, but the capital R is required. The
  // no-break space counts as space too, which leaves that name empty, and empty names are dropped.
  auto names = parse_prune_dry_run(
      "Removing worktrees/alice: gitdir file points to non-existent location\n"
      "  Removing worktrees/bob: not a valid directory  \r\n"
      "Removing worktrees/c d: reason\n"
      "Removing worktrees/: empty name\n"
      "removing worktrees/lower: not this one\n"
      "Other worktrees/x: no\n"
      "Removing stale worktrees/tail\n"
      "Removing worktrees/\xC2\xA0nbsp: space first\n"
      "\n");
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "c", "tail"}));
  EXPECT_TRUE(parse_prune_dry_run("").empty());
}

// ---- nested_repos ----

TEST(NestedRepos, KeepsDirectoriesHoldingGitAgentsFirst) {
  // Of the six entries made here three qualify. The .git may be a directory, as in web and alpha,
  // or a file, as in gamma. beta has none, plain-file is no directory, and loose holds git without
  // the dot.
  TempHome home;
  auto tracked = home.home() / "vethras" / "tracked";
  fs::create_directories(tracked / "projects" / "web" / ".git");
  fs::create_directories(tracked / "agents" / "alpha" / ".git");
  fs::create_directories(tracked / "agents" / "beta");
  write_file(tracked / "agents" / "gamma" / ".git", "gitdir: /elsewhere\n");
  write_file(tracked / "agents" / "plain-file", "x");
  write_file(tracked / "projects" / "loose" / "git", "");

  auto repos = nested_repos(home.layout());
  ASSERT_EQ(repos.size(), 3u);
  // Only the order of the groups is promised, agents before projects. Within a group the order may
  // vary, so the two agents are sorted before they are compared.
  std::vector<fs::path> agents(repos.begin(), repos.begin() + 2);
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents,
            (std::vector<fs::path>{tracked / "agents" / "alpha", tracked / "agents" / "gamma"}));
  EXPECT_EQ(repos[2], tracked / "projects" / "web");
}

TEST(NestedRepos, MissingGroupsGiveNothingAndTheTrackedDirectoryIsEnsured) {
  TempHome home;
  // This call has to come first: the next line checks the directory that should be there once it
  // has returned.
  EXPECT_TRUE(nested_repos(home.layout()).empty());
  EXPECT_TRUE(fs::is_directory(home.home() / "vethras" / "tracked"));
}

// ---- inspect_seed against real repositories ----

bool git_available() { return run_git({"--version"}, 5s).has_value(); }

// git isolated from the user's configuration, with a fixed identity for commits.
class GitSandbox {
 public:
  GitSandbox()
      : global_("GIT_CONFIG_GLOBAL", (config_.path() / "gitconfig").string()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        author_("GIT_AUTHOR_NAME", "Test"),
        author_email_("GIT_AUTHOR_EMAIL", "test@example.invalid"),
        committer_("GIT_COMMITTER_NAME", "Test"),
        committer_email_("GIT_COMMITTER_EMAIL", "test@example.invalid") {
    write_file(config_.path() / "gitconfig", "");
  }

 private:
  // Must stay the first member. Members are initialized in declaration order and global_ takes its
  // path from config_. Destruction runs the other way, so the variables go before the directory
  // that one of them points into.
  TempDir config_;
  ScopedEnv global_, nosystem_, author_, author_email_, committer_, committer_email_;
};

// A failed command marks the test as failed but does not stop it; the caller then gets an empty
// text and carries on. The first failure in the output is therefore the one to look at.
std::string git_ok(const std::vector<std::string>& args) {
  auto result = run_git(args, 10s);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  return result.value_or("");
}

// A bare seed whose branch main holds one empty commit.
void make_bare_seed(const fs::path& seed) {
  auto seed_text = seed.string();
  git_ok({"init", "--bare", "--quiet", "--initial-branch=main", seed_text});
  // A bare repository has no work tree to commit from, so the commit is built from plumbing
  // commands: an empty tree, a commit of it, then main set to that commit. The worktrees added
  // later start from main and need it to resolve.
  auto tree = git_ok({"-C", seed_text, "mktree"});
  auto commit = git_ok({"-C", seed_text, "commit-tree", tree, "-m", "initial"});
  git_ok({"-C", seed_text, "update-ref", "refs/heads/main", commit});
}

// The options in how go before the directory, and main is the starting point. With {"-b",
// "a-alice"} git runs worktree add --quiet -b a-alice <dir> main; with an empty how it checks out
// main itself.
void add_seed_worktree(const fs::path& seed, const std::vector<std::string>& how,
                       const fs::path& dir) {
  std::vector<std::string> args{"-C", seed.string(), "worktree", "add", "--quiet"};
  args.insert(args.end(), how.begin(), how.end());
  args.push_back(dir.string());
  args.push_back("main");
  git_ok(args);
}

// Returns a pointer into the report, valid only while the report lives and its list is unchanged,
// or nullptr. The bare entry is skipped, and the first match wins if an agent and a project share
// an id.
const WorktreeReport* find_worktree(const SeedReport& report, std::string_view id) {
  for (const auto& worktree : report.worktrees)
    if (worktree.kind != WorktreeKind::Bare && worktree.id == id) return &worktree;
  return nullptr;
}

TEST(InspectSeed, ReportsWorktreeStatesAndOrphans) {
  // Skipping returns from the test body, so nothing below runs without git.
  if (!git_available()) GTEST_SKIP() << "git is not installed";
  TempHome home;
  GitSandbox sandbox;
  const Home layout = home.layout();
  const fs::path& tracked = layout.tracked;
  const fs::path seed = seed_dir(layout);
  make_bare_seed(seed);

  add_seed_worktree(seed, {"-b", "a-alice"}, tracked / "agents" / "alice");
  add_seed_worktree(seed, {"-b", "a-bob"}, tracked / "agents" / "bob");
  // Two untracked files make the dirty count 2.
  write_file(tracked / "agents" / "bob" / "one.txt", "1");
  write_file(tracked / "agents" / "bob" / "two.txt", "2");
  add_seed_worktree(seed, {"-b", "p-web"}, tracked / "projects" / "web");
  // Empty commits move the branch on without touching a file, so web is ahead but not dirty.
  for (int i = 0; i < 3; ++i)
    git_ok({"-C", (tracked / "projects" / "web").string(), "commit", "--quiet", "--allow-empty",
            "-m", "local"});
  // The next three worktrees exist and are intact, yet should be left out of the report: det has
  // no branch, main-copy is on main, and the branch a- has no id after its prefix.
  add_seed_worktree(seed, {"--detach"}, tracked / "agents" / "det");
  add_seed_worktree(seed, {}, tracked / "projects" / "main-copy");
  add_seed_worktree(seed, {"-b", "a-"}, tracked / "agents" / "nameless");
  add_seed_worktree(seed, {"-b", "a-carol"}, tracked / "agents" / "carol");
  // Deleting the directory behind git's back leaves the registration in the seed, which is what
  // makes carol an orphan.
  fs::remove_all(tracked / "agents" / "carol");

  auto report = inspect_seed(layout);
  EXPECT_TRUE(report.initialized);
  EXPECT_FALSE(report.git_missing);
  // Seven worktrees were added besides the seed. The bare seed, alice, bob and web remain; det,
  // main-copy and nameless are left out, and carol appears among the orphans instead.
  ASSERT_EQ(report.worktrees.size(), 4u);

  EXPECT_EQ(report.worktrees[0].kind, WorktreeKind::Bare);
  EXPECT_EQ(report.worktrees[0].id, "");
  EXPECT_EQ(report.worktrees[0].branch, "");
  EXPECT_EQ(report.worktrees[0].state.kind, WorktreeState::Kind::Clean);

  const auto* alice = find_worktree(report, "alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->kind, WorktreeKind::Agent);
  EXPECT_EQ(alice->branch, "a-alice");
  EXPECT_EQ(alice->state.kind, WorktreeState::Kind::Clean);

  const auto* bob = find_worktree(report, "bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->state.kind, WorktreeState::Kind::Dirty);
  EXPECT_EQ(bob->state.count, 2u);

  const auto* web = find_worktree(report, "web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->kind, WorktreeKind::Project);
  EXPECT_EQ(web->branch, "p-web");
  EXPECT_EQ(web->state.kind, WorktreeState::Kind::Local);
  // The branch holds four commits, but the initial one is shared with main, so the count is 3.
  EXPECT_EQ(web->state.count, 3u);

  EXPECT_EQ(report.orphans, std::vector<std::string>{"carol"});
}

TEST(InspectSeed, GitMissing) {
  TempHome home;
  TempDir empty;
  // With an empty directory as the whole PATH no git can be found, so this test needs no skip.
  ScopedEnv path("PATH", empty.path().string());
  auto report = inspect_seed(home.layout());
  EXPECT_TRUE(report.git_missing);
  EXPECT_FALSE(report.initialized);
  EXPECT_TRUE(report.worktrees.empty());
  EXPECT_TRUE(report.orphans.empty());
}

TEST(InspectSeed, NoHeadInTheSeed) {
  if (!git_available()) GTEST_SKIP() << "git is not installed";
  TempHome home;
  const Home layout = home.layout();
  // The order matters because both rounds share one home. The first round shows that inspecting
  // does not create the seed directory, the second that an empty seed directory still does not
  // count as initialized.
  for (bool seed_exists : {false, true}) {
    if (seed_exists) fs::create_directories(seed_dir(layout));
    auto report = inspect_seed(layout);
    EXPECT_TRUE(fs::is_directory(layout.tracked));
    EXPECT_EQ(fs::exists(seed_dir(layout)), seed_exists);
    EXPECT_FALSE(report.git_missing);
    EXPECT_FALSE(report.initialized);
    EXPECT_TRUE(report.worktrees.empty());
    EXPECT_TRUE(report.orphans.empty());
  }
}

TEST(InspectSeed, FailingGitCommandsCountAsEmptyOutput) {
  if (!git_available()) GTEST_SKIP() << "git is not installed";
  TempHome home;
  GitSandbox sandbox;
  // A HEAD file alone makes the seed count as initialized, although git does not accept the
  // directory as a repository. The failing commands then give empty lists and not an error.
  write_file(seed_dir(home.layout()) / "HEAD", "not a repository\n");
  auto report = inspect_seed(home.layout());
  EXPECT_TRUE(report.initialized);
  EXPECT_FALSE(report.git_missing);
  EXPECT_TRUE(report.worktrees.empty());
  EXPECT_TRUE(report.orphans.empty());
}

}  // namespace
}  // namespace vyn
