// A partition between two network namespaces the test makes: the engine and one machine's
// bridge on one side, the other machine's bridge on the other, joined by a veth pair with
// addresses of the test's own. While the link is down the cut-off machine's sends are queued,
// never reported sent, and the engine's side goes on; once it is back every message arrives
// once, in order. Needs root (ip netns); skipped with the reason elsewhere.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/nats_server.h"
#include "support/remote_machine.h"
#include "vyn/remote.h"

namespace vyn::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* ENGINE_ADDRESS = "10.203.0.1";
constexpr const char* CUT_ADDRESS = "10.203.0.2";

// `ip ARGS...`; its error text, "" when it succeeded.
std::string ip(const std::vector<std::string>& args) {
  auto ran = platform::run_child(platform::Command::program("ip", args),
                                 {.error_stream = platform::ErrorStream::Capture}, {.limit = 10s});
  if (!ran) return "cannot run ip: " + ran.error().message();
  return ran->exit_code == 0 ? "" : "ip failed: " + ran->err;
}

// Two namespaces of the test's own, "engine side" and "cut side", joined by a veth pair;
// removed (with the pair) at the end.
class NamespacePair {
 public:
  NamespacePair()
      : engine_side_("vyn-e-" + platform::random_hex(4)),
        cut_side_("vyn-c-" + platform::random_hex(4)) {}
  ~NamespacePair() {
    for (const auto& name : made_) ip({"netns", "delete", name});
  }

  // "" when both are made and linked, the reason otherwise.
  std::string make() {
    for (const auto& name : {engine_side_, cut_side_}) {
      if (auto error = ip({"netns", "add", name}); !error.empty()) return error;
      made_.push_back(name);
      if (auto error = ip({"-n", name, "link", "set", "lo", "up"}); !error.empty()) return error;
    }
    const std::vector<std::vector<std::string>> steps{
        {"link", "add", "ve", "netns", engine_side_, "type", "veth", "peer", "name", "vc", "netns",
         cut_side_},
        {"-n", engine_side_, "addr", "add", std::string(ENGINE_ADDRESS) + "/24", "dev", "ve"},
        {"-n", cut_side_, "addr", "add", std::string(CUT_ADDRESS) + "/24", "dev", "vc"},
        {"-n", engine_side_, "link", "set", "ve", "up"},
        {"-n", cut_side_, "link", "set", "vc", "up"}};
    for (const auto& step : steps) {
      if (auto error = ip(step); !error.empty()) return error;
    }
    return "";
  }

  // The cut side's end of the link down (the partition) or up again.
  std::string set_link(bool up) {
    return ip({"-n", cut_side_, "link", "set", "vc", up ? "up" : "down"});
  }

  std::vector<std::string> engine_side() const { return {"ip", "netns", "exec", engine_side_}; }
  std::vector<std::string> cut_side() const { return {"ip", "netns", "exec", cut_side_}; }

 private:
  std::string engine_side_;
  std::string cut_side_;
  std::vector<std::string> made_;
};

TEST(RemotePartition, ACutOffMachineQueuesAndCatchesUpOnceWhenTheLinkIsBack) {
  if (!bridge_built()) GTEST_SKIP() << "this build has no bridge";
  NamespacePair namespaces;
  if (auto reason = namespaces.make(); !reason.empty()) {
    GTEST_SKIP() << "cannot make network namespaces here (needs root and ip netns): " << reason;
  }
  std::string failure;
  auto engine =
      NatsServer::start({.host = ENGINE_ADDRESS, .launcher = namespaces.engine_side()}, &failure);
  ASSERT_TRUE(engine) << failure;

  RemoteMachine buildbox("buildbox", namespaces.engine_side());
  RemoteMachine laptop("laptop", namespaces.cut_side());
  ASSERT_TRUE(buildbox.add_engine({engine->url()}));
  ASSERT_TRUE(laptop.add_engine({engine->url()}));
  buildbox.make_agent("api");
  laptop.make_agent("web");
  auto buildbox_bridge = buildbox.serve();
  auto laptop_bridge = laptop.serve();
  ASSERT_TRUE(buildbox_bridge && laptop_bridge) << engine->log();
  auto before = laptop.vyn({"send", "api@buildbox", "before", "--from", "web"});
  ASSERT_EQ(before.out, "sent to api@buildbox (stored by the engine)\n") << before.err;

  ASSERT_EQ(namespaces.set_link(false), "");
  for (const std::string body : {"cut 1", "cut 2", "cut 3"}) {
    auto sent = laptop.vyn({"send", "api@buildbox", body, "--from", "web"});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_TRUE(sent.out.starts_with("queued for api@buildbox (")) << body << ": " << sent.out;
  }
  auto other_side = buildbox.vyn({"send", "web@laptop", "from the engine's side", "--from", "api"});
  EXPECT_EQ(other_side.out, "sent to web@laptop (stored by the engine)\n") << other_side.err;
  std::this_thread::sleep_for(3s);

  ASSERT_EQ(namespaces.set_link(true), "");
  EXPECT_EQ(buildbox.take_until("api", 4, 60s),
            (std::vector<std::string>{"before", "cut 1", "cut 2", "cut 3"}));
  EXPECT_EQ(laptop.take_until("web", 1, 60s), std::vector<std::string>{"from the engine's side"});
  EXPECT_TRUE(eventually(
      [&] {
        return laptop.vyn({"remote", "status"}).out.find("4 delivered") != std::string::npos;
      },
      60s))
      << laptop.vyn({"remote", "status"}).out;
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(buildbox.take("api").empty());
}

}  // namespace
}  // namespace vyn::test
