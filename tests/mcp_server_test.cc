// The MCP server in this process (mcp::Server fed lines, its output captured): what the
// protocol tests against the built tool (tests/mcp/) cannot time or arrange, such as
// progress, a response that cannot be written, and a host's whole session with its hooks.
#include "support/build_paths.h"

#ifdef VYN_CLI

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/perch_files.h"
#include "common/reader_lock.h"
#include "common/spool.h"
#include "mcp/server.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/cli.h"
#include "support/home.h"
#include "vyn/host_session.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// What the server wrote, line by line; a writer that fails on demand.
class Output {
 public:
  cli::mcp::LineWriter writer() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      if (failing_) return false;
      lines_.push_back(json::parse(line));
      changed_.notify_all();
      return true;
    };
  }
  void fail_writes() {
    std::lock_guard lock(mutex_);
    failing_ = true;
  }
  // The first message that `match` accepts, waiting up to `limit` for it.
  std::optional<json> find(const std::function<bool(const json&)>& match,
                           std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& line : lines_) {
        if (match(line)) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<json> response(int id, std::chrono::milliseconds limit = 20s) {
    return find([id](const json& line) { return line.contains("id") && line["id"] == id; }, limit);
  }
  std::vector<json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> lines_;
  bool failing_ = false;
};

std::string request(int id, const std::string& method, const json& params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

std::string call(int id, const std::string& tool, const json& arguments = json::object(),
                 const json& meta = nullptr) {
  json params{{"name", tool}, {"arguments", arguments}};
  if (!meta.is_null()) params["_meta"] = meta;
  return request(id, "tools/call", params);
}

cli::mcp::ServerOptions as_agent(const std::string& id) {
  cli::mcp::ServerOptions options;
  options.id = id;
  return options;
}

cli::mcp::ServerOptions for_host(std::uint32_t pid) {
  cli::mcp::ServerOptions options;
  options.host_pid = pid;
  return options;
}

class McpServer : public ::testing::Test {
 protected:
  test::TempHome home_{test::SetDwyHome{}};
  test::ScopedEnv no_agent_{"VYN", std::nullopt};
  Output output_;

  std::unique_ptr<cli::mcp::Server> serve(cli::mcp::ServerOptions options) {
    options.progress_every = 100ms;
    auto server = std::make_unique<cli::mcp::Server>(home_.layout(), options, output_.writer());
    server->handle_line(request(0, "initialize", {{"protocolVersion", "2025-06-18"}}));
    EXPECT_TRUE(output_.response(0));
    return server;
  }
  fs::path perch(const std::string& id) const { return home_.vynery() / id; }
  std::int64_t pending(const std::string& id) const {
    return pending_count_if_present(perch(id)).value_or(-1);
  }
};

TEST_F(McpServer, WaitReportsProgressAndEndsWithoutAResponseWhenCancelled) {
  auto server = serve(as_agent("alice"));
  server->handle_line(call(1, "wait", {{"timeout_s", 60}}, {{"progressToken", "t-1"}}));
  auto progress = output_.find([](const json& line) {
    return line.value("method", "") == "notifications/progress" &&
           line["params"]["progressToken"] == "t-1" && line["params"]["progress"] == 2;
  });
  ASSERT_TRUE(progress) << "progress goes on, increasing, while the wait runs";

  server->handle_line(json{
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}}
                          .dump());
  server->handle_line(request(2, "ping"));
  ASSERT_TRUE(output_.response(2));
  server->finish();
  EXPECT_FALSE(output_.response(1, 0ms)) << "a cancelled call gets no response";
}

TEST_F(McpServer, AMessageWhoseResponseCannotBeWrittenStaysPending) {
  auto server = serve(as_agent("alice"));
  ASSERT_TRUE(enqueue_at(perch("alice"), "bob", "do not lose me").has_value());
  output_.fail_writes();
  server->handle_line(call(1, "receive"));
  server->finish();
  EXPECT_EQ(pending("alice"), 1);
}

// The tools check ids as the tool does: a target that names no perch directory and a sender
// that is no agent id are refused with the one message, and nothing is stored.
TEST_F(McpServer, SendAndRingRefuseIdsThatAreNoAgentIds) {
  test::make_perch(perch("bob"), test::info_json("bob"));
  auto alice = serve(as_agent("alice"));
  alice->handle_line(call(1, "send", {{"to", "../up"}, {"body", "hi"}}));
  alice->handle_line(call(2, "ring", {{"to", ".session-cache"}, {"body", "hi"}, {"timeout_s", 0}}));
  auto nobody = serve(as_agent("your user"));
  nobody->handle_line(call(3, "send", {{"to", "bob"}, {"body", "hi"}}));
  const std::pair<int, const char*> refusals[] = {
      {1, "not a valid agent id: \"../up\""},
      {2, "not a valid agent id: \".session-cache\""},
      {3, "not a valid agent id: \"your user\""},
  };
  for (const auto& [id, text] : refusals) {
    auto response = output_.response(id);
    ASSERT_TRUE(response);
    const json& result = (*response)["result"];
    EXPECT_EQ(result["isError"], true) << result;
    EXPECT_EQ(result["content"][0]["text"], text);
  }
  alice->finish();
  nobody->finish();
  EXPECT_FALSE(fs::exists(spool_path(perch("bob"))));
}

// A host's session as Claude Code runs it: the session-start hook (a child of the host),
// the MCP server the host starts (which finds its id through the host), an idle hook in the
// background, a message from another agent, the wake-up, and the next prompt showing the
// message exactly once.
TEST_F(McpServer, AHostSessionFromStartToWakeUpToPrompt) {
  test::TempDir project;
  json start{{"session_id", "s-1"}, {"cwd", project.path().string()}, {"source", "startup"}};
  ASSERT_EQ(test::vyn_cli_fed({"hook", "session-start"}, start.dump()).code, 0);
  auto id = session_agent(home_.layout(), "s-1");
  ASSERT_TRUE(id);

  auto server = serve(for_host(platform::current_pid()));
  auto initialized = output_.response(0);
  EXPECT_NE(initialized->dump().find("You are agent " + *id), std::string::npos);
  ASSERT_TRUE(fs::exists(perch(*id) / "ready")) << "the server is the agent's listener";

  json session{{"session_id", "s-1"}};
  test::RunningCli idle({"hook", "idle"}, session.dump(), {});
  ASSERT_TRUE(
      test::eventually([&] { return platform::FileLock::is_held(waiter_lock_path(perch(*id))); }));

  auto sent = test::vyn_cli({"send", *id, "are you there?", "--from", "bob"});
  EXPECT_EQ(sent.out, "sent to " + *id + "\n") << "delivered straight to the server";
  EXPECT_EQ(idle.wait().code, 2) << "the idle agent is woken";

  auto prompt = test::vyn_cli_fed({"hook", "prompt-submit"}, session.dump());
  const std::string context =
      json::parse(prompt.out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_NE(context.find("are you there?"), std::string::npos) << context;
  EXPECT_EQ(test::vyn_cli_fed({"hook", "prompt-submit"}, session.dump()).out, "");

  server->handle_line(call(1, "receive"));
  auto received = output_.response(1);
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["result"]["structuredContent"]["messages"].size(), 0u);

  server->finish();
  EXPECT_FALSE(fs::exists(perch(*id) / "ready")) << "the server's end takes the agent offline";
}

std::string cancellation(int request_id) {
  return json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", request_id}}}}
      .dump();
}

// What the client does once a receive has answered, and whether the receive's messages then
// count as shown: any later line but a cancellation keeps them, the cancellation of that very
// receive and the end of input give them back; with no line, the grace keeps them.
TEST_F(McpServer, AReceiveHoldsItsMessagesOnLeaseUntilTheClientSpeaksAgain) {
  using Server = cli::mcp::Server;
  struct Case {
    const char* what;
    // Given the receive's request id; every request of the test has an id of its own.
    std::function<void(Server&, int)> then;
    bool kept;
  };
  const Case cases[] = {
      {"a later request", [](Server& s, int r) { s.handle_line(request(r + 1, "ping")); }, true},
      {"a notification",
       [](Server& s, int) {
         s.handle_line(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump());
       },
       true},
      {"a line that is not JSON", [](Server& s, int) { s.handle_line("{oops"); }, true},
      // Clients send those on timers of their own: it tells nothing, and the end of input
      // that follows here gives the messages back.
      {"the cancellation of another call",
       [](Server& s, int r) { s.handle_line(cancellation(r + 1)); }, false},
      {"the cancellation of the receive", [](Server& s, int r) { s.handle_line(cancellation(r)); },
       false},
      {"the end of input", [](Server&, int) {}, false},
      {"nothing until the grace has passed", nullptr, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "agent-" + std::to_string(n);
    const int receive = 10 * ++n;
    auto options = as_agent(id);
    options.lease_grace = c.then ? 60s : 200ms;
    auto server = serve(options);
    ASSERT_TRUE(enqueue_at(perch(id), "bob", "on lease").has_value());
    server->handle_line(call(receive, "receive"));
    auto received = output_.response(receive);
    ASSERT_TRUE(received);
    ASSERT_EQ((*received)["result"]["structuredContent"]["messages"].size(), 1u);
    if (c.then) {
      EXPECT_EQ(pending(id), 1) << "marked before the client could have read it";
      auto holder = reader_holder(perch(id));
      ASSERT_TRUE(holder) << "no other reader may take it meanwhile";
      EXPECT_EQ(holder->role, ReaderRole::Mcp);
      c.then(*server, receive);
    } else {
      EXPECT_TRUE(test::eventually([&] { return pending(id) == 0; }));
    }
    server->finish();
    EXPECT_EQ(pending(id), c.kept ? 0 : 1);
  }
}

// `vyn recv` beside an agent whose host shows it its messages (its vyn mcp, its session's
// hooks) takes nothing unless forced, and says where they are shown.
TEST_F(McpServer, RecvBesideAnAgentItsHostServesRefusesUnlessForced) {
  const std::string pid = std::to_string(platform::current_pid());
  auto server = serve(as_agent("docs"));
  test::TempDir project;
  ASSERT_TRUE(record_host_agent(home_.layout(), "web", platform::current_pid(), "s-1",
                                project.path().string()));
  const std::pair<std::string, std::string> cases[] = {
      {"docs", "its vyn mcp (pid " + pid + ")"},
      {"web", "its host's hooks (host pid " + pid + ")"},
  };
  for (const auto& [id, by] : cases) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(enqueue_at(perch(id), "bob", "for the agent").has_value());
    auto refused = test::vyn_cli({"recv", id});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "vyn: " + id + "'s messages are shown to it by " + by + ": `vyn recv " +
                               id +
                               " --peek` shows them without taking them, `--force` takes "
                               "them from the agent\n");
    EXPECT_EQ(test::vyn_cli({"recv", id, "--peek"}).code, 0);
    EXPECT_EQ(pending(id), 1);
    auto forced = test::vyn_cli({"recv", id, "--force"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(pending(id), 0);
  }
}

// A signalled server ends at once even while a call is stuck (here a send behind another
// process's write lock on the target's spool, which would hold it for the 5 s busy timeout),
// and goes offline first.
TEST_F(McpServer, ASignalledServerEndsAtOnceThoughACallIsStuck) {
  if (platform::is_windows()) GTEST_SKIP() << "no termination signal to send on Windows";
  ASSERT_TRUE(enqueue_at(perch("bob"), "carol", "bob has a spool").has_value());
  auto locked = open_spool(perch("bob"));
  ASSERT_TRUE(locked);
  ASSERT_TRUE(locked->execute("BEGIN IMMEDIATE"));
  const std::string lines = request(0, "initialize", {{"protocolVersion", "2025-06-18"}}) + "\n" +
                            call(1, "send", {{"to", "bob"}, {"body", "stuck behind the lock"}}) +
                            "\n";
  auto ended = test::vyn_shell(
      "mkfifo \"$DWY_HOME/in\"; \"$VYN\" mcp --id alice < \"$DWY_HOME/in\" > /dev/null & pid=$!; "
      "exec 3> \"$DWY_HOME/in\"; printf '%s' '" +
      lines +
      "' >&3; "
      "while [ ! -e \"$DWY_HOME/vynery/alice/ready\" ]; do sleep 0.05; done; sleep 0.5; "
      "start=$(date +%s%N); kill -TERM $pid; wait $pid; code=$?; end=$(date +%s%N); "
      "echo \"exit $code after $(( (end - start) / 1000000 )) ms\"; exec 3>&-; "
      "[ -e \"$DWY_HOME/vynery/alice/ready\" ] && echo online; true");
  (void)locked->execute("ROLLBACK");
  int code = -1;
  long long elapsed = -1;
  ASSERT_EQ(std::sscanf(ended.out.c_str(), "exit %d after %lld ms", &code, &elapsed), 2)
      << ended.out << ended.err;
  EXPECT_EQ(code, 0);
  EXPECT_LT(elapsed, 3000) << "the signal waited for the stuck call";
  EXPECT_EQ(ended.out.find("online"), std::string::npos) << "still online after its end";
  EXPECT_EQ(pending("bob"), 1) << "the stuck send stored nothing";
}

// Hosts start their server before the session-start hook has run: the instructions then tell
// the agent how to learn its id, and the tools find the id once the hook has recorded it.
TEST_F(McpServer, AServerStartedBeforeTheSessionStartHookFindsItsIdLater) {
  auto server = serve(for_host(platform::current_pid()));
  const std::string instructions = (*output_.response(0))["result"]["instructions"];
  EXPECT_EQ(instructions.find("You are an agent in vyn, the mailbox"), 0u) << instructions;
  EXPECT_NE(instructions.find("Your agent id comes from this session: call whoami to learn it."),
            std::string::npos)
      << instructions;
  EXPECT_EQ(instructions.find("no agent id"), std::string::npos) << instructions;

  test::TempDir project;
  json start{{"session_id", "s-2"}, {"cwd", project.path().string()}, {"source", "startup"}};
  ASSERT_EQ(test::vyn_cli_fed({"hook", "session-start"}, start.dump()).code, 0);
  server->handle_line(call(1, "whoami"));
  auto me = output_.response(1);
  ASSERT_TRUE(me);
  EXPECT_EQ((*me)["result"]["structuredContent"]["vyn_id"], session_agent(home_.layout(), "s-2"));
}

TEST_F(McpServer, ATerminatedServerGoesOfflineFirst) {
  if (platform::is_windows()) GTEST_SKIP() << "no termination signal to send on Windows";
  // The server listens from its start, before any request, and its input stays open.
  auto ended = test::vyn_shell(
      "mkfifo \"$DWY_HOME/in\"; \"$VYN\" mcp --id alice < \"$DWY_HOME/in\" & pid=$!; "
      "exec 3> \"$DWY_HOME/in\"; "
      "while [ ! -e \"$DWY_HOME/vynery/alice/ready\" ]; do sleep 0.05; done; "
      "kill -TERM $pid; wait $pid; echo \"exit $?\"; exec 3>&-; "
      "[ -e \"$DWY_HOME/vynery/alice/ready\" ] && echo online; true");
  EXPECT_EQ(ended.out, "exit 0\n") << ended.err;
  EXPECT_TRUE(fs::exists(perch("alice") / "info.json"));
}

}  // namespace
}  // namespace vyn

#endif  // VYN_CLI
