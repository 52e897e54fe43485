// What the delivery to other machines relies on from the engine, against real nats-server
// processes: a message id is remembered across a crash of the server, and a cluster whose
// stream leader dies takes publishes again once another member leads, while one without a
// quorum stores nothing.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/nats_client.h"
#include "support/nats_server.h"

namespace vyn::test {
namespace {

using namespace std::chrono_literals;

TEST(EngineGuarantees, AMessageIdOutlivesAKilledServer) {
  std::string failure;
  auto server = NatsServer::start({}, &failure);
  ASSERT_TRUE(server) << failure;
  {
    auto client = NatsClient::connect({server->url()}, {}, &failure);
    ASSERT_TRUE(client) << failure;
    ASSERT_EQ(client->add_stream("S", {"s.>"}), "");
    auto first = client->publish("s.a", "one", "key-1");
    ASSERT_TRUE(first.stored) << first.error;
    EXPECT_FALSE(first.duplicate);
  }
  server->kill();
  EXPECT_FALSE(server->running());
  ASSERT_TRUE(server->restart());

  auto client = NatsClient::connect({server->url()}, {}, &failure);
  ASSERT_TRUE(client) << failure;
  auto again = client->publish("s.a", "one", "key-1");
  ASSERT_TRUE(again.stored) << again.error;
  EXPECT_TRUE(again.duplicate);
  auto pulled = client->pull("S", "reader", "s.>", 10, 1s);
  EXPECT_EQ(pulled.data, std::vector<std::string>{"one"});
}

// Publishes `key` until the cluster stores it or `limit` passes.
NatsPublished publish_until_stored(NatsClient& client, const std::string& key,
                                   std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  NatsPublished result;
  while (std::chrono::steady_clock::now() < deadline) {
    result = client.publish("s.a", key, key, 1s);
    if (result.stored) return result;
    std::this_thread::sleep_for(100ms);
  }
  return result;
}

TEST(EngineGuarantees, AClusterTakesPublishesAgainAfterItsLeaderDiesAndNoneWithoutAQuorum) {
  std::string failure;
  auto cluster = NatsCluster::start(3, {}, &failure);
  ASSERT_TRUE(cluster) << failure;
  auto client = NatsClient::connect(cluster->urls(), {}, &failure);
  ASSERT_TRUE(client) << failure;
  // The meta leader may still be settling just after the members report healthy.
  std::string added;
  for (int attempt = 0; attempt < 50; ++attempt) {
    added = client->add_stream("S", {"s.>"}, 3);
    if (added.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(added, "");
  ASSERT_TRUE(publish_until_stored(*client, "before", 10s).stored);

  auto leader = cluster->stream_leader("S");
  ASSERT_TRUE(leader);
  cluster->member(*leader).kill();
  // The client may have been connected to the member that died: a fresh one to the others.
  client = NatsClient::connect(cluster->urls(), {}, &failure);
  ASSERT_TRUE(client) << failure;
  auto after = publish_until_stored(*client, "after", 30s);
  ASSERT_TRUE(after.stored) << after.error;
  EXPECT_TRUE(client->publish("s.a", "after", "after").duplicate);
  auto new_leader = cluster->stream_leader("S");
  ASSERT_TRUE(new_leader);
  EXPECT_NE(*new_leader, *leader);

  // Two of three down: nothing is stored.
  cluster->member(*new_leader).kill();
  for (int i = 0; i < cluster->size(); ++i) {
    if (cluster->member(i).running()) {
      client = NatsClient::connect({cluster->member(i).url()}, {}, &failure);
      ASSERT_TRUE(client) << failure;
    }
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto refused = client->publish("s.a", "lost", "lost-" + std::to_string(attempt), 1s);
    EXPECT_FALSE(refused.stored);
  }

  // The first leader back: a quorum again (whose publishes tell it is up), and the stream has
  // what was stored, once each.
  ASSERT_TRUE(cluster->member(*leader).restart(false));
  auto back = publish_until_stored(*client, "back", 30s);
  ASSERT_TRUE(back.stored) << back.error;
  std::vector<std::string> pulled;
  std::string error;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       pulled.size() < 3 && std::chrono::steady_clock::now() < deadline;) {
    auto more = client->pull("S", "reader", "s.>", 10, 2s);
    pulled.insert(pulled.end(), more.data.begin(), more.data.end());
    error = more.error;
  }
  EXPECT_EQ(pulled, (std::vector<std::string>{"before", "after", "back"})) << error;
}

}  // namespace
}  // namespace vyn::test
