// `vyn setup HOST`, run as the real tool in a temporary project directory and a temporary
// user directory: the files each host gets, merging into files that hold other entries,
// reruns that change nothing, --remove, --dry-run, and files that do not parse. The hosts
// differ only in the data of each case.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hosts.h"
#include "platform/child_process.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "support/cli.h"
#include "support/home.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::lines_of;

// Binary mode keeps line endings as they are, so backups and unchanged files can be compared byte
// for byte. A file that cannot be opened reads as empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) { test::write_file(path, text); }

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a `to` that contains `from` does not loop.
  // `from` must not be empty, since it would match at each position without end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `text` as it stands inside a JSON string or a TOML basic string (the two escape alike).
std::string escaped(const std::string& text) {
  // dump() puts quotes around the text and escapes it, and substr takes the quotes off again: C:\a
  // becomes "C:\\a" in quotes and then C:\\a. Text that is not valid UTF-8 makes dump() throw.
  std::string quoted = Json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

bool is_toml(const fs::path& path) { return path.extension() == ".toml"; }

// Whether two configuration texts mean the same: JSON with its key order, TOML by value.
::testing::AssertionResult same_document(const fs::path& path, const std::string& actual,
                                         const std::string& expected) {
  // Comments and spacing do not count in either format, so the expected texts are laid out for
  // reading. Text that does not parse throws and fails the test. TOML values compare without their
  // notation, so 16 would pass for 0x10.
  bool same = false;
  if (is_toml(path)) {
    same = toml::parse(std::string_view(actual)) == toml::parse(std::string_view(expected));
  } else {
    same = Json::parse(actual) == Json::parse(expected);
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " holds\n"
                                       << actual << "\nexpected the same as\n"
                                       << expected;
}

bool includes(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Setup's lines about its files, without the next steps that follow them.
std::string file_lines(const std::string& out) {
  std::string kept;
  for (const auto& line : lines_of(out)) {
    if (!line.starts_with("next: ")) kept += line + "\n";
  }
  return kept;
}

// A path as the tool shows it: relative ones as written, with the platform's separators.
std::string shown(const fs::path& path) {
  // make_preferred changes the temporary copy, not the caller's path. On Windows
  // .codex/config.toml becomes .codex\config.toml; elsewhere the text stays the same.
  return platform::path_text_lossy(fs::path(path).make_preferred());
}

// One host's files and what goes into them. In the texts, {V} stands for the vyn executable's
// path, {Q} for it quoted for the hook shell and {H} for DWY_HOME.
struct HostCase {
  std::string host;
  // The four lists share their indexes: files[i] is compared with fresh[i], or starts as
  // existing[i] and ends as existing_without_vyn[i]. The first file must be the one with the MCP
  // server entry, because written_program reads the path from it.
  std::vector<std::string> files;  // relative to the project; the same under `~` for --user
  std::vector<std::string> fresh;  // each file as setup creates it from nothing
  // Each file as a user left it, with entries of their own and vyn's entries from an older
  // path; and what --remove leaves of it.
  std::vector<std::string> existing;
  std::vector<std::string> existing_without_vyn;
  // The event whose second matcher group, an old one of vyn's, vyn's new group replaces.
  std::string replaced_event;
  std::size_t hooks_file;  // the index of the file that holds the hooks
  // Lines of the hooks file's existing text that setup writes back as they were.
  std::vector<std::string> kept_lines;
  // For a host with two files this has to be the second one; only then does a refusal show that
  // the first file was not written before the second was parsed.
  std::size_t broken_file;  // the file made unparsable, after one setup would create
  std::string broken_text;
};

const std::string CLAUDE_MCP_FRESH = R"DOC({
  "mcpServers": {"vyn": {"type": "stdio", "command": "{V}", "args": ["mcp"], "env": {"DWY_HOME": "{H}"}}}
})DOC";

const std::string CLAUDE_SETTINGS_FRESH = R"DOC({"hooks": {
  "SessionStart": [{"hooks": [
    {"type": "command", "command": "{V}", "args": ["hook", "session-start", "--home", "{H}"], "timeout": 10}]}],
  "UserPromptSubmit": [{"hooks": [
    {"type": "command", "command": "{V}", "args": ["hook", "prompt-submit", "--home", "{H}"], "timeout": 10}]}],
  "Stop": [{"hooks": [
    {"type": "command", "command": "{V}", "args": ["hook", "stop", "--home", "{H}"], "timeout": 10},
    {"type": "command", "command": "{V}", "args": ["hook", "idle", "--home", "{H}"], "asyncRewake": true,
     "timeout": 3660}]}],
  "SessionEnd": [{"hooks": [
    {"type": "command", "command": "{V}", "args": ["hook", "session-end", "--home", "{H}"], "timeout": 2}]}]
}})DOC";

const std::string CLAUDE_MCP_EXISTING = R"DOC({
  "mcpServers": {
    "old-vyn": {"command": "/old/bin/vyn", "args": ["mcp"]},
    "vyn2": {"type": "stdio", "command": "vyn", "args": ["mcp", "--id", "fixed"], "env": {}},
    "search": {"command": "npx", "args": ["-y", "search-server"], "env": {"KEY": "k"}},
    "vyn": {"command": "/old/bin/vyn", "args": ["mcp"]},
    "vyn-lookalike": {"command": "/usr/bin/vyn-lookalike", "args": ["mcp"]}
  },
  "extra": [1, 2.5, -0.125, 12345678901234567890, null, {"deep": "\u00fcn\u00efcode \u2603"}]
})DOC";

const std::string CLAUDE_MCP_WITHOUT_VYN = R"DOC({
  "mcpServers": {
    "old-vyn": {"command": "/old/bin/vyn", "args": ["mcp"]},
    "vyn2": {"type": "stdio", "command": "vyn", "args": ["mcp", "--id", "fixed"], "env": {}},
    "search": {"command": "npx", "args": ["-y", "search-server"], "env": {"KEY": "k"}},
    "vyn-lookalike": {"command": "/usr/bin/vyn-lookalike", "args": ["mcp"]}
  },
  "extra": [1, 2.5, -0.125, 12345678901234567890, null, {"deep": "\u00fcn\u00efcode \u2603"}]
})DOC";

const std::string CLAUDE_SETTINGS_EXISTING = R"DOC({
  "model": "opus",
  "permissions": {"allow": ["Bash(ls:*)"], "deny": []},
  "hooks": {
    "Stop": [
      {"hooks": [{"type": "command", "command": "notify-send done"}]},
      {"hooks": [{"type": "command", "command": "/old/bin/vyn", "args": ["hook", "stop"],
                  "timeout": 10}]},
      {"matcher": "", "hooks": [{"type": "command", "command": "paplay ding.wav"}]}
    ],
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "check.sh"}]}],
    "Notification": [{"hooks": [
      {"type": "command", "command": "/old/bin/vyn hook notify"},
      {"type": "command", "command": "/my/vyn", "args": ["hook", "idle", "--timeout", "60"]}]}],
    "SessionEnd": [{"hooks": [
      {"type": "command", "command": "save-notes"},
      {"type": "command", "command": "C:\\old\\VYN.EXE", "args": ["hook", "session-end"]}]}]
  },
  "cleanupPeriodDays": 30
})DOC";

const std::string CLAUDE_SETTINGS_WITHOUT_VYN = R"DOC({
  "model": "opus",
  "permissions": {"allow": ["Bash(ls:*)"], "deny": []},
  "hooks": {
    "Stop": [
      {"hooks": [{"type": "command", "command": "notify-send done"}]},
      {"matcher": "", "hooks": [{"type": "command", "command": "paplay ding.wav"}]}
    ],
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "check.sh"}]}],
    "Notification": [{"hooks": [
      {"type": "command", "command": "/old/bin/vyn hook notify"},
      {"type": "command", "command": "/my/vyn", "args": ["hook", "idle", "--timeout", "60"]}]}],
    "SessionEnd": [{"hooks": [{"type": "command", "command": "save-notes"}]}]
  },
  "cleanupPeriodDays": 30
})DOC";

// Codex gets three events and no SessionEnd. Each hook names its host with --host codex, which
// Claude's hooks do without.
const std::string CODEX_FRESH = R"DOC(
[mcp_servers.vyn]
command = "{V}"
args = ["mcp"]
tool_timeout_sec = 660
env = { DWY_HOME = "{H}" }

[[hooks.SessionStart]]
hooks = [{ type = "command", command = "{Q} hook session-start --host codex --home {HQ}", timeout = 10 }]

[[hooks.UserPromptSubmit]]
hooks = [{ type = "command", command = "{Q} hook prompt-submit --host codex --home {HQ}", timeout = 10 }]

[[hooks.Stop]]
hooks = [{ type = "command", command = "{Q} hook stop --host codex --home {HQ}", timeout = 10 }]

[[hooks.SessionEnd]]
hooks = [{ type = "command", command = "{Q} hook session-end --host codex --home {HQ}", timeout = 2 }]
)DOC";

// The odd values are there to be rewritten: a hexadecimal integer, a date and a multi-line string
// must survive setup. The old server's path is in single quotes, where TOML takes backslashes
// literally.
const std::string CODEX_EXISTING = R"DOC(# the user's own settings
model = "o3"
retries = 0x10
ratio = 0.1
since = 1979-05-27T07:32:00Z
notes = """
two
lines"""

[mcp_servers.search]
command = "npx"
args = ["-y", "search-server"]

[mcp_servers.old-vyn]
command = 'C:\old\vyn.exe'
args = ["mcp"]

[mcp_servers.vyn2]
command = "vyn"
args = ["mcp", "--id", "fixed"]

[mcp_servers.vyn]
command = "/old/bin/vyn"
args = ["mcp"]

[[hooks.Stop]]
hooks = [{ type = "command", command = "notify-send", args = ["done"] }]

[[hooks.Stop]]
hooks = [{ type = "command", command = "/old/bin/vyn", args = ["hook", "stop", "--host", "codex"], timeout = 10 }]

[[hooks.Stop]]
hooks = [{ type = "command", command = "say", args = ["stopped"] }]

[profiles.fast]
model = "o4-mini"
)DOC";

// The user's leading comment is left out because TOML is compared by value, so this constant says
// nothing about whether comments are kept.
const std::string CODEX_WITHOUT_VYN = R"DOC(
model = "o3"
retries = 0x10
ratio = 0.1
since = 1979-05-27T07:32:00Z
notes = """
two
lines"""

[mcp_servers.search]
command = "npx"
args = ["-y", "search-server"]

[mcp_servers.old-vyn]
command = 'C:\old\vyn.exe'
args = ["mcp"]

[mcp_servers.vyn2]
command = "vyn"
args = ["mcp", "--id", "fixed"]

[[hooks.Stop]]
hooks = [{ type = "command", command = "notify-send", args = ["done"] }]

[[hooks.Stop]]
hooks = [{ type = "command", command = "say", args = ["stopped"] }]

[profiles.fast]
model = "o4-mini"
)DOC";

const std::string GEMINI_FRESH = R"DOC({
  "mcpServers": {"vyn": {"command": "{V}", "args": ["mcp"], "timeout": 660000,
                         "env": {"DWY_HOME": "{H}"}}},
  "hooks": {
    "SessionStart": [{"hooks": [
      {"type": "command", "command": "{Q} hook session-start --host gemini --home {HQ}", "timeout": 10000}]}],
    "BeforeAgent": [{"hooks": [
      {"type": "command", "command": "{Q} hook prompt-submit --host gemini --home {HQ}", "timeout": 10000}]}],
    "AfterAgent": [{"hooks": [
      {"type": "command", "command": "{Q} hook stop --host gemini --home {HQ}", "timeout": 10000}]}],
    "SessionEnd": [{"hooks": [
      {"type": "command", "command": "{Q} hook session-end --host gemini --home {HQ}", "timeout": 10000}]}]
  }
})DOC";

// The old server entry already has the key "vyn", so setup meets its own name with an outdated
// path. The old hook's path contains a space and stands in quotes, so it is recognised only when
// the command line is split the way a shell does it.
const std::string GEMINI_EXISTING = R"DOC({
  "theme": "Dracula",
  "mcpServers": {
    "search": {"command": "npx", "args": ["search"]},
    "vyn": {"command": "/old/bin/vyn", "args": ["mcp"], "timeout": 1}
  },
  "hooks": {
    "AfterAgent": [
      {"hooks": [{"type": "command", "command": "notify-send done"}]},
      {"hooks": [{"type": "command", "command": "'/old dir/vyn' hook stop --host gemini"}]},
      {"hooks": [{"type": "command", "command": "say stopped"}]}
    ],
    "BeforeTool": [{"matcher": "x", "hooks": [{"type": "command", "command": "check.sh"}]}]
  },
  "general": {"vimMode": true}
})DOC";

const std::string GEMINI_WITHOUT_VYN = R"DOC({
  "theme": "Dracula",
  "mcpServers": {"search": {"command": "npx", "args": ["search"]}},
  "hooks": {
    "AfterAgent": [
      {"hooks": [{"type": "command", "command": "notify-send done"}]},
      {"hooks": [{"type": "command", "command": "say stopped"}]}
    ],
    "BeforeTool": [{"matcher": "x", "hooks": [{"type": "command", "command": "check.sh"}]}]
  },
  "general": {"vimMode": true}
})DOC";

const std::vector<HostCase>& host_cases() {
  static const std::vector<HostCase> cases{
      {"claude",
       {".mcp.json", ".claude/settings.json"},
       {CLAUDE_MCP_FRESH, CLAUDE_SETTINGS_FRESH},
       {CLAUDE_MCP_EXISTING, CLAUDE_SETTINGS_EXISTING},
       {CLAUDE_MCP_WITHOUT_VYN, CLAUDE_SETTINGS_WITHOUT_VYN},
       "Stop",
       1,
       {"  \"cleanupPeriodDays\": 30"},
       1,
       "{\"hooks\": {"},
      {"codex",
       {".codex/config.toml"},
       {CODEX_FRESH},
       {CODEX_EXISTING},
       {CODEX_WITHOUT_VYN},
       "Stop",
       0,
       {"# the user's own settings", "retries = 0x10", "ratio = 0.1",
        "since = 1979-05-27T07:32:00Z"},
       0,
       "[mcp_servers\n"},
      {"gemini",
       {".gemini/settings.json"},
       {GEMINI_FRESH},
       {GEMINI_EXISTING},
       {GEMINI_WITHOUT_VYN},
       "AfterAgent",
       0,
       {"  \"theme\": \"Dracula\","},
       0,
       "{\"theme\": \"x\",}"},
  };
  return cases;
}

// Moves the process into `dir` for a scope; children start there.
class ScopedCwd {
 public:
  // The old directory is saved in the initialiser, before the body moves away from it.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// A temporary project (the working directory), user directory and suite home.
class SetupTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so VYN_CLI is made absolute before
  // cwd_ moves the process; afterwards a relative path would be looked up in the project. HOME and
  // USERPROFILE both point to the temporary user, which covers either platform, and CODEX_HOME is
  // cleared so that a value from the developer's own environment cannot redirect the writes.
  SetupTest()
      : vyn_(fs::absolute(VYN_CLI).string()),
        user_home_env_("HOME", user_.path().string()),
        user_profile_env_("USERPROFILE", user_.path().string()),
        codex_home_env_("CODEX_HOME", std::nullopt),
        cwd_(project_.path()) {}

  // Setup in the project's files, which most tests look at, unless the test names a scope.
  test::CliResult setup(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--user") == args.end() &&
        std::find(args.begin(), args.end(), "--project") == args.end()) {
      args.push_back("--project");
    }
    args.insert(args.begin(), "setup");
    return test::vyn_cli_at(vyn_, args);
  }

  fs::path file(const std::string& relative) const { return project_.path() / relative; }

  // The case's text with its placeholders filled in for the vyn at `program`.
  std::string filled(const std::string& text, const std::string& program) const {
    std::string out = replaced(text, "{Q}", escaped(platform::shell_program_word(program)));
    out = replaced(out, "{HQ}", escaped(platform::shell_argument_word(home_.home().string())));
    out = replaced(out, "{V}", escaped(program));
    return replaced(out, "{H}", escaped(home_.home().string()));
  }

  // The vyn executable's path as setup writes it: the program of the MCP server entry in
  // `path`, the host's first file.
  static std::string written_program(const fs::path& path) {
    // The path is read back from the file because setup may spell it differently from vyn_; tests
    // then compare the two as files and fill in the expected text with the written spelling. A
    // missing TOML entry gives an empty string, and a missing JSON one throws.
    if (is_toml(path)) {
      auto root = toml::parse(std::string_view(read_text(path)));
      return root["mcp_servers"]["vyn"]["command"].value_or(std::string());
    }
    return Json::parse(read_text(path))["mcpServers"]["vyn"]["command"].get<std::string>();
  }

  std::string vyn_;
  test::TempHome home_{test::set_dwy_home};
  test::TempDir project_;
  test::TempDir user_;
  test::ScopedEnv user_home_env_;
  test::ScopedEnv user_profile_env_;
  test::ScopedEnv codex_home_env_;
  // Declared last so that it is destroyed first: the process leaves the project directory before
  // project_ is destroyed, which matters on Windows, where a current directory cannot be deleted.
  ScopedCwd cwd_;
};

// Every host of the hosts table has its case here, and setup takes each one.
TEST_F(SetupTest, EveryHostOfTheTableHasItsCase) {
  std::vector<std::string> cased;
  for (const auto& c : host_cases()) cased.push_back(c.host);
  EXPECT_EQ(cased, cli::host_names());
  for (const auto& name : cli::host_names()) {
    auto result = setup({name, "--dry-run"});
    EXPECT_EQ(result.code, 0) << name << ": " << result.err;
  }
}

TEST_F(SetupTest, CreatesEachHostsFilesFromNothing) {
  for (const auto& c : host_cases()) {
    SCOPED_TRACE(c.host);
    auto result = setup({c.host});
    EXPECT_EQ(result.code, 0) << result.err;
    std::string expected_out;
    for (const auto& name : c.files) expected_out += "created " + shown(name) + "\n";
    EXPECT_EQ(file_lines(result.out), expected_out);

    // The entries name the running vyn by its full path.
    const std::string program = written_program(file(c.files[0]));
    EXPECT_TRUE(fs::path(program).is_absolute()) << program;
    EXPECT_TRUE(fs::equivalent(program, vyn_)) << program;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_TRUE(same_document(file(c.files[i]), read_text(file(c.files[i])),
                                filled(c.fresh[i], program)));
      EXPECT_FALSE(fs::exists(file(c.files[i] + ".vyn-backup")));
    }
  }
}

TEST_F(SetupTest, MergesIntoFilesWithOtherEntriesAndRemovesOnlyVyns) {
  for (const auto& c : host_cases()) {
    SCOPED_TRACE(c.host);
    for (std::size_t i = 0; i < c.files.size(); ++i) write_text(file(c.files[i]), c.existing[i]);

    auto result = setup({c.host});
    EXPECT_EQ(result.code, 0) << result.err;
    std::string expected_out;
    for (const auto& name : c.files) {
      expected_out += "updated " + shown(name) + " (backup " + shown(name + ".vyn-backup") + ")\n";
    }
    EXPECT_EQ(file_lines(result.out), expected_out);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(read_text(file(c.files[i] + ".vyn-backup")), c.existing[i]);
    }

    // vyn's new group stands where its old one stood, between the user's own groups.
    const fs::path hooks_path = file(c.files[c.hooks_file]);
    const auto written = lines_of(read_text(hooks_path));
    for (const auto& line : c.kept_lines) {
      EXPECT_NE(std::find(written.begin(), written.end(), line), written.end()) << line;
    }
    const std::string program = written_program(file(c.files[0]));
    const std::string fresh_hooks = filled(c.fresh[c.hooks_file], program);
    if (is_toml(hooks_path)) {
      auto root = toml::parse(std::string_view(read_text(hooks_path)));
      auto fresh = toml::parse(std::string_view(fresh_hooks));
      auto* groups = root["hooks"][c.replaced_event].as_array();
      ASSERT_TRUE(groups != nullptr);
      ASSERT_EQ(groups->size(), 3u);
      EXPECT_EQ(*(*groups)[1].as_table(), *fresh["hooks"][c.replaced_event][0].as_table());
    } else {
      auto root = Json::parse(read_text(hooks_path));
      auto fresh = Json::parse(fresh_hooks);
      ASSERT_EQ(root["hooks"][c.replaced_event].size(), 3u);
      EXPECT_EQ(root["hooks"][c.replaced_event][1], fresh["hooks"][c.replaced_event][0]);
    }

    // Taking vyn out again leaves exactly the user's own entries, in their order.
    result = setup({c.host, "--remove"});
    EXPECT_EQ(result.code, 0) << result.err;
    expected_out.clear();
    for (const auto& name : c.files) {
      expected_out +=
          "removed vyn from " + shown(name) + " (backup " + shown(name + ".vyn-backup") + ")\n";
    }
    EXPECT_EQ(file_lines(result.out), expected_out);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_TRUE(
          same_document(file(c.files[i]), read_text(file(c.files[i])), c.existing_without_vyn[i]));
    }
  }
}

TEST_F(SetupTest, ASecondRunWritesNothing) {
  for (const auto& c : host_cases()) {
    SCOPED_TRACE(c.host);
    for (std::size_t i = 0; i < c.files.size(); ++i) write_text(file(c.files[i]), c.existing[i]);
    ASSERT_EQ(setup({c.host}).code, 0);
    std::vector<std::string> texts;
    std::vector<fs::file_time_type> times;
    for (const auto& name : c.files) {
      fs::remove(file(name + ".vyn-backup"));
      test::set_mtime(file(name), 3600);
      texts.push_back(read_text(file(name)));
      times.push_back(fs::last_write_time(file(name)));
    }

    auto again = setup({c.host});
    EXPECT_EQ(again.code, 0) << again.err;
    std::string expected_out;
    for (const auto& name : c.files) expected_out += "unchanged " + shown(name) + "\n";
    EXPECT_EQ(file_lines(again.out), expected_out);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(read_text(file(c.files[i])), texts[i]);
      EXPECT_EQ(fs::last_write_time(file(c.files[i])), times[i]);
      EXPECT_FALSE(fs::exists(file(c.files[i] + ".vyn-backup")));
    }
  }
}

// A file setup made holds nothing else once vyn's entries are out: --remove deletes it, and
// the backup a later setup made of it once the file is gone. A file the user had, even an
// empty one, stays.
TEST_F(SetupTest, RemovingDeletesTheFilesSetupMadeAndKeepsTheUsers) {
  for (const auto& c : host_cases()) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(setup({c.host}).code, 0);
    // A setup from another vyn path rewrites vyn's own file: still nothing of the user's to
    // back up.
    const std::string first = read_text(file(c.files[0]));
    write_text(file(c.files[0]),
               replaced(first, escaped(written_program(file(c.files[0]))), "/old/bin/vyn"));
    ASSERT_EQ(setup({c.host}).code, 0);
    for (const auto& name : c.files) EXPECT_FALSE(fs::exists(file(name + ".vyn-backup"))) << name;
    // A backup an earlier version made of vyn's own file goes with it.
    write_text(file(c.files[0] + ".vyn-backup"), first);

    auto result = setup({c.host, "--remove"});
    EXPECT_EQ(result.code, 0) << result.err;
    std::string expected_out;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      expected_out += "deleted " + shown(c.files[i]) +
                      " (setup had made it and nothing else was in it" +
                      (i == 0 ? "; its backup too)\n" : ")\n");
    }
    EXPECT_EQ(file_lines(result.out), expected_out);
    for (const auto& name : c.files) {
      EXPECT_FALSE(fs::exists(file(name))) << name;
      EXPECT_FALSE(fs::exists(file(name + ".vyn-backup"))) << name;
    }
    // Nothing of vyn's is left to take out.
    result = setup({c.host, "--remove"});
    expected_out.clear();
    for (const auto& name : c.files) expected_out += "unchanged " + shown(name) + "\n";
    EXPECT_EQ(result.out, expected_out);

    // The user's own empty file gets a backup and is given back, not deleted.
    const std::string empty = is_toml(c.files[0]) ? "" : "{}";
    for (const auto& name : c.files) write_text(file(name), empty);
    ASSERT_EQ(setup({c.host}).code, 0);
    ASSERT_EQ(setup({c.host, "--remove"}).code, 0);
    for (const auto& name : c.files) {
      EXPECT_EQ(read_text(file(name)), empty) << name;
      fs::remove(file(name));
      fs::remove(file(name + ".vyn-backup"));
    }
  }
}

TEST_F(SetupTest, ADryRunShowsTheChangeAsADiffAndWritesNothing) {
  for (const auto& c : host_cases()) {
    SCOPED_TRACE(c.host);
    // From nothing: every line is added.
    auto result = setup({c.host, "--dry-run"});
    EXPECT_EQ(result.code, 0) << result.err;
    for (const auto& name : c.files) EXPECT_FALSE(fs::exists(file(name)));
    auto lines = lines_of(result.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_FALSE(includes(result.out, "next: ")) << "a dry run has no next step";
    EXPECT_EQ(lines[0], "would create " + shown(c.files[0]));
    EXPECT_EQ(lines[1], "--- /dev/null");
    EXPECT_EQ(lines[2], "+++ " + shown(c.files[0]));
    EXPECT_TRUE(lines[3].starts_with("@@ -0,0 +1,")) << lines[3];

    // Into existing files: what goes and what comes, and the files stay as they were.
    for (std::size_t i = 0; i < c.files.size(); ++i) write_text(file(c.files[i]), c.existing[i]);
    result = setup({c.host, "--dry-run"});
    EXPECT_EQ(result.code, 0) << result.err;
    lines = lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "would update " + shown(c.files[0]));
    const auto has_line = [&](auto predicate) {
      return std::any_of(lines.begin(), lines.end(), predicate);
    };
    EXPECT_TRUE(has_line([](const std::string& line) {
      return line.starts_with("-") && line.find("/old/") != std::string::npos;
    }));
    EXPECT_TRUE(has_line([](const std::string& line) {
      return line.starts_with("+") && line.find("hook") != std::string::npos;
    }));
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(read_text(file(c.files[i])), c.existing[i]);
      EXPECT_FALSE(fs::exists(file(c.files[i] + ".vyn-backup")));
    }
    for (const auto& name : c.files) fs::remove(file(name));
  }
}

TEST_F(SetupTest, AFileThatDoesNotParseStopsSetupWithNothingChanged) {
  for (const auto& c : host_cases()) {
    SCOPED_TRACE(c.host);
    const std::string broken = c.files[c.broken_file];
    write_text(file(broken), c.broken_text);
    // Removal must refuse the file just as setup does, since it too would have to rewrite what it
    // could not read.
    for (const auto& args : std::vector<std::vector<std::string>>{{c.host}, {c.host, "--remove"}}) {
      auto result = setup(args);
      EXPECT_EQ(result.code, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(result.err.starts_with("vyn: " + shown(broken) + " is not valid ")) << result.err;
      // The parser's own message lies between the checked start and end and is not compared.
      EXPECT_TRUE(result.err.ends_with("; nothing was changed\n")) << result.err;
      for (const auto& name : c.files) {
        if (name == broken) {
          // The broken text must still be there as the user left it, neither repaired nor replaced
          // by a fresh document.
          EXPECT_EQ(read_text(file(name)), c.broken_text);
        } else {
          EXPECT_FALSE(fs::exists(file(name)));  // the file before it was not created either
        }
        EXPECT_FALSE(fs::exists(file(name + ".vyn-backup")));
      }
    }
    // Clears the broken file away before the next host's round.
    fs::remove(file(broken));
  }
}

TEST_F(SetupTest, ATableOfTheWrongShapeIsAnError) {
  // This parses, so it gets past the syntax check; the error comes from finding a list where the
  // entries need an object.
  write_text(file(".mcp.json"), R"({"mcpServers": ["not", "an", "object"]})");
  auto result = setup({"claude"});
  EXPECT_EQ(result.code, 2);
  EXPECT_EQ(result.err, "vyn: .mcp.json: \"mcpServers\" is not an object; nothing was changed\n");
  // The settings file comes second for this host, and its directory must not exist, so the first
  // file's error stopped the run before anything was created.
  EXPECT_FALSE(fs::exists(file(".claude")));

  write_text(file(".codex/config.toml"), "hooks = 3\n");
  result = setup({"codex"});
  EXPECT_EQ(result.code, 2);
  // The wording follows the format: a JSON file is said to lack an object, a TOML file a table.
  EXPECT_EQ(result.err, "vyn: " + shown(".codex/config.toml") +
                            ": \"hooks\" is not a table; nothing was changed\n");
}

TEST_F(SetupTest, UserScopeWritesUnderTheUsersDirectory) {
  for (const auto& c : host_cases()) {
    SCOPED_TRACE(c.host);
    auto result = setup({c.host, "--user"});
    EXPECT_EQ(result.code, 0) << result.err;
    std::vector<fs::path> paths;
    for (const auto& name : c.files) {
      // Claude Code's user-level MCP servers live in ~/.claude.json.
      paths.push_back(user_.path() / (name == ".mcp.json" ? ".claude.json" : name));
    }
    std::string expected_out;
    for (const auto& path : paths) expected_out += "created " + shown(path) + "\n";
    EXPECT_EQ(file_lines(result.out), expected_out);
    const std::string program = written_program(paths[0]);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_TRUE(same_document(paths[i], read_text(paths[i]), filled(c.fresh[i], program)));
    }
    EXPECT_TRUE(fs::is_empty(project_.path()));
  }
}

// Without a scope setup writes the user's own files; each host's next steps follow, and only a
// project's files are said to name this machine's paths.
TEST_F(SetupTest, TheUsersScopeIsTheDefaultAndEachHostsNextStepsFollow) {
  struct Case {
    std::string host;
    std::string user_file;
    std::vector<std::string> user_steps, project_steps;
  };
  const std::string codex_hooks =
      "next: restart Codex; approve vyn's hooks with /hooks in Codex: it runs none until you do";
  const std::string gemini =
      "next: restart Gemini CLI; trust the folder you work in when asked: in an untrusted folder "
      "it disables every MCP server, your own ones too";
  const std::vector<Case> cases{
      {"claude",
       ".claude.json",
       {"next: restart Claude Code; vyn's server and hooks then run in every project"},
       {"next: restart Claude Code in this project; approve the vyn server when asked (/mcp "
        "shows it as \"Pending approval\" until then)"}},
      {"codex",
       ".codex/config.toml",
       {codex_hooks},
       {"next: trust this project in Codex: it ignores .codex/config.toml until then",
        codex_hooks}},
      {"gemini", ".gemini/settings.json", {gemini}, {gemini}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto user = test::vyn_cli_at(vyn_, {"setup", c.host});
    EXPECT_EQ(user.code, 0) << user.err;
    EXPECT_TRUE(fs::exists(user_.path() / c.user_file));
    EXPECT_FALSE(fs::exists(file("." + c.host)));
    auto lines = lines_of(user.out);
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.user_steps.size(), lines.end()),
              c.user_steps);
    EXPECT_EQ(user.err, "");
    // Nothing changed, nothing to do.
    EXPECT_FALSE(includes(test::vyn_cli_at(vyn_, {"setup", c.host}).out, "next: "));
    auto removed = test::vyn_cli_at(vyn_, {"setup", c.host, "--remove"});
    EXPECT_TRUE(removed.out.ends_with("next: restart " +
                                      std::string(c.host == "claude"  ? "Claude Code"
                                                  : c.host == "codex" ? "Codex"
                                                                      : "Gemini CLI") +
                                      " so that it lets go of vyn\n"))
        << removed.out;

    auto project = setup({c.host});
    EXPECT_EQ(project.code, 0) << project.err;
    lines = lines_of(project.out);
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.project_steps.size(), lines.end()),
              c.project_steps);
    EXPECT_TRUE(project.err.starts_with("vyn: warning: ")) << project.err;
    EXPECT_TRUE(includes(project.err, "name this machine's vyn (")) << project.err;
    EXPECT_TRUE(includes(project.err,
                         "keep them out of the project's commits, or register vyn "
                         "for yourself with vyn setup " +
                             c.host))
        << project.err;
  }
}

// vyn in both scopes: Codex would run each hook twice, so its second scope is refused with
// nothing changed; Claude Code and Gemini CLI run a hook once, and setup warns.
TEST_F(SetupTest, RegisteringInBothScopesIsWarnedOfAndRefusedForCodex) {
  ASSERT_EQ(setup({"codex"}).code, 0);
  const std::string project_config = read_text(file(".codex/config.toml"));
  auto codex = test::vyn_cli_at(vyn_, {"setup", "codex", "--user"});
  EXPECT_EQ(codex.code, 2);
  EXPECT_EQ(codex.out, "");
  EXPECT_EQ(codex.err, "vyn: vyn is already registered with Codex in " +
                           shown(".codex/config.toml") +
                           " (the project scope), and Codex would run each of its hooks twice: "
                           "take it out there first (vyn setup codex --project --remove); "
                           "nothing was changed\n");
  EXPECT_FALSE(fs::exists(user_.path() / ".codex"));
  EXPECT_EQ(read_text(file(".codex/config.toml")), project_config);

  ASSERT_EQ(test::vyn_cli_at(vyn_, {"setup", "gemini"}).code, 0);
  auto gemini = setup({"gemini"});
  EXPECT_EQ(gemini.code, 0) << gemini.err;
  EXPECT_TRUE(gemini.err.starts_with(
      "vyn: warning: vyn is registered with Gemini CLI in both scopes (also in " +
      shown(user_.path() / ".gemini" / "settings.json") +
      "); to keep one, run vyn setup gemini --user --remove\n"))
      << gemini.err;
  EXPECT_TRUE(fs::exists(file(".gemini/settings.json")));

  // Working in the user's own directory, the two scopes share Codex's file: that is one
  // scope, not two.
  test::ScopedEnv home_is_project("HOME", project_.path().string());
  test::ScopedEnv profile_is_project("USERPROFILE", project_.path().string());
  for (int run = 0; run < 2; ++run) {
    auto again = test::vyn_cli_at(vyn_, {"setup", "codex"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err, "");
  }
}

TEST_F(SetupTest, CodexHomeHoldsCodexsUserFile) {
  test::TempDir codex_home;
  // Takes the place of the fixture's cleared CODEX_HOME for this test. The variable names the
  // directory that holds config.toml itself, with no .codex level in between.
  test::ScopedEnv codex_env("CODEX_HOME", codex_home.path().string());
  auto result = setup({"codex", "--user", "--json"});
  EXPECT_EQ(result.code, 0) << result.err;
  const fs::path config = codex_home.path() / "config.toml";
  EXPECT_TRUE(fs::exists(config));
  EXPECT_FALSE(fs::exists(user_.path() / ".codex"));
  // Json keeps the order of its keys, so this fixes their order in the output as well as their
  // values. The backup is null because the file is new, and the diff is null because this is not a
  // dry run.
  Json expected{{"host", "codex"},
                {"scope", "user"},
                {"dry_run", false},
                {"files", Json::array({Json{{"path", shown(config)},
                                            {"change", "created"},
                                            {"backup", nullptr},
                                            {"diff", nullptr}}})}};
  EXPECT_EQ(Json::parse(result.out), expected);
}

TEST_F(SetupTest, UserScopeWithoutAUserDirectoryIsAnError) {
  // Both variables are cleared, so neither platform finds a user directory; the expected message
  // names the one that the platform looks for.
  test::ScopedEnv no_home("HOME", std::nullopt);
  test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  auto result = setup({"gemini", "--user"});
  EXPECT_EQ(result.code, 2);
  EXPECT_EQ(result.err, std::string("vyn: cannot find the user's files: ") +
                            (platform::is_windows() ? "USERPROFILE" : "HOME") + " is not set\n");
}

TEST_F(SetupTest, UsageErrors) {
  // The three cases are no host at all, a host that setup does not know, and two scopes that
  // exclude each other.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"cursor"}, {"claude", "--project", "--user"}}) {
    auto result = setup(args);
    EXPECT_EQ(result.code, 2) << result.out;
    EXPECT_TRUE(result.err.starts_with("vyn: setup: ")) << result.err;
    EXPECT_TRUE(fs::is_empty(project_.path()));
  }
}

// A vyn in a directory whose name the hook shell must quote: the one command line that Codex
// and Gemini CLI run through their shell reaches vyn with the words setup meant, acts in the
// home setup pinned although the host's environment names none, and a rerun from elsewhere
// recognises and replaces the entries.
TEST_F(SetupTest, OneLineHooksRunVynFromAnAwkwardPathInThePinnedHome) {
  // Windows allows no double quote in a file name.
  const fs::path odd =
      project_.path() / (platform::is_windows() ? "it's a dir $HOME" : "it's a \"dir\" $HOME");
  fs::create_directories(odd);
  const fs::path copy = odd / fs::path(vyn_).filename();
  fs::copy_file(vyn_, copy);
  struct Case {
    std::string host;
    fs::path file;
    std::string fresh;
  };
  for (const Case& c : std::vector<Case>{{"codex", file(".codex/config.toml"), CODEX_FRESH},
                                         {"gemini", file(".gemini/settings.json"), GEMINI_FRESH}}) {
    SCOPED_TRACE(c.host);
    auto result = test::vyn_cli_at(copy.string(), {"setup", c.host, "--project"});
    ASSERT_EQ(result.code, 0) << result.err;
    std::string command;
    if (is_toml(c.file)) {
      auto root = toml::parse(std::string_view(read_text(c.file)));
      command = root["hooks"]["SessionStart"][0]["hooks"][0]["command"].value_or(std::string());
      EXPECT_FALSE(root["hooks"]["SessionStart"][0]["hooks"][0]["args"]);  // Codex ignores args
    } else {
      auto root = Json::parse(read_text(c.file));
      command = root["hooks"]["SessionStart"][0]["hooks"][0]["command"].get<std::string>();
    }
    auto words = platform::shell_leading_words(command, 8);
    ASSERT_EQ(words.size(), 7u) << command;
    EXPECT_TRUE(fs::equivalent(words[0], copy)) << command;
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()),
              (std::vector<std::string>{"hook", "session-start", "--host", c.host, "--home",
                                        home_.home().string()}));
    if (!platform::is_windows()) {
      // The shell itself runs it, in a host whose environment names no home.
      test::ScopedEnv no_home("DWY_HOME", std::nullopt);
      test::ScopedEnv no_data("XDG_DATA_HOME", (user_.path() / "data").string());
      const std::string session = "s-" + c.host;
      platform::ChildSetup run;
      run.input = Json{{"session_id", session}, {"cwd", "/work/api"}, {"source", "startup"}}.dump();
      auto ran = platform::run_child(platform::Command::shell(command), run);
      ASSERT_TRUE(ran.has_value());
      EXPECT_EQ(ran->exit_code, 0) << command;
      EXPECT_NE(ran->out.find("You are agent api-"), std::string::npos) << ran->out;
      EXPECT_NE(read_text(home_.vynery() / ".session-cache").find(session + "\tapi-"),
                std::string::npos);
    }

    result = setup({c.host});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_TRUE(same_document(c.file, read_text(c.file), filled(c.fresh, written_program(c.file))));
  }
}

// Without DWY_HOME the server and the hooks follow the host's environment alike.
TEST_F(SetupTest, WithoutDwyHomeNeitherTheServerNorAHookNamesAHome) {
  test::ScopedEnv no_home("DWY_HOME", std::nullopt);
  for (const auto& c : host_cases()) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(setup({c.host}).code, 0);
    for (const auto& name : c.files) {
      const std::string text = read_text(file(name));
      EXPECT_EQ(text.find("DWY_HOME"), std::string::npos) << text;
      EXPECT_EQ(text.find("--home"), std::string::npos) << text;
    }
  }
}

TEST_F(SetupTest, ARelativeDwyHomeIsPinnedAsAFullPath) {
  test::ScopedEnv relative("DWY_HOME", "the-home");
  ASSERT_EQ(setup({"claude"}).code, 0);
  const std::string pinned = platform::path_text_lossy(fs::absolute(project_.path() / "the-home"));
  auto server = Json::parse(read_text(file(".mcp.json")))["mcpServers"]["vyn"];
  EXPECT_EQ(server["env"]["DWY_HOME"], pinned);
  auto hook = Json::parse(read_text(file(".claude/settings.json")))["hooks"]["Stop"][0]["hooks"][0];
  EXPECT_EQ(hook["args"], Json::array({"hook", "stop", "--home", pinned}));
}

// A hand-written Codex file, comments and layout its own, with a server of the user's that
// runs vyn, and no line feed at its end.
const std::string CODEX_HAND_WRITTEN = R"DOC(# Codex settings, kept by hand
model = "o3"   # the default model
approval_policy = "on-request"

# servers
[mcp_servers.search]
command = "npx"
args = ["-y", "search-server"]  # pinned

[mcp_servers.vyn2]   # added with `codex mcp add`
command = "vyn"
args = ["mcp", "--id", "fixed"]

[[hooks.Stop]]
hooks = [{ type = "command", command = "notify-send done" }]

[profiles.fast]
model = "o4-mini"
# the end, without a line feed)DOC";

// Setup, a second change and --remove: the original comes back byte for byte, its first
// backup stays as it was, and the file keeps its mode.
TEST_F(SetupTest, SetupThenRemoveGivesBackTheOriginalBytesAndKeepsTheFirstBackup) {
  const fs::path elsewhere = project_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path other_vyn = elsewhere / fs::path(vyn_).filename();
  fs::copy_file(vyn_, other_vyn);
  for (const auto& c : host_cases()) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> originals = c.existing_without_vyn;
    if (c.host == "codex") originals = {CODEX_HAND_WRITTEN};
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      write_text(file(c.files[i]), originals[i]);
      fs::permissions(file(c.files[i]), fs::perms(0640));
    }
    auto backups_hold_originals = [&] {
      for (std::size_t i = 0; i < c.files.size(); ++i) {
        EXPECT_EQ(read_text(file(c.files[i] + ".vyn-backup")), originals[i]) << c.files[i];
      }
    };

    ASSERT_EQ(setup({c.host}).code, 0);
    backups_hold_originals();
    if (c.host == "codex") {  // vyn's tables come after the user's text, which stays as it was
      EXPECT_TRUE(read_text(file(c.files[0])).starts_with(CODEX_HAND_WRITTEN));
    }
    auto again = test::vyn_cli_at(other_vyn.string(), {"setup", c.host, "--project"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(read_text(file(c.files[c.hooks_file])).find("elsewhere"), std::string::npos);
    backups_hold_originals();

    ASSERT_EQ(setup({c.host, "--remove"}).code, 0);
    backups_hold_originals();
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(read_text(file(c.files[i])), originals[i]) << c.files[i];
      if (!platform::is_windows()) {
        EXPECT_EQ(fs::status(file(c.files[i])).permissions(), fs::perms(0640));
        EXPECT_EQ(fs::status(file(c.files[i] + ".vyn-backup")).permissions(), fs::perms(0600));
      }
    }
  }
}

TEST_F(SetupTest, CommentsInGeminiSettingsAreRefusedWithTheirLine) {
  const std::string settings = "{\n  \"theme\": \"Dracula\", // dark\n  \"general\": {}\n}\n";
  write_text(file(".gemini/settings.json"), settings);
  auto result = setup({"gemini"});
  EXPECT_EQ(result.code, 2);
  EXPECT_EQ(result.err, "vyn: " + shown(".gemini/settings.json") +
                            " has a comment on line 2, which setup would lose: add vyn's entries "
                            "by hand, or take the comments out and run setup again; nothing was "
                            "changed\n");
  EXPECT_EQ(read_text(file(".gemini/settings.json")), settings);
  EXPECT_FALSE(fs::exists(file(".gemini/settings.json.vyn-backup")));
}

// vyn's hook inside a matcher group of the user's cannot be cut out of a TOML file without
// rewriting the user's text: refused, with the line.
TEST_F(SetupTest, AVynHookSharingATomlTableWithTheUsersIsRefusedWithItsLine) {
  const std::string config =
      "[[hooks.Stop]]\n"
      "hooks = [{ type = \"command\", command = \"say done\" },\n"
      "         { type = \"command\", command = \"/old/vyn hook stop --host codex\" }]\n";
  write_text(file(".codex/config.toml"), config);
  auto result = setup({"codex", "--remove"});
  EXPECT_EQ(result.code, 2);
  EXPECT_EQ(result.err, "vyn: " + shown(".codex/config.toml") +
                            ": vyn's entry on line 3 shares a table with entries of yours, and "
                            "setup changes only its own tables: change that entry by hand and "
                            "run setup again; nothing was changed\n");
  EXPECT_EQ(read_text(file(".codex/config.toml")), config);
}

TEST_F(SetupTest, ConfigsNestedTooDeepAreRefusedBeforeTheyAreParsed) {
  constexpr std::size_t DEPTH = 100000;
  struct Case {
    std::string host;
    std::string name;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"claude", ".mcp.json",
            "{\"a\": " + std::string(DEPTH, '[') + std::string(DEPTH, ']') + "}"},
           {"codex", ".codex/config.toml",
            "a = " + std::string(DEPTH, '[') + std::string(DEPTH, ']') + "\n"},
           {"codex", ".codex/config.toml", "x = 1\n" + std::string(DEPTH, 'a') + "\n"},
       }) {
    SCOPED_TRACE(c.host);
    std::string text = c.text;
    if (c.text.starts_with("x = 1\n")) {  // a dotted key as deep: a.a.a...= 1
      text = "x = 1\n";
      for (std::size_t i = 0; i < DEPTH; ++i) text += i ? ".a" : "a";
      text += " = 1\n";
    }
    write_text(file(c.name), text);
    auto result = setup({c.host});
    EXPECT_EQ(result.code, 2);
    const std::string line = text.starts_with("x") ? "2" : "1";
    EXPECT_EQ(result.err, "vyn: " + shown(c.name) + " nests deeper than 64 levels (line " + line +
                              "): setup does not read it; nothing was changed\n");
    EXPECT_EQ(read_text(file(c.name)), text);
    fs::remove(file(c.name));
  }
}

// ~/.claude.json kept in a dotfiles directory and linked: the link stays, its target changes,
// the backup lies beside the link.
TEST_F(SetupTest, ALinkedConfigStaysALinkAndItsTargetIsReplaced) {
  if (platform::is_windows()) GTEST_SKIP() << "symbolic links need a privilege on Windows";
  const fs::path dotfiles = user_.path() / "dotfiles";
  write_text(dotfiles / "claude.json", CLAUDE_MCP_WITHOUT_VYN);
  const fs::path link = user_.path() / ".claude.json";
  fs::create_symlink(fs::path("dotfiles") / "claude.json", link);

  auto result = setup({"claude", "--user"});
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::path("dotfiles") / "claude.json");
  EXPECT_TRUE(Json::parse(read_text(dotfiles / "claude.json"))["mcpServers"].contains("vyn"));
  EXPECT_EQ(read_text(user_.path() / ".claude.json.vyn-backup"), CLAUDE_MCP_WITHOUT_VYN);
  for (const auto& entry : fs::directory_iterator(dotfiles)) {
    EXPECT_EQ(entry.path().filename(), "claude.json");  // no temporary file left
  }
}

// Three setups and three removes at once, a few times over, as separate processes.
TEST_F(SetupTest, ConcurrentSetupsAndRemovesLeaveValidFilesAndTheFirstBackup) {
  const fs::path config = user_.path() / ".claude.json";
  write_text(config, CLAUDE_MCP_WITHOUT_VYN);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<test::RunningCli>> runs;
    for (int i = 0; i < 6; ++i) {
      std::vector<std::string> args{"setup", "claude", "--user"};
      if (i % 2) args.push_back("--remove");
      runs.push_back(std::make_unique<test::RunningCli>(args));
    }
    for (auto& run : runs) {
      auto done = run->wait();
      EXPECT_EQ(done.code, 0) << done.err;
    }
    for (const fs::path& path : {config, user_.path() / ".claude" / "settings.json"}) {
      // The hooks' file is setup's own: the last remove may have deleted it.
      if (!fs::exists(path)) continue;
      const std::string text = read_text(path);
      ASSERT_TRUE(Json::accept(text)) << path << " holds\n" << text;
    }
    auto servers = Json::parse(read_text(config))["mcpServers"];
    EXPECT_TRUE(servers.contains("vyn2"));
    EXPECT_TRUE(servers.contains("search"));
    EXPECT_EQ(read_text(user_.path() / ".claude.json.vyn-backup"), CLAUDE_MCP_WITHOUT_VYN);
  }
}

// A file system with almost no room left: the write fails, the user is told, and the file is
// as it was (written in place, it was left cut short). The small file system is a tmpfs
// mounted in a mount namespace of the script's own.
TEST_F(SetupTest, AFullDiskLeavesTheFileAsItWasAndSaysSo) {
  if (platform::is_windows()) GTEST_SKIP() << "needs unshare(1) and mount(8) on Linux";
  const fs::path mount_point = user_.path() / "small";
  fs::create_directories(mount_point);
  const std::string script = R"SH(
set -u
d="$1"; vyn="$2"
mount -t tmpfs -o size=256k,mode=0755 tmpfs "$d" 2>/dev/null || exit 77
printf '%s' '{"mcpServers": {"search": {"command": "npx"}}, "padding": "'"$(head -c 3900 /dev/zero | tr '\0' x)"'"}' > "$d/.claude.json"
mkdir -p "$d/.claude"
cp "$d/.claude.json" "$d/original"
# One block is left: room for the backup, none for the file's new contents beside the old.
blocks=$(stat -f -c %a "$d"); size=$(stat -f -c %S "$d")
head -c $(( (blocks - 1) * size )) /dev/zero > "$d/filler"
err=$(HOME="$d" "$vyn" setup claude --user 2>&1 >/dev/null)
echo "code=$?"
echo "$err"
cmp -s "$d/.claude.json" "$d/original" && echo "original untouched"
ls -a "$d" | grep -c vyn-tmp
)SH";
  auto ran = platform::run_child(
      platform::Command::program("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                                             script, "sh", mount_point.string(), vyn_}),
      {std::nullopt, {}, platform::ErrorStream::Capture});
  if (!ran || ran->exit_code == 77 || ran->exit_code == -1 ||
      ran->err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root and unshare): "
                 << (ran ? ran->err : ran.error().message());
  }
  auto lines = lines_of(ran->out);
  ASSERT_EQ(lines.size(), 4u) << ran->out << ran->err;
  EXPECT_EQ(lines[0], "code=2");
  EXPECT_TRUE(lines[1].starts_with("vyn: ")) << lines[1];
  EXPECT_NE(lines[1].find("No space left on device"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "original untouched");
  EXPECT_EQ(lines[3], "0");  // no temporary file left behind
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
