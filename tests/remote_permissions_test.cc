// The engine configuration `vyn remote server-config` prints, loaded by a real nats-server:
// each user sends only as its own machine, reads only its own machine's consumer and replies,
// and logs in with the password in its file, which the configuration holds only as a hash.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "support/home.h"
#include "support/nats_client.h"
#include "support/nats_server.h"
#include "support/remote_machine.h"
#include "vyn/remote.h"
#include "vyn/remote_server_config.h"

namespace vyn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RemotePermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config =
        server_config({{"alice", "laptop"}, {"bob", "buildbox"}}, passwords_.path(), std::nullopt);
    ASSERT_TRUE(config) << config.error().message;
    ASSERT_EQ(config->made.size(), 2u);
    // The fixture gives the server its own storage directory.
    std::string text = config->text;
    const std::string jetstream = "jetstream: enabled\n";
    ASSERT_NE(text.find(jetstream), std::string::npos);
    text.erase(text.find(jetstream), jetstream.size());
    ASSERT_EQ(text.find(password("alice")), std::string::npos) << "a password in the clear";

    std::string failure;
    server_ = NatsServer::start({.extra_config = text}, &failure);
    ASSERT_TRUE(server_) << failure;
    alice_ = connect("alice", "laptop");
    bob_ = connect("bob", "buildbox");
    ASSERT_TRUE(alice_ && bob_);
  }

  // The stream as a bridge would make it (its user may), for the tests that speak to the
  // engine directly.
  void make_stream() { ASSERT_EQ(alice_->add_stream("VYN", {"vyn.msg.>", "vyn.rcpt.>"}), ""); }

  fs::path password_file(const std::string& user) const {
    return passwords_.path() / (user + ".password");
  }

  std::string password(const std::string& user) {
    auto text = platform::read_regular_file(password_file(user), 4096);
    EXPECT_TRUE(text);
    return text ? text->substr(0, text->find('\n')) : "";
  }

  std::unique_ptr<NatsClient> connect(const std::string& user, const std::string& machine) {
    std::string failure;
    auto client = NatsClient::connect(
        {server_->url()}, NatsLogin{user, password(user), remote_inbox_prefix(machine)}, &failure);
    EXPECT_TRUE(client) << user << ": " << failure;
    return client;
  }

  TempDir passwords_;
  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<NatsClient> alice_;
  std::unique_ptr<NatsClient> bob_;
};

TEST_F(RemotePermissions, AUserLogsInOnlyWithThePasswordInItsFile) {
  std::string failure;
  EXPECT_FALSE(
      NatsClient::connect({server_->url()}, NatsLogin{"alice", password("bob")}, &failure));
  EXPECT_FALSE(NatsClient::connect({server_->url()}, std::nullopt, &failure));
}

TEST_F(RemotePermissions, AUserSendsOnlyAsItsOwnMachine) {
  make_stream();
  struct Case {
    const char* subject;
    bool allowed;
  };
  const Case cases[] = {
      {"vyn.msg.buildbox.api.laptop.web", true},     // alice's web to bob's api
      {"vyn.msg.buildbox.api.buildbox.web", false},  // as if from bob's machine
      {"vyn.msg.laptop.web.buildbox.api", false},    // to herself, as bob
      {"vyn.rcpt.buildbox.laptop", true},            // laptop's receipt for buildbox
      {"vyn.rcpt.laptop.buildbox", false},           // a receipt in buildbox's name
  };
  int key = 0;
  for (const auto& c : cases) {
    auto published = alice_->publish(c.subject, "hello", "k" + std::to_string(key++), 1s);
    EXPECT_EQ(published.stored, c.allowed) << c.subject << ": " << published.error;
    if (!c.allowed) {
      EXPECT_NE(alice_->take_async_error().find("Permissions Violation"), std::string::npos)
          << c.subject;
    }
  }
}

TEST_F(RemotePermissions, AUserReadsOnlyItsOwnMachinesConsumer) {
  make_stream();
  const std::string consumer = "msg-buildbox";
  const std::string filter = "vyn.msg.buildbox.>";
  ASSERT_TRUE(alice_->publish("vyn.msg.buildbox.api.laptop.web", "first", "k1").stored);
  auto first = bob_->pull("VYN", consumer, filter, 10);
  EXPECT_EQ(first.data, std::vector<std::string>{"first"}) << first.error << server_->log();

  ASSERT_TRUE(alice_->publish("vyn.msg.buildbox.api.laptop.web", "second", "k2").stored);
  auto taken = alice_->pull("VYN", consumer, filter, 10, 1s);
  EXPECT_TRUE(taken.data.empty());
  EXPECT_FALSE(taken.error.empty());
  // Nor may a consumer named for bob's machine be made to read alice's messages.
  auto refilter = alice_->pull("VYN", "msg-laptop", filter, 10, 1s);
  EXPECT_TRUE(refilter.data.empty());
  std::string error;
  auto reply = bob_->request(
      "$JS.API.CONSUMER.CREATE.VYN.msg-buildbox.vyn.msg.buildbox.>",
      R"({"stream_name":"VYN","config":{"durable_name":"msg-buildbox","filter_subject":"vyn.msg.laptop.>","ack_policy":"explicit"}})",
      &error);
  EXPECT_NE(reply.find("\"error\""), std::string::npos) << reply << error;
  reply = bob_->request(
      "$JS.API.CONSUMER.DURABLE.CREATE.VYN.spy",
      R"({"stream_name":"VYN","config":{"durable_name":"spy","filter_subject":"vyn.msg.laptop.>","ack_policy":"explicit"}})",
      &error, 1s);
  EXPECT_EQ(reply, "");

  auto second = bob_->pull("VYN", consumer, filter, 10);
  EXPECT_EQ(second.data, std::vector<std::string>{"second"}) << second.error;
}

TEST_F(RemotePermissions, AUserHearsOnlyItsOwnReplies) {
  EXPECT_EQ(bob_->subscribe(remote_inbox_prefix("buildbox") + ".x"), "");
  for (const std::string& subject : {remote_inbox_prefix("laptop") + ".>", std::string("_INBOX.>"),
                                     std::string("vyn.msg.laptop.>"), std::string(">")}) {
    auto client = connect("bob", "buildbox");
    ASSERT_TRUE(client);
    EXPECT_NE(client->subscribe(subject).find("Permissions Violation"), std::string::npos)
        << subject;
  }
}

// The bridges themselves need nothing the configuration does not allow: each makes or finds
// the stream, its consumers and the presence bucket, sends, receives and confirms.
TEST_F(RemotePermissions, TwoBridgesTalkEachAsItsOwnUser) {
  if (!bridge_built()) GTEST_SKIP() << "this build has no bridge";
  RemoteMachine laptop("laptop");
  RemoteMachine buildbox("buildbox");
  ASSERT_TRUE(laptop.add_engine(
      {server_->url()}, {"--user", "alice", "--password-file", password_file("alice").string()}));
  ASSERT_TRUE(buildbox.add_engine(
      {server_->url()}, {"--user", "bob", "--password-file", password_file("bob").string()}));
  buildbox.make_agent("api");
  laptop.make_agent("web");
  auto laptop_bridge = laptop.serve();
  auto buildbox_bridge = buildbox.serve();
  ASSERT_TRUE(laptop_bridge && buildbox_bridge) << server_->log();

  auto sent = laptop.vyn({"send", "api@buildbox", "hello", "--from", "web"});
  EXPECT_EQ(sent.out, "sent to api@buildbox (stored by the engine)\n") << sent.err;
  EXPECT_EQ(buildbox.take_until("api", 1, 20s), std::vector<std::string>{"hello"});
  auto reply = buildbox.vyn({"send", "web@laptop", "hi", "--from", "api"});
  EXPECT_EQ(reply.out, "sent to web@laptop (stored by the engine)\n") << reply.err;
  EXPECT_EQ(laptop.take_until("web", 1, 20s), std::vector<std::string>{"hi"});
  EXPECT_TRUE(eventually(
      [&] {
        return laptop.vyn({"remote", "status"}).out.find("1 delivered") != std::string::npos;
      },
      20s));
  EXPECT_EQ(server_->log().find("Violation"), std::string::npos) << server_->log();
}

}  // namespace
}  // namespace vyn::test
