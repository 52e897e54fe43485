// Acknowledged delivery: a direct send counts as "sent" only when vyn's listener said it
// stored the message; send walks its list of deliveries in order; the listener holds one lock
// per id; a frame's memory is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/db.h"
#include "common/liveness.h"
#include "common/message.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/child_process.h"
#include "platform/file_io.h"
#include "platform/peer.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/build_paths.h"
#include "support/cli.h"
#include "support/home.h"
#include "support/listener.h"
#include "vyn/connection_server.h"
#include "vyn/delivery.h"
#include "vyn/listen.h"
#include "vyn/send.h"
#include "vyn/target.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempHome;

using test::eventually;

std::int64_t pending(const fs::path& perch) {
  if (!fs::exists(perch / "spool.db")) return 0;
  return pending_count_at(perch).value_or(-1);
}

// A perch whose record says vyn's listener (mode "listen") or an agent-side one wrote it.
void make_target(const TempHome& home, const std::string& id, bool ours) {
  std::string record = test::info_json(id, "listener", std::to_string(platform::current_pid()));
  if (!ours) record.replace(record.find("\"listen\""), 8, "\"agent\"");
  test::make_perch(home.vynery() / id, record, true);
}

TEST(Delivery, SentMeansTheListenerStoredIt) {
  TempHome home;
  auto listener = Listener::start(home.layout(), "bob");
  ASSERT_TRUE(listener) << listener.error().message;
  auto outcome = send_result(home.layout(), "bob", "alice", "build is green");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->status, SendStatus::Sent);
  // Nobody has run the listener's reader: the message waits, stored, in its spool.
  EXPECT_EQ(pending(home.vynery() / "bob"), 1);
}

// vyn's listener that ends the connection (as a killed one does) or says nothing has not
// stored the message: the sender spools it and says "queued". An agent-side listener keeps
// the old rule: an orderly end after the frame means it took it.
TEST(Delivery, NoAcknowledgementMeansQueued) {
  using test::ListenerBehaviour;
  struct Case {
    const char* name;
    bool ours;
    ListenerBehaviour behaviour;
    SendStatus status;
    std::int64_t spooled;
  };
  const Case cases[] = {
      {"ours, ends after reading", true, ListenerBehaviour::ReadToEnd, SendStatus::Queued, 1},
      {"ours, silent", true, ListenerBehaviour::StopReading, SendStatus::Queued, 1},
      {"agent side, ends after reading", false, ListenerBehaviour::ReadToEnd, SendStatus::Sent, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    make_target(home, "t", c.ours);
    test::Listener fake(1, 10s, c.behaviour);
    test::add_registry_row(home.vynery(), "t", fake.address(),
                           std::int64_t{platform::current_pid()});
    auto outcome = send_result(home.layout(), "t", "me", "hello");
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(pending(home.vynery() / "t"), c.spooled);
  }
}

// A registry row outlives a crashed listener, and its port may pass to another process: vyn's
// listener gets a body only from its row's own process; any listener only from this user.
TEST(Delivery, BodyGoesOnlyToTheRowsOwnProcess) {
  if (!test::socket_owners_known()) GTEST_SKIP() << "the system names no socket owners here";
  TempHome home;
  make_target(home, "t", true);
  test::Listener squatter(1, 3s);  // this process took the port
  auto other = test::start_sleeper();
  test::add_registry_row(home.vynery(), "t", squatter.address(), std::int64_t{other.pid()});
  auto outcome = send_result(home.layout(), "t", "me", "secret");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->status, SendStatus::Queued);
  EXPECT_EQ(pending(home.vynery() / "t"), 1);
  for (const auto& received : squatter.received()) EXPECT_EQ(received, "");
  terminate_pid(other.pid());
}

TEST(Delivery, AnotherUsersListenerNeverGetsTheBody) {
  if (platform::is_windows()) GTEST_SKIP() << "needs setpriv and root on Linux";
  test::TempDir shared;
  fs::permissions(shared.path(), fs::perms::all);  // the other user writes its port here
  for (bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "vyn's listener" : "agent-side listener");
    const fs::path port_file = shared.path() / (ours ? "ours" : "theirs");
    auto child = platform::Child::start(
        platform::Command::program("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                               VYN_TEST_CHILD, "listen", port_file.string()}));
    if (!child) GTEST_SKIP() << "setpriv is not available";
    if (!eventually([&] { return fs::exists(port_file) && fs::file_size(port_file) > 0; }, 5s)) {
      child->release();
      GTEST_SKIP() << "not root, or the test child cannot run as uid 65534 here";
    }
    std::string port;
    std::ifstream(port_file) >> port;

    TempHome home;
    make_target(home, "t", ours);
    test::add_registry_row(home.vynery(), "t", "127.0.0.1:" + port, std::int64_t{child->pid()});
    auto outcome = send_result(home.layout(), "t", "me", "secret");
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(pending(home.vynery() / "t"), 1);
    auto output = child->wait();
    child->release();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->exit_code, 0) << "the other user's listener received bytes";
  }
}

// A listener that stores and shows a message but acknowledges it only after the sender has
// given up (a busy machine, a scanner holding the WAL): the sender's own copy, stored under
// the same key, stores nothing, and the send says what the listener did.
class LateAcknowledgingInbox : public ConnectionServer::Inbox {
 public:
  explicit LateAcknowledgingInbox(fs::path perch) : perch_(std::move(perch)) {}
  std::optional<std::int64_t> store(const Payload& message) override {
    auto stored = store_message_at(perch_, {message.from, message.body, message.key});
    if (!stored) return std::nullopt;
    auto db = open_spool(perch_);
    if (db) {
      auto shown = claim_next(*db);
      if (shown && *shown) shown_.push_back((*shown)->body);
    }
    std::this_thread::sleep_for(SEND_CONNECT_LIMIT + 1s);
    return stored->id;
  }
  void take_back(std::int64_t id) override {
    if (auto db = open_spool(perch_)) (void)retract_message(*db, id);
  }
  void arrived() override {}
  std::vector<std::string> shown_;

 private:
  fs::path perch_;
};

TEST(Delivery, AMessageStoredAndShownBeforeALateAcknowledgementIsStoredOnce) {
  TempHome home;
  make_target(home, "t", true);
  const fs::path perch = home.vynery() / "t";
  LateAcknowledgingInbox inbox(perch);
  auto socket = platform::TcpListener::listen_loopback();
  ASSERT_TRUE(socket);
  const std::string address = "127.0.0.1:" + std::to_string(socket->port());
  auto server = ConnectionServer::start(std::move(*socket), inbox);
  ASSERT_TRUE(server) << server.error().message;
  test::add_registry_row(home.vynery(), "t", address, std::int64_t{platform::current_pid()});

  auto outcome = send_result(home.layout(), "t", "me", "exactly once");
  ASSERT_TRUE(outcome) << outcome.error().message;
  server->reset();  // waits for the connection's end
  EXPECT_EQ(outcome->status, SendStatus::Sent) << "the listener had stored it";
  EXPECT_EQ(inbox.shown_, std::vector<std::string>{"exactly once"});
  auto db = open_spool(perch);
  ASSERT_TRUE(db);
  auto rows = db->prepare("SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(rows && rows->step().value_or(false));
  EXPECT_EQ(rows->column_int64(0).value_or(-1), 1);
  EXPECT_EQ(pending(perch), 0);
}

// A keyless frame (from a sender that sends no key) whose sender gives up on the
// acknowledgement: the sender spools its own copy, so the listener takes back the one it
// stored.
TEST(Delivery, ListenerTakesBackWhatItsSenderGaveUpOn) {
  // Wine's sockets do not reliably turn an abortive close into a reset.
  if (platform::is_windows()) GTEST_SKIP() << "needs a reset the listener sees";
  TempHome home;
  auto listener = Listener::start(home.layout(), "bob");
  ASSERT_TRUE(listener) << listener.error().message;
  auto address = platform::parse_socket_address(listener->address());
  ASSERT_TRUE(address);
  auto stream = platform::TcpStream::connect(*address, 5s);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_message(*stream, "alice", "are you there?", 5s));
  const fs::path perch = home.vynery() / "bob";
  ASSERT_TRUE(eventually([&] { return pending(perch) == 1; }));
  stream->reset();  // gave up without reading the acknowledgement
  EXPECT_TRUE(eventually([&] { return pending(perch) == 0; }));
}

TEST(Delivery, FrameWithAnEmptyBodyIsRefused) {
  TempHome home;
  auto listener = Listener::start(home.layout(), "bob");
  ASSERT_TRUE(listener) << listener.error().message;
  auto address = platform::parse_socket_address(listener->address());
  for (const char* body : {"", "  \t ", "\n"}) {
    auto stream = platform::TcpStream::connect(*address, 5s);
    ASSERT_TRUE(stream);
    EXPECT_FALSE(hand_over_acknowledged(*stream, new_message_key(), "alice", body, 5s))
        << '"' << body << '"';
  }
  EXPECT_EQ(pending(home.vynery() / "bob"), 0);
}

TEST(Delivery, OneListenerPerIdWhateverTheRegistrySays) {
  TempHome home;
  {
    auto first = Listener::start(home.layout(), "bob");
    ASSERT_TRUE(first) << first.error().message;
    auto second = Listener::start(home.layout(), "bob");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ErrorCode::Claimed);
    EXPECT_EQ(second.error().message,
              "bob is already listening (pid " + std::to_string(platform::current_pid()) + ")");
  }
  // A crashed listener's row names a pid that now belongs to an unrelated process: it is not
  // a live listener, so it neither blocks a new one nor survives the doctor's prune.
  auto unrelated = test::start_sleeper();
  test::add_registry_row(home.vynery(), "bob", "127.0.0.1:" + std::to_string(test::unused_port()),
                         std::int64_t{unrelated.pid()});
  auto read = list_rows(home.vynery());
  ASSERT_TRUE(read && read->rows.size() == 1);
  const auto* rows = &read->rows;
  if (test::socket_owners_known()) {
    EXPECT_FALSE(registry_row_is_live(home.layout(), rows->front()));
    EXPECT_FALSE(other_live_listener(home.layout(), "bob"));
    auto again = Listener::start(home.layout(), "bob");
    EXPECT_TRUE(again) << again.error().message;
  }
  terminate_pid(unrelated.pid());
}

#ifdef VYN_CLI
TEST(Delivery, TwoListenersStartedAtOnceOneWins) {
  TempHome home(test::SetDwyHome{});
  auto start = [] {
    auto child = platform::Child::start(
        platform::Command::program(VYN_CLI, {"listen", "bob", "--timeout", "2"}),
        {.error_stream = platform::ErrorStream::Capture});
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
  };
  std::vector<platform::Child> children;
  children.push_back(start());
  children.push_back(start());
  int refused = 0;
  int ran = 0;
  for (auto& child : children) {
    auto output = child.wait();
    child.release();
    ASSERT_TRUE(output);
    if (output->exit_code == 2 &&
        output->err.find("bob is already listening (pid ") != std::string::npos) {
      ++refused;
    } else if (output->exit_code == 1) {
      ++ran;  // listened until its timeout, no message came
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(ran, 1);
}

// A `vyn` child whose output is read all along, so that it never blocks on a full pipe.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args) {
    auto child = platform::Child::start(platform::Command::program(VYN_CLI, args),
                                        {.error_stream = platform::ErrorStream::Capture});
    if (!child) throw std::runtime_error(child.error().message());
    child_.emplace(std::move(*child));
    reader_ = std::thread([this] { (void)child_->wait(); });
  }
  ~Background() { kill(); }
  std::uint32_t pid() const { return child_->pid(); }
  void kill() {
    if (!reader_.joinable()) return;
    platform::terminate_pid(child_->pid());
    reader_.join();
    child_->release();
  }

 private:
  std::optional<platform::Child> child_;
  std::thread reader_;
};

// Listeners killed (as SIGKILL does) at any moment while senders go on: every send that said
// "sent" or "queued" is stored, in the spool or by a listener, and nothing else claims success.
TEST(DeliveryCli, KilledListenersLoseNoMessageReportedSent) {
  if (platform::is_windows()) GTEST_SKIP() << "too slow to start processes under Wine";
  TempHome home(test::SetDwyHome{});
  const fs::path perch = home.vynery() / "bob";
  std::atomic<bool> done{false};
  std::vector<std::string> reported;  // bodies whose send exited 0
  std::thread sender([&] {
    for (int i = 0; i < 60; ++i) {
      const std::string body = "m" + std::to_string(i);
      auto sent = test::vyn_cli({"send", "bob", body, "--from", "alice"});
      if (sent.code == 0) reported.push_back(body);
    }
    done = true;
  });
  while (!done) {
    Background listener({"listen", "bob"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + std::rand() % 150));
  }
  sender.join();
  // Taken messages move on from the spool into the perch's history.
  std::set<std::string> stored;
  for (const char* file : {"spool.db", "history.db"}) {
    if (!fs::exists(perch / file)) continue;
    auto db = Connection::open(perch / file);
    ASSERT_TRUE(db);
    auto rows = db->prepare("SELECT body FROM messages");
    // A listener killed between making the history's file and its table leaves it without
    // one (the next reader of the history makes it): it holds no message.
    if (!rows && std::string_view(file) == "history.db") continue;
    ASSERT_TRUE(rows) << file << ": " << rows.error().message;
    while (rows->step() == true) stored.insert(*rows->column_text(0));
  }
  EXPECT_GT(reported.size(), 0u);
  for (const auto& body : reported) EXPECT_TRUE(stored.contains(body)) << body << " was lost";
}

TEST(DeliveryCli, ZeroTimeoutTakesWhatIsPendingNow) {
  TempHome home(test::SetDwyHome{});
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_TRUE(enqueue_at(home.vynery() / "bob", "alice", body));
  }
  auto once = test::vyn_cli({"listen", "bob", "--once", "--timeout", "0"});
  EXPECT_EQ(once.code, 0) << once.err;
  EXPECT_EQ(test::lines_of(once.out).size(), 1u);
  auto rest = test::vyn_cli({"listen", "bob", "--timeout", "0"});
  EXPECT_EQ(rest.code, 0) << rest.err;
  EXPECT_EQ(test::lines_of(rest.out).size(), 2u);
}

// Ids end up in perch names and in other people's terminals: the commands that create a
// perch take none that would not show as itself.
TEST(DeliveryCli, CommandsThatMakeAPerchRefuseIdsThatDoNotShowAsThemselves) {
  TempHome home(test::SetDwyHome{});
  const std::pair<std::string, std::string> ids[] = {
      {"a\nb", "a\\nb"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"a\u202eb", "a\\u202eb"},
      {" ", " "},
  };
  for (const auto& [id, shown] : ids) {
    SCOPED_TRACE(shown);
    const std::string error = "vyn: not a valid agent id: \"" + shown + "\"\n";
    auto listen = test::vyn_cli({"listen", id, "--timeout", "0"});
    EXPECT_EQ(listen.code, 2);
    EXPECT_EQ(listen.err, error);
    auto ring = test::vyn_cli({"ring", "bob", "hi", "--from", id, "--timeout", "0"});
    EXPECT_EQ(ring.code, 2);
    EXPECT_EQ(ring.err, error);
  }
  if (fs::exists(home.vynery())) {
    for (const auto& entry : fs::directory_iterator(home.vynery())) {
      EXPECT_FALSE(entry.is_directory()) << "a perch was made: " << entry.path();
    }
  }

  auto send = test::vyn_cli({"send", "../x", "hi"});
  EXPECT_EQ(send.code, 2);
  EXPECT_EQ(send.err, "vyn: not a valid agent id: \"../x\"\n");
  test::ScopedEnv vyn("VYN", "../x");
  auto whoami = test::vyn_cli({"whoami"});
  EXPECT_EQ(whoami.code, 2);
  EXPECT_EQ(whoami.err, "vyn: not a valid agent id: \"../x\"\n");
}
#endif

// A way to reach a target that send knows nothing of: it answers as it is told, and keeps
// what it was handed.
class FakeDelivery final : public Delivery {
 public:
  struct Handed {
    std::string target, from, body, key;
  };
  explicit FakeDelivery(Result<Stored> answer) : answer_(std::move(answer)) {}
  Result<Stored> deliver(const Target& target, const OutgoingMessage& message) const override {
    handed.push_back({target.id(), std::string(message.from), std::string(message.body),
                      std::string(message.key)});
    return answer_;
  }
  mutable std::vector<Handed> handed;

 private:
  Result<Stored> answer_;
};

// The standard ways, after `first`.
std::vector<const Delivery*> placed_first(const Delivery& first) {
  std::vector<const Delivery*> deliveries{&first};
  for (const Delivery* standard : standard_deliveries()) deliveries.push_back(standard);
  return deliveries;
}

std::vector<std::string> spooled_keys(const fs::path& perch) {
  auto db = Connection::open(perch / "spool.db");
  EXPECT_TRUE(db);
  auto query = db->prepare("SELECT key FROM message_keys");
  EXPECT_TRUE(query);
  std::vector<std::string> keys;
  while (query->step() == true) keys.push_back(*query->column_text(0));
  return keys;
}

// Send walks the list it is given: a way placed before the standard ones gets the message
// first, with its key, and what it says stored the message ends the walk; one that stored
// nothing hands the same message, under the same key, to the next.
TEST(Deliveries, AWayPlacedFirstIsTriedFirst) {
  struct Case {
    const char* name;
    bool ours;
    Result<Stored> answer;
    SendStatus status;
    std::int64_t spooled;
  };
  const Case cases[] = {
      {"acknowledged", true, Stored::Acknowledged, SendStatus::Sent, 0},
      {"taken by an agent-side listener", false, Stored::Taken, SendStatus::Sent, 0},
      {"taken, where vyn's listener must acknowledge", true, Stored::Taken, SendStatus::Queued, 0},
      {"stored there for later", true, Stored::Spooled, SendStatus::Queued, 0},
      {"not stored", true, std::unexpected(Error::failed("unreachable")), SendStatus::Queued, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    make_target(home, "t", c.ours);
    FakeDelivery first(c.answer);
    const auto deliveries = placed_first(first);
    auto outcome =
        send_result(home.layout(), Target::load(home.layout(), "t"), "me", "  hello ", deliveries);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->status, c.status);
    ASSERT_EQ(first.handed.size(), 1u);
    const auto& handed = first.handed.front();
    EXPECT_EQ(handed.target, "t");
    EXPECT_EQ(handed.from, "me");
    EXPECT_EQ(handed.body, "hello");
    EXPECT_FALSE(handed.key.empty());
    EXPECT_EQ(pending(home.vynery() / "t"), c.spooled);
    if (c.spooled) {
      EXPECT_EQ(spooled_keys(home.vynery() / "t"), std::vector{handed.key});
    }
  }
}

// When no way stores the message, the last one's error is the send's ("could not queue ...",
// its code kept); a perch removed on the way is no perch.
TEST(Deliveries, WhenNoWayStoresTheMessageTheLastErrorIsTheSendsError) {
  TempHome home;
  make_target(home, "t", true);
  const Target target = Target::load(home.layout(), "t");
  FakeDelivery down(std::unexpected(Error::io("the link is down")));
  const Delivery* const only_down[] = {&down};
  auto failed = send_result(home.layout(), target, "me", "hello", only_down);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Io);
  EXPECT_EQ(failed.error().message, "could not queue the message for t: the link is down");

  FakeDelivery removed(std::unexpected(Error::closed("the perch is being removed")));
  const Delivery* const down_then_removed[] = {&down, &removed};
  auto outcome = send_result(home.layout(), target, "me", "hello", down_then_removed);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, SendStatus::NoPerch);
  EXPECT_FALSE(outcome->queued);
  EXPECT_EQ(pending(home.vynery() / "t"), 0);
}

TEST(FrameBudget, LeasesShareOneLimitAndGiveBack) {
  FrameBudget budget(100);
  {
    FrameLease a(budget);
    FrameLease b(budget);
    EXPECT_TRUE(a.grow(60));
    EXPECT_FALSE(b.grow(41));
    EXPECT_TRUE(b.grow(40));
    EXPECT_EQ(budget.in_use(), 100u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(FrameBudget, AFrameTheBudgetCannotHoldFails) {
  auto socket = platform::TcpListener::listen_loopback();
  ASSERT_TRUE(socket);
  auto address = platform::parse_socket_address("127.0.0.1:" + std::to_string(socket->port()));
  auto client = platform::TcpStream::connect(*address, 5s);
  ASSERT_TRUE(client);
  auto frame = frame_message("x", std::string(200 * 1024, 'b'));
  ASSERT_TRUE(frame);
  std::thread writer([&] { (void)client->write_all(*frame, 5s); });
  auto accepted = socket->accept(5s);
  ASSERT_TRUE(accepted);
  FrameBudget budget(64 * 1024);
  {
    FrameLease lease(budget);
    auto read = read_frame(*accepted, 5s, nullptr, &lease);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, ErrorCode::Busy);
  }
  accepted->reset();
  writer.join();
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace vyn
