// Agents inside a coding-agent host: their new ids, the session cache, and finding an agent by
// its host process.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "common/perch_files.h"
#include "common/perch_record.h"
#include "common/record_file.h"
#include "common/types.h"
#include "platform/process.h"
#include "support/build_paths.h"
#include "support/cli.h"
#include "support/home.h"
#include "vyn/host_session.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each id is a stem taken from the project name, a hyphen and four lowercase hex digits. The
// digits differ from call to call, so the test matches a pattern instead of a fixed id.
TEST(HostSession, NewIdsComeFromTheProjectNameAndAreUsable) {
  test::TempHome home;
  struct Case {
    std::string project;
    std::string stem;
  };
  // The stem is lowercase, with a hyphen for each byte that cannot stay: the two UTF-8 bytes of
  // "ï" give "na--ve". Hyphens left at the end go, so "My Project!" becomes "my-project". A name
  // with nothing usable left, such as "..", falls back to "agent", and 40 letters are cut to 24.
  for (const Case& c : std::vector<Case>{{"api", "api"},
                                         {"My Project!", "my-project"},
                                         {"..", "agent"},
                                         {"", "agent"},
                                         {"naïve", "na--ve"},
                                         {"build-vethra", "build-vethra"},
                                         {std::string(40, 'x'), std::string(24, 'x')}}) {
    auto id = new_agent_id(home.layout(), c.project);
    ASSERT_TRUE(id) << c.project;
    // regex_match must cover the whole id, so a stem longer than expected or a fifth digit fails.
    // The stems hold no regex metacharacters and can go into the pattern unescaped.
    EXPECT_TRUE(std::regex_match(*id, std::regex(c.stem + "-[0-9a-f]{4}")))
        << c.project << " -> " << *id;
  }
}

TEST(HostSession, TheSessionCacheKeepsOneIdPerSessionAndOtherLines) {
  test::TempHome home;
  fs::create_directories(home.vynery());
  {
    // Binary mode keeps the "\r\n" as written on every platform; the cache has to read a line
    // ending either way.
    std::ofstream cache(home.vynery() / ".session-cache", std::ios::binary);
    cache << "old\talpha\r\nkeep\tbeta\n";
  }
  // Replacing a session drops its old line and appends the new one, so "old" moves behind "keep"
  // in the file, and its carriage return is gone.
  ASSERT_TRUE(remember_session(home.layout(), "old", "gamma"));
  EXPECT_EQ(session_agent(home.layout(), "old"), "gamma");
  EXPECT_EQ(session_agent(home.layout(), "keep"), "beta");
  EXPECT_EQ(session_agent(home.layout(), "none"), std::nullopt);
  EXPECT_EQ(read_file(home.vynery() / ".session-cache"), "keep\tbeta\nold\tgamma\n");
  // A tab separates session from id and a line feed ends the entry, so a value holding one of them
  // would corrupt the cache. Such a call is refused.
  EXPECT_FALSE(remember_session(home.layout(), "a\tb", "gamma"));
  EXPECT_FALSE(remember_session(home.layout(), "s", "x\ny"));
}

TEST(HostSession, TheHostsAgentIsTheNewestRecordNamingIt) {
  test::TempHome home;
  const std::uint32_t host = 4242;
  // The lambda returns void because ASSERT_TRUE needs that. A failed assertion leaves the lambda
  // but not the test, which then goes on with a record short.
  auto record = [&](const std::string& id, const std::string& started, std::uint32_t pid,
                    std::optional<std::uint32_t> parent, const std::string& session) {
    fs::create_directories(home.vynery() / id);
    InfoJson info = own_perch_record(id, "hook", home.vynery() / id, session);
    info.started = started;
    info.pid = pid;
    info.parent_pid = parent;
    ASSERT_TRUE(write_info_json(home.vynery() / id, info));
  };
  // With no record at all the answer is empty.
  EXPECT_FALSE(agent_of_host(home.layout(), host));
  // This cache line is what sets "served" apart from "own-id". Both name the host as parent and
  // "own-id" started a day later, but no cache line ties its session "random" to it, so it is
  // passed over. "older" names the host by its own pid and loses to "served" on the start time.
  ASSERT_TRUE(remember_session(home.layout(), "s-2", "served"));
  record("older", "2026-12-01T10:00:00Z", host, std::nullopt, "s-1");  // the hook's record
  record("served", "2026-12-02T10:00:00Z", 99, host, "s-2");     // the server the hook's id found
  record("own-id", "2026-12-03T10:00:00Z", 98, host, "random");  // a server started with --id
  record("other", "2026-12-04T10:00:00Z", 7, 8, "s-3");
  auto found = agent_of_host(home.layout(), host);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "served");
  EXPECT_EQ(found->session_id, "s-2");
}

// The id a new session of a project takes again: the same project and host, offline, the
// one seen last, ties to the smaller id.
TEST(HostSession, ANewSessionTakesTheProjectsLastOfflineIdOfItsHost) {
  test::TempHome home;
  // One reading of the clock serves all perches, so their ages differ by exactly the hours given.
  const auto now = fs::file_time_type::clock::now();
  auto perch = [&](const std::string& id, const std::string& cwd, const std::string& host,
                   std::uint32_t pid, std::chrono::hours age) {
    const fs::path dir = home.vynery() / id;
    fs::create_directories(dir);
    InfoJson info = own_perch_record(id, "hook", dir, "s-" + id);
    info.pid = pid;
    info.cwd = cwd;
    ASSERT_TRUE(write_info_json(dir, info));
    if (!host.empty()) std::ofstream(host_path(dir)) << host << "\n";
    // The file time of info.json stands for when the agent was last seen. It has to be set after
    // write_info_json, which would otherwise leave the time of writing.
    fs::last_write_time(info_json_path(dir), now - age);
  };
  const std::uint32_t gone = 0;  // no process
  perch("api-old", "/p/api", "claude", gone, 48h);
  perch("api-last", "/p/api", "claude", gone, 2h);
  // The most recent of the "claude" perches in this project, so it would win if running agents
  // were not left out.
  perch("api-busy", "/p/api", "claude", platform::current_pid(), 0h);  // its host runs
  perch("api-codex", "/p/api", "codex", gone, 1h);
  // One hour old, like "web-1" below, and so newer than the expected "api-last" at two hours: if
  // either counted as a match, the first expectation would fail.
  perch("api-unknown", "/p/api", "", gone, 1h);  // no host recorded
  perch("web-1", "/p/web", "claude", gone, 1h);
  EXPECT_EQ(last_project_agent(home.layout(), "/p/api", "claude"), "api-last");
  EXPECT_EQ(last_project_agent(home.layout(), "/p/api", "codex"), "api-codex");
  // A host, project or empty directory without a match gives no id; the search does not fall back
  // to a near match.
  EXPECT_FALSE(last_project_agent(home.layout(), "/p/api", "gemini"));
  EXPECT_FALSE(last_project_agent(home.layout(), "/p/none", "claude"));
  EXPECT_FALSE(last_project_agent(home.layout(), "", "claude"));

  // The time is read back from the file and copied, because a file system may round what it stores
  // and the tie has to be exact. On equal times "api-even" wins, as 'e' sorts before 'l'.
  const auto last_seen = fs::last_write_time(info_json_path(home.vynery() / "api-last"));
  perch("api-even", "/p/api", "claude", gone, 2h);
  fs::last_write_time(info_json_path(home.vynery() / "api-even"), last_seen);
  EXPECT_EQ(last_project_agent(home.layout(), "/p/api", "claude"), "api-even");
  perch("api-even", "/p/api", "claude", platform::current_pid(), 0h);  // in a session again
  EXPECT_EQ(last_project_agent(home.layout(), "/p/api", "claude"), "api-last");
}

// Which agent a front end acts for: the first clue that names one, in one order for the hooks
// and the MCP server.
TEST(HostSession, TheAgentIsTheFirstClueThatNamesOne) {
  test::TempHome home;
  const std::uint32_t host = 4242;
  // Two clues are laid down: a record whose pid is the host, with session "s-0", and a cache line
  // from "s-1" to "cached".
  fs::create_directories(home.vynery() / "hosted");
  InfoJson info = own_perch_record("hosted", "hook", home.vynery() / "hosted", "s-0");
  info.pid = host;
  ASSERT_TRUE(write_info_json(home.vynery() / "hosted", info));
  ASSERT_TRUE(remember_session(home.layout(), "s-1", "cached"));

  using Id = std::optional<std::string>;
  struct Case {
    Id given;
    Id environment;
    std::string session;
    Id starting_source;
    std::optional<std::uint32_t> host_pid;
    Id expected;
  };
  const Id none;
  // The order is the given id, the environment, the cached session, then the host's record. An
  // empty given or environment id counts as absent. The host's record is consulted when the source
  // is absent, "clear" or "compact"; "startup", "resume" and an empty source rule it out, while a
  // cached session still counts at "startup".
  for (const Case& c : std::vector<Case>{
           {"flag", "env", "s-1", none, host, "flag"},
           {"", "env", "s-1", none, host, "env"},
           {none, "", "s-1", none, host, "cached"},
           {none, none, "s-1", "startup", host, "cached"},
           {none, none, "s-9", none, host, "hosted"},
           {none, none, "", "clear", host, "hosted"},
           {none, none, "s-9", "compact", host, "hosted"},
           {none, none, "", "startup", host, none},
           {none, none, "s-9", "resume", host, none},
           {none, none, "", "", host, none},
           {none, none, "", none, std::nullopt, none},
           {none, none, "", none, 7, none},
       }) {
    AgentClues clues{c.given, c.environment, c.session, c.starting_source, c.host_pid};
    auto resolved = resolve_agent(home.layout(), clues);
    SCOPED_TRACE(c.given.value_or("-") + " " + c.environment.value_or("-") + " " + c.session + " " +
                 c.starting_source.value_or("-"));
    EXPECT_EQ(resolved ? Id(resolved->id) : none, c.expected);
    // Only the host's record brings a session with it.
    if (resolved) {
      EXPECT_EQ(resolved->session_id, resolved->id == "hosted" ? Id("s-0") : none);
    }
  }
}

#ifdef VYN_CLI
// Session-start hooks of eight hosts at once, ten times over, as separate processes: every
// session keeps its line in the session cache.
TEST(HostSession, ConcurrentSessionStartsKeepEverySession) {
  test::TempHome home{test::set_dwy_home};
  constexpr int ROUNDS = 10;
  constexpr int AT_ONCE = 8;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::unique_ptr<test::RunningCli>> hooks;
    for (int i = 0; i < AT_ONCE; ++i) {
      // Round and index make 80 distinct session ids, all for the same directory, so the processes
      // contend for one cache file.
      const std::string input = "{\"session_id\": \"s-" + std::to_string(round) + "-" +
                                std::to_string(i) +
                                "\", \"cwd\": \"/work/api\", \"source\": \"startup\"}";
      // The handles are kept and waited for in a second loop. Waiting here would run the hooks one
      // after another and never let their cache writes overlap.
      hooks.push_back(std::make_unique<test::RunningCli>(
          std::vector<std::string>{"hook", "session-start"}, input,
          std::vector<std::pair<std::string, std::string>>{}));
    }
    for (auto& hook : hooks) {
      auto done = hook->wait();
      EXPECT_EQ(done.code, 0) << done.err;
    }
  }
  // Checked after the last round, so a line that a later round's write dropped is noticed too.
  // Only its presence is tested, since new ids end in digits that cannot be foretold.
  for (int round = 0; round < ROUNDS; ++round) {
    for (int i = 0; i < AT_ONCE; ++i) {
      const std::string session = "s-" + std::to_string(round) + "-" + std::to_string(i);
      EXPECT_TRUE(session_agent(home.layout(), session)) << session;
    }
  }
}
#endif  // VYN_CLI

TEST(HostSession, ProcessEntriesNameTheParent) {
  auto self = platform::process_entry(platform::current_pid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, platform::parent_pid());
  EXPECT_FALSE(self->name.empty());
  // Pid 0 yields no entry, which is why the offline perches above can use it as a process that is
  // gone.
  EXPECT_FALSE(platform::process_entry(0));
}

}  // namespace
}  // namespace vyn
