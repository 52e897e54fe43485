// What a bridge does with what others put on the engine for its machine, published straight to
// a real nats-server by a client that is no bridge: only well-formed messages from valid
// senders reach a spool, and nothing else holds up the ones after it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/remote_names.h"
#include "common/remote_settings.h"
#include "support/cli.h"
#include "support/home.h"
#include "support/nats_client.h"
#include "support/nats_server.h"
#include "vyn/remote.h"

namespace vyn::test {
namespace {

using json = nlohmann::json;

TEST(RemoteArrivals, OnlyWellFormedMessagesFromValidSendersAreStored) {
  std::string failure;
  auto server = NatsServer::start({}, &failure);
  ASSERT_TRUE(server) << failure;
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> env{{"DWY_HOME", dir.path().string()}};
  ASSERT_EQ(vyn_cli_fed({"remote", "add", server->url(), "--machine", "buildbox"}, "", env).code,
            0);
  make_perch(dir.path() / "vynery" / "api", info_json("api"));
  RunningCli bridge({"remote", "serve"}, "", env);
  const Home home = Home::at(dir.path());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(bridge_running(home) && load_bridge_state(home) && load_bridge_state(home)->connected)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto client = NatsClient::connect({server->url()}, {}, &failure);
  ASSERT_TRUE(client) << failure;
  auto payload = [](const std::string& body, const std::string& key) {
    return json{{"from", "ignored"}, {"body", body}, {"key", key}}.dump();
  };
  const std::string key(32, 'a');
  EXPECT_TRUE(client
                  ->publish(message_subject("buildbox", "api", "laptop", "bad id"),
                            payload("from no sender", std::string(32, 'b')), "m1")
                  .stored);
  EXPECT_TRUE(client->publish(message_subject("buildbox", "api", "laptop", "ann"), "not json", "m2")
                  .stored);
  EXPECT_TRUE(client
                  ->publish(message_subject("buildbox", "api", "laptop", "ann"),
                            payload("hello", key), "m3")
                  .stored);

  std::vector<std::string> taken;
  while (taken.empty() && std::chrono::steady_clock::now() < until) {
    for (const auto& line : lines_of(vyn_cli_fed({"recv", "api", "--json"}, "", env).out)) {
      json message = json::parse(line);
      taken.push_back(message["from"].get<std::string>() + ": " +
                      message["body"].get<std::string>());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The sender is the one the subject names, which the engine's permissions vouch for.
  EXPECT_EQ(taken, std::vector<std::string>{"ann@laptop: hello"});
}

}  // namespace
}  // namespace vyn::test
