// The listener, ring and recv run in this process: real sockets on 127.0.0.1, a temporary
// home, and the test's own threads as senders and peers. The tool run as a process is tested
// in receive_cli_test.cc and delivery_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/perch_files.h"
#include "common/perch_path.h"
#include "common/protocol.h"
#include "common/reader_lock.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "support/home.h"
#include "vyn/connection_server.h"
#include "vyn/listen.h"
#include "vyn/recv.h"
#include "vyn/ring.h"
#include "vyn/send.h"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::TempHome;

// What run() waits for at most here, so that a broken test ends.
std::chrono::steady_clock::time_point run_limit() { return std::chrono::steady_clock::now() + 60s; }

Listener start_listener(const TempHome& home, std::string_view id) {
  auto listener = Listener::start(home.layout(), id);
  if (!listener) throw std::runtime_error(listener.error().message);
  return std::move(*listener);
}

platform::TcpStream stream_to(const std::string& address) {
  auto parsed = platform::parse_socket_address(address);
  if (!parsed) throw std::runtime_error("not an address: " + address);
  auto stream = platform::TcpStream::connect(*parsed, 5s);
  if (!stream) {
    throw std::runtime_error("cannot connect to " + address + ": " + stream.error().message());
  }
  return std::move(*stream);
}

std::int64_t messages_waiting(const fs::path& perch) {
  if (!fs::exists(perch / "spool.db")) return 0;
  return pending_count_at(perch).value_or(-1);
}

std::vector<std::string> bodies_waiting(const fs::path& perch) {
  auto db = open_spool(perch);
  if (!db) throw std::runtime_error(db.error().message);
  auto messages = peek_pending(*db);
  if (!messages) throw std::runtime_error(messages.error().message);
  std::vector<std::string> bodies;
  for (const auto& message : *messages) bodies.push_back(message.body);
  return bodies;
}

// The acknowledgement means "stored"; run() then shows the message and marks it delivered.
TEST(ListenerInProcess, AFrameIsAcknowledgedOnceStoredThenShown) {
  TempHome home;
  Listener listener = start_listener(home, "bob");
  auto stream = stream_to(listener.address());
  ASSERT_TRUE(hand_over_acknowledged(stream, new_message_key(), "alice", "build is green", 5s));
  EXPECT_EQ(messages_waiting(home.vynery() / "bob"), 1);

  std::vector<Message> shown;
  auto ran = listener.run(
      [&](const Message& message) {
        shown.push_back(message);
        listener.stop();
        return true;
      },
      run_limit());
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].from, "alice");
  EXPECT_EQ(shown[0].body, "build is green");
  EXPECT_EQ(messages_waiting(home.vynery() / "bob"), 0);
}

// A connection being served when the listener closes either gets its acknowledgement, and
// the message is stored, or gets none, and nothing is stored: its sender spools it.
TEST(ListenerInProcess, CloseWhileAConnectionIsServedLosesNothing) {
  const fs::path perch = "bob";
  {
    SCOPED_TRACE("closed halfway through the frame");
    TempHome home;
    Listener listener = start_listener(home, "bob");
    auto stream = stream_to(listener.address());
    auto frame = frame_message("alice", "half");
    ASSERT_TRUE(frame);
    ASSERT_TRUE(stream.write_all(std::string_view(*frame).substr(0, 6)));
    listener.close();  // does not wait for the rest of the frame
    (void)stream.write_all(std::string_view(*frame).substr(6));
    char byte = 0;
    auto got = stream.read_some(std::span(&byte, 1), 5s);
    EXPECT_FALSE(got && *got == 1) << "acknowledged after close";
    EXPECT_EQ(messages_waiting(home.vynery() / perch), 0);
  }
  {
    SCOPED_TRACE("closed once the message was stored");
    TempHome home;
    Listener listener = start_listener(home, "bob");
    auto stream = stream_to(listener.address());
    ASSERT_TRUE(write_message(stream, "alice", "whole", 5s));
    ASSERT_TRUE(eventually([&] { return messages_waiting(home.vynery() / perch) == 1; }));
    std::thread closer([&] { listener.close(); });
    char byte = 0;
    auto got = stream.read_some(std::span(&byte, 1), 5s);
    EXPECT_TRUE(got && *got == 1 && byte == FRAME_ACK);
    stream.close();  // the sender's orderly end, which close() waits for
    closer.join();
    EXPECT_EQ(bodies_waiting(home.vynery() / perch), std::vector<std::string>{"whole"});
  }
}

// Senders race a close: whatever each was told, its message is in the spool.
TEST(ListenerInProcess, SendersRacingACloseLoseNothing) {
  TempHome home;
  const fs::path perch = home.vynery() / "bob";
  Listener listener = start_listener(home, "bob");
  constexpr int SENDERS = 4;
  constexpr int EACH = 5;
  std::mutex mutex;
  std::vector<std::string> reported;
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < EACH; ++i) {
        const std::string body = "s" + std::to_string(s) + "m" + std::to_string(i);
        auto outcome = send_result(home.layout(), "bob", "alice", body);
        if (!outcome || outcome->status == SendStatus::NoPerch) continue;
        std::lock_guard lock(mutex);
        reported.push_back(body);
      }
    });
  }
  EXPECT_TRUE(eventually([&] { return messages_waiting(perch) >= 2; }));
  listener.close();
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(reported.size(), std::size_t{SENDERS * EACH});
  auto stored = bodies_waiting(perch);
  for (const auto& body : reported) {
    EXPECT_NE(std::find(stored.begin(), stored.end(), body), stored.end()) << body << " was lost";
  }
}

// Many senders at once, whose messages the listener stores in shared commits: every message
// acknowledged is stored exactly once, and so is one whose sender went without waiting for
// its answer (a sender killed mid-burst); run() then shows each once.
TEST(ListenerInProcess, ConcurrentArrivalsAreAcknowledgedOnlyOnceStored) {
  TempHome home;
  const fs::path perch = home.vynery() / "bob";
  Listener listener = start_listener(home, "bob");
  constexpr int SENDERS = 12;
  constexpr int EACH = 15;
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < EACH; ++i) {
        const std::string body = "s" + std::to_string(s) + "m" + std::to_string(i);
        auto stream = stream_to(listener.address());
        if (i % 5 == 4) {
          // Gives up as soon as the frame is out, without waiting for the answer.
          (void)write_message(stream, "alice", body, 5s);
          stream.close();
          continue;
        }
        // A limit far beyond any wait here: under Wine, with other tests beside it, twelve
        // senders' answers can take many seconds, and what counts is that each comes.
        if (hand_over_acknowledged(stream, new_message_key(), "alice", body, 120s)) {
          std::lock_guard lock(mutex);
          acknowledged.push_back(body);
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(acknowledged.size(), std::size_t{SENDERS * EACH * 4 / 5});
  // The frames of those that gave up are whole, and their connections ended in order: the
  // listener stores them too, if later.
  EXPECT_TRUE(eventually([&] { return messages_waiting(perch) == SENDERS * EACH; }));
  std::map<std::string, int> stored;
  for (const auto& body : bodies_waiting(perch)) ++stored[body];
  for (const auto& body : acknowledged) EXPECT_EQ(stored[body], 1) << body;
  for (const auto& [body, count] : stored) EXPECT_EQ(count, 1) << body;

  std::map<std::string, int> shown;
  auto ran = listener.run(
      [&](const Message& message) {
        ++shown[message.body];
        if (messages_waiting(perch) == 1) listener.stop();
        return true;
      },
      run_limit());
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(shown, stored);
}

// A second listener for the id is refused while the first listens; closing the first undoes
// its claim (ready, registry row, lock) and keeps the perch, so another can start.
TEST(ListenerInProcess, OneListenerPerIdUntilItCloses) {
  TempHome home;
  const fs::path perch = home.vynery() / "bob";
  Listener first = start_listener(home, "bob");
  auto second = Listener::start(home.layout(), "bob");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "bob is already listening (pid " + std::to_string(platform::current_pid()) + ")");
  EXPECT_TRUE(fs::exists(ready_path(perch)));
  EXPECT_EQ(lookup_address("bob", home.vynery()), first.address());

  first.close();
  first.close();  // nothing more to undo
  EXPECT_FALSE(fs::exists(ready_path(perch)));
  EXPECT_EQ(lookup_address("bob", home.vynery()), std::nullopt);
  EXPECT_TRUE(fs::exists(perch / "info.json"));
  Listener third = start_listener(home, "bob");
  Listener moved = std::move(third);
  EXPECT_EQ(lookup_address("bob", home.vynery()), moved.address());
}

TEST(ListenerInProcess, RunReturnsWhenStoppedFromAnotherThread) {
  TempHome home;
  Listener listener = start_listener(home, "bob");
  std::thread stopper([&] {
    // run() takes the perch's reader lock before it waits for messages.
    (void)eventually([&] { return reader_holder(home.vynery() / "bob").has_value(); });
    listener.stop();
  });
  auto ran = listener.run([](const Message&) { return true; });
  stopper.join();
  EXPECT_TRUE(ran) << ran.error().message;
}

TEST(RecvInProcess, TakesPendingInOrderAndLeavesTheOneItCouldNotShow) {
  TempHome home;
  const fs::path perch = home.vynery() / "bob";
  for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(enqueue_at(perch, "alice", body));
  std::vector<std::string> shown;
  auto show_all_but_two = [&](const Message& message) {
    shown.push_back(message.body);
    return message.body != "two";
  };
  auto first = recv_messages(home.layout(), "bob", {}, show_all_but_two);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(shown, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(bodies_waiting(perch), (std::vector<std::string>{"two", "three"}));

  shown.clear();
  auto rest = recv_messages(home.layout(), "bob", {}, [&](const Message& message) {
    shown.push_back(message.body);
    return true;
  });
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, 2u);
  EXPECT_EQ(shown, (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(messages_waiting(perch), 0);
}

// The peer is a listener in this process whose thread answers as `listen --exec` does: into
// the ringer's spool, linked to the request.
TEST(RingInProcess, TheAnswerComesFromAPeerListeningInThisProcess) {
  TempHome home;
  Listener bob = start_listener(home, "bob");
  std::optional<std::string> failure;
  std::thread peer([&] {
    auto ran = bob.run(
        [&](const Message& request) {
          auto answered = enqueue_at(home.vynery() / request.from, "bob", "pong: " + request.body,
                                     answer_token("bob", request.id));
          if (!answered) failure = answered.error().message;
          bob.stop();
          return true;
        },
        run_limit());
    if (!ran) failure = ran.error().message;
  });
  auto rang = ring_result(home.layout(), "bob", "alice", "ping", 60s);
  peer.join();
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(rang) << rang.error().message;
  EXPECT_EQ(rang->status, RingStatus::SentAndReplied);
  EXPECT_EQ(rang->reply, "pong: ping");
}

// ---- The connection server on its own ----

// An inbox that keeps the messages in memory.
class RecordingInbox : public ConnectionServer::Inbox {
 public:
  std::optional<std::int64_t> store(const Payload& message) override {
    std::lock_guard lock(mutex_);
    bodies_.emplace_back(message.body);
    return static_cast<std::int64_t>(bodies_.size());
  }
  void take_back(std::int64_t) override {}
  void arrived() override {}
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

struct Served {
  RecordingInbox inbox;
  std::string address;
  std::unique_ptr<ConnectionServer> server;
};

std::unique_ptr<Served> serve_with(
    ConnectionLimits limits,
    ConnectionServer::ThreadStarter start_thread = &ConnectionServer::start_thread) {
  auto served = std::make_unique<Served>();
  auto socket = platform::TcpListener::listen_loopback();
  if (!socket) throw std::runtime_error("cannot listen: " + socket.error().message());
  served->address = "127.0.0.1:" + std::to_string(socket->port());
  auto server =
      ConnectionServer::start(std::move(*socket), served->inbox, limits, std::move(start_thread));
  if (!server) throw std::runtime_error(server.error().message);
  served->server = std::move(*server);
  return served;
}

// A connection for which no thread can be started is reset, so that its sender spools, and
// the server goes on with the next one.
TEST(ListenerConnections, AConnectionNoThreadCanServeIsResetAndServingGoesOn) {
  std::atomic<bool> refuse{false};
  auto served = serve_with({}, [&](std::function<void()> body) {
    if (refuse.load())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread(std::move(body));
  });
  refuse = true;  // the acceptor runs; no worker can be started
  // The reset may come before connect has looked at its connection; then connect fails.
  auto refused = platform::TcpStream::connect(*platform::parse_socket_address(served->address), 5s);
  if (refused) {
    EXPECT_FALSE(hand_over_acknowledged(*refused, new_message_key(), "alice", "first", 5s));
  }
  refuse = false;
  auto taken = stream_to(served->address);
  EXPECT_TRUE(hand_over_acknowledged(taken, new_message_key(), "alice", "second", 5s));
  EXPECT_EQ(served->inbox.bodies(), std::vector<std::string>{"second"});

  auto socket = platform::TcpListener::listen_loopback();
  ASSERT_TRUE(socket);
  RecordingInbox inbox;
  auto no_acceptor =
      ConnectionServer::start(std::move(*socket), inbox, {}, [](auto) -> std::jthread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  ASSERT_FALSE(no_acceptor);
  EXPECT_TRUE(no_acceptor.error().message.starts_with("cannot start the listener's thread: "))
      << no_acceptor.error().message;
}

// Past the limit of connections served at once, a sender waits in the backlog, and it is
// served once a connection ends.
TEST(ListenerConnections, ASenderPastTheLimitWaitsItsTurn) {
  ConnectionLimits limits;
  limits.connections = 1;
  auto served = serve_with(limits);
  auto first = stream_to(served->address);
  auto frame = frame_message("alice", "first");
  ASSERT_TRUE(frame);
  ASSERT_TRUE(first.write_all(std::string_view(*frame).substr(0, 6)));  // holds the one worker
  std::atomic<bool> second_written{false};
  bool second_acknowledged = false;
  std::thread second([&] {
    auto stream = stream_to(served->address);
    second_written = static_cast<bool>(write_message(stream, "alice", "second", 30s));
    char byte = 0;
    auto got = stream.read_some(std::span(&byte, 1), 30s);
    second_acknowledged = got && *got == 1 && byte == FRAME_ACK;
  });
  EXPECT_TRUE(eventually([&] { return second_written.load(); }));
  EXPECT_TRUE(first.write_all(std::string_view(*frame).substr(6)));
  char byte = 0;
  auto got = first.read_some(std::span(&byte, 1), 30s);
  EXPECT_TRUE(got && *got == 1 && byte == FRAME_ACK);
  first.close();
  second.join();
  EXPECT_TRUE(second_acknowledged);
  EXPECT_EQ(served->inbox.bodies(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace vyn
