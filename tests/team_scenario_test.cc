// Three agents and their person on one machine, as whole `vyn` processes in one home: names
// kept across a restart, a reply to a sender that never listened, a thread of four messages
// across a ring, a broadcast with one recipient offline, and a message that expires.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/db.h"
#include "support/cli.h"
#include "support/home.h"
#include "vyn/host_session.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::eventually;
using test::RunningCli;
using test::vyn_cli;

// The first column of the first row `sql` finds in the perch's spool; "" for none.
std::string spool_text(const fs::path& perch, const std::string& sql) {
  auto db = Connection::open(perch / "spool.db");
  if (!db) return "";
  auto query = db->prepare(sql);
  if (!query || query->step() != true) return "";
  return query->column_text(0).value_or("");
}

// The id and the thread of the newest message from `from` in the perch's spool.
struct Received {
  std::string id;
  std::string thread;
};
Received newest_from(const fs::path& perch, const std::string& from) {
  const std::string where =
      " FROM messages m LEFT JOIN message_links l ON l.message_id = m.id "
      "WHERE m.from_id = '" +
      from + "' ORDER BY m.id DESC LIMIT 1";
  return {spool_text(perch, "SELECT CAST(m.id AS TEXT)" + where),
          spool_text(perch, "SELECT COALESCE(l.thread, '')" + where)};
}

class TeamScenario : public ::testing::Test {
 protected:
  // A session of the project `name` starting in a host that has ended since (a restart): the
  // id the session-start hook gave it.
  std::string start_session(const std::string& name, const std::string& session) {
    const fs::path project = projects_.path() / name;
    fs::create_directories(project);
    const json input{{"session_id", session},
                     {"cwd", project.string()},
                     {"hook_event_name", "SessionStart"},
                     {"source", "startup"}};
    auto started =
        test::vyn_cli_measured({"hook", "session-start", "--host", "claude"}, input.dump());
    EXPECT_EQ(started.code, 0) << started.err;
    return session_agent(home_.layout(), session).value_or("");
  }
  fs::path perch(const std::string& id) const { return home_.vynery() / id; }

  test::TempHome home_{test::set_dwy_home};
  test::ScopedEnv no_agent_{"VYN", std::nullopt};
  test::ScopedEnv no_attended_{"CLAUDE_CODE_SESSION_ATTENDED", std::nullopt};
  test::ScopedEnv no_entry_point_{"CLAUDE_CODE_ENTRYPOINT", std::nullopt};
  test::TempDir projects_;
};

TEST_F(TeamScenario, ThreeAgentsAndTheirPerson) {
  // Names that last: the api project's second session, after a restart, is the same agent.
  const std::string api = start_session("api", "s-1");
  const std::string web = start_session("web", "s-2");
  const std::string docs = start_session("docs", "s-3");
  ASSERT_EQ((std::set<std::string>{api, web, docs}).size(), 3u);
  EXPECT_EQ(start_session("api", "s-4"), api);

  // A reply to a sender that never listened: the person's first send made its mailbox.
  ASSERT_EQ(vyn_cli({"send", api, "review PR 12", "--from", "me"}).code, 0);
  const Received request = newest_from(perch(api), "me");
  auto answered = vyn_cli({"send", "me", "done, merged", "--from", api, "--reply-to", request.id});
  EXPECT_EQ(answered.code, 0) << answered.err;
  EXPECT_EQ(answered.out, "queued for me (not listening; it picks the message up later)\n");
  auto read = vyn_cli({"recv", "me"});
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_NE(read.out.find(api + ": done, merged"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("in reply to your message 1: review PR 12"), std::string::npos)
      << read.out;

  // A thread of four messages across a ring: web rings api, api answers the request, and the
  // two answer each other's answers.
  RunningCli ring(
      {"ring", api, "can you look at the login page?", "--from", web, "--timeout", "60"});
  ASSERT_TRUE(eventually([&] { return !newest_from(perch(api), web).id.empty(); }));
  const Received rung = newest_from(perch(api), web);
  ASSERT_EQ(
      vyn_cli({"send", web, "yes, in ten minutes", "--from", api, "--reply-to", rung.id}).code, 0);
  auto rang = ring.wait();
  EXPECT_EQ(rang.code, 0) << rang.err;
  EXPECT_EQ(rang.out, "yes, in ten minutes\n");
  const Received answer = newest_from(perch(web), api);
  ASSERT_EQ(vyn_cli({"send", api, "thanks", "--from", web, "--reply-to", answer.id}).code, 0);
  const Received thanks = newest_from(perch(api), web);
  ASSERT_EQ(vyn_cli({"send", web, "done", "--from", api, "--reply-to", thanks.id}).code, 0);
  const Received done = newest_from(perch(web), api);
  ASSERT_EQ(rung.thread.size(), 24u);
  EXPECT_EQ((std::vector<std::string>{answer.thread, thanks.thread, done.thread}),
            (std::vector<std::string>(3, rung.thread)));
  // Once web has read the last answer, its history shows the conversation whole, both
  // directions, in the order it was written, though all four may share one second.
  EXPECT_EQ(vyn_cli({"recv", web}).code, 0);
  auto thread = vyn_cli({"history", web, "--thread", done.id, "--json"});
  EXPECT_EQ(thread.code, 0) << thread.err;
  std::vector<std::string> bodies;
  for (const auto& line : test::lines_of(thread.out)) {
    bodies.push_back(json::parse(line).value("body", ""));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"can you look at the login page?",
                                              "yes, in ten minutes", "thanks", "done"}))
      << thread.out;

  // A broadcast with one recipient offline: web listens, docs does not.
  RunningCli listening({"listen", web, "--json"});
  ASSERT_TRUE(eventually([&] { return fs::exists(perch(web) / "ready"); }));
  auto broadcast = vyn_cli({"send", "--all", "main is broken, stop pushing", "--from", api});
  EXPECT_EQ(broadcast.code, 0) << broadcast.err;
  EXPECT_EQ(broadcast.out, "queued for " + docs +
                               " (not listening; it picks the message up later)\n"
                               "queued for me (not listening; it picks the message up later)\n"
                               "sent to " +
                               web + "\n");
  EXPECT_TRUE(eventually([&] {
    return spool_text(perch(web),
                      "SELECT CAST(COUNT(*) AS TEXT) FROM messages WHERE body = 'main is broken, "
                      "stop pushing' AND delivered = 1") == "1";
  }));
  listening.kill();

  // An expired message is never shown.
  ASSERT_EQ(vyn_cli({"send", docs, "standup in 5", "--from", "me", "--ttl", "1s"}).code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto late = vyn_cli({"recv", docs, "--json"});
  ASSERT_EQ(late.code, 0) << late.err;  // the broadcast is still there
  EXPECT_EQ(late.out.find("standup in 5"), std::string::npos) << late.out;
  EXPECT_NE(late.out.find("main is broken"), std::string::npos) << late.out;
  // and its sender's history says so.
  auto sent = vyn_cli({"history", "me", "--with", docs, "--json"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  std::string state;
  for (const auto& line : test::lines_of(sent.out)) {
    const json message = json::parse(line);
    if (message.value("body", "") == "standup in 5") state = message.value("state", "");
  }
  EXPECT_EQ(state, "expired") << sent.out;
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
