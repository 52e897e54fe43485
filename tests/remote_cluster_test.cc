// Two homes, each with its bridge, through a 3-server nats-server cluster on loopback whose
// stream is replicated on all three: the stream's leader killed during a burst of sends loses
// nothing and stores nothing twice, and a cluster without a quorum has nothing reported sent.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/nats_server.h"
#include "support/remote_machine.h"
#include "vyn/remote.h"

namespace vyn::test {
namespace {

using namespace std::chrono_literals;

enum class SendOutcome { Sent, Queued, Refused };

SendOutcome outcome_of(const CliResult& result) {
  if (result.code != 0) return SendOutcome::Refused;
  if (result.out.starts_with("sent to api@buildbox (stored by the engine)")) {
    return SendOutcome::Sent;
  }
  EXPECT_TRUE(result.out.starts_with("queued for api@buildbox (")) << result.out;
  return SendOutcome::Queued;
}

class RemoteCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridge_built()) GTEST_SKIP() << "this build has no bridge";
    std::string failure;
    cluster_ = NatsCluster::start(3, {}, &failure);
    ASSERT_TRUE(cluster_) << failure;
    ASSERT_TRUE(laptop_.add_engine(cluster_->urls()));
    ASSERT_TRUE(buildbox_.add_engine(cluster_->urls()));
    buildbox_.make_agent("api");
    laptop_bridge_ = laptop_.serve();
    buildbox_bridge_ = buildbox_.serve();
    ASSERT_TRUE(laptop_bridge_ && buildbox_bridge_);
    auto first = laptop_.vyn({"send", "api@buildbox", "warm", "--from", "s0"});
    ASSERT_EQ(outcome_of(first), SendOutcome::Sent) << first.out << first.err;
    ASSERT_EQ(buildbox_.take_until("api", 1, 20s), std::vector<std::string>{"warm"});
    leader_ = cluster_->stream_leader("VYN");
    ASSERT_TRUE(leader_);
  }

  // Sends `each` messages from each of `senders` agents at once, "<sender> <n>"; calls
  // `midway` once a third of them have an outcome.
  std::map<std::string, SendOutcome> burst(int senders, int each,
                                           const std::function<void()>& midway) {
    std::mutex mutex;
    std::map<std::string, SendOutcome> outcomes;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&, s] {
        const std::string from = "s" + std::to_string(s);
        for (int n = 0; n < each; ++n) {
          const std::string body = from + " " + std::to_string(n);
          auto outcome = outcome_of(laptop_.vyn({"send", "api@buildbox", body, "--from", from}));
          std::lock_guard lock(mutex);
          outcomes[body] = outcome;
          ++done;
        }
      });
    }
    eventually([&] { return done >= senders * each / 3; }, 120s);
    midway();
    for (auto& thread : threads) thread.join();
    return outcomes;
  }

  // What api@buildbox receives until every message that did not fail came (or the limit), and
  // a little longer, should something come twice.
  std::vector<std::string> received(const std::map<std::string, SendOutcome>& outcomes) {
    std::size_t expected = 0;
    for (const auto& [body, outcome] : outcomes) expected += outcome != SendOutcome::Refused;
    auto got = buildbox_.take_until("api", expected, 60s);
    if (got.size() < expected) {
      ADD_FAILURE() << "laptop: " << laptop_.vyn({"remote", "status"}).out
                    << "buildbox: " << buildbox_.vyn({"remote", "status"}).out;
      for (auto* bridge : {laptop_bridge_.get(), buildbox_bridge_.get()}) {
        if (!platform::pid_running(bridge->pid())) ADD_FAILURE() << "a bridge ended";
      }
    }
    std::this_thread::sleep_for(2s);
    for (auto& late : buildbox_.take("api")) got.push_back(std::move(late));
    return got;
  }

  std::unique_ptr<NatsCluster> cluster_;
  RemoteMachine laptop_{"laptop"};
  RemoteMachine buildbox_{"buildbox"};
  std::unique_ptr<platform::Child> laptop_bridge_;
  std::unique_ptr<platform::Child> buildbox_bridge_;
  std::optional<int> leader_;
};

// Every received message once; every one reported sent or queued among them, none refused;
// each sender's in the order it sent them.
void expect_exactly_once(const std::map<std::string, SendOutcome>& outcomes,
                         const std::vector<std::string>& received) {
  std::set<std::string> unique(received.begin(), received.end());
  EXPECT_EQ(unique.size(), received.size()) << "a message came twice";
  std::string seen;
  for (const auto& [body, outcome] : outcomes) {
    seen += body + "=" + "SQR"[static_cast<int>(outcome)] + (unique.contains(body) ? "+ " : "- ");
  }
  SCOPED_TRACE("outcomes (S sent, Q queued, R refused; + received): " + seen);
  for (const auto& [body, outcome] : outcomes) {
    EXPECT_EQ(unique.contains(body), outcome != SendOutcome::Refused) << body;
  }
  std::map<std::string, int> last;
  for (const auto& body : received) {
    const auto space = body.find(' ');
    const int n = std::stoi(body.substr(space + 1));
    auto [at, first] = last.try_emplace(body.substr(0, space), n);
    if (!first) {
      EXPECT_GT(n, at->second) << body << " came after a later one of its sender";
      at->second = n;
    }
  }
}

TEST_F(RemoteCluster, ALeaderKilledDuringABurstLosesNothingAndStoresNothingTwice) {
  auto outcomes = burst(4, 12, [&] { cluster_->member(*leader_).kill(); });
  int sent = 0;
  for (const auto& [body, outcome] : outcomes) sent += outcome == SendOutcome::Sent;
  EXPECT_GT(sent, 0);
  expect_exactly_once(outcomes, received(outcomes));
}

TEST_F(RemoteCluster, TwoOfThreeDownHaveNothingReportedSentAndDeliverOnceOneIsBack) {
  const int other = (*leader_ + 1) % 3;
  cluster_->member(*leader_).kill();
  cluster_->member(other).kill();
  std::map<std::string, SendOutcome> outcomes;
  for (int n = 0; n < 5; ++n) {
    const std::string body = "s0 " + std::to_string(n);
    outcomes[body] = outcome_of(laptop_.vyn({"send", "api@buildbox", body, "--from", "s0"}));
    EXPECT_NE(outcomes[body], SendOutcome::Sent) << body;
  }
  ASSERT_TRUE(cluster_->member(other).restart(false));
  expect_exactly_once(outcomes, received(outcomes));
}

}  // namespace
}  // namespace vyn::test
