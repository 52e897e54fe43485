// ConnectionServer: serves the connections senders make to vyn's listener, one frame each,
// and hands every message it reads to an Inbox, which stores it.
//
// An acceptor thread takes connections off the listening socket and queues each for a pool
// of at most `connections` workers (ConnectionLimits), started as connections need them.
// While that many are queued or being served it accepts no more, and further senders wait in
// the backlog. A worker serves one connection at a time:
// - a connection from another OS user is reset unread;
// - the frame is read within `frame_read`, its buffer filled only with the bytes that
//   arrive, all frames together (and what shares their budget) within
//   MAX_FRAME_BYTES_IN_FLIGHT, held until the worker is done with every copy of the frame;
// - a frame whose body is nothing but white space is refused, as send refuses it;
// - the message goes to Inbox::store, and only once it is stored is FRAME_ACK written;
// - then the worker waits up to `sender_end` for the sender's end: a sender that reset the
//   connection gave up and spools its own copy. A keyed message stays (the sender's copy,
//   stored under the same key, stores nothing); a keyless one the Inbox takes back.
// Any failure before the store resets the connection, so that the sender keeps the message
// and spools it itself. So is a connection for which no worker could be started.
//
// Destroying the server ends it: it stops accepting, abandons the frames being read (their
// connections are reset), lets each worker finish the acknowledgement it is at, joins every
// thread and then closes the socket. Until then the workers call the Inbox, several at once.
// A ConnectionServer is made and destroyed on one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "platform/socket.h"
#include "vyn/listen.h"

namespace vyn {

// How long a served connection waits for its sender's end after the acknowledgement.
inline constexpr std::chrono::seconds SENDER_END_LIMIT{2};

struct ConnectionLimits {
  int connections = MAX_CONNECTIONS;  // served at once
  std::chrono::milliseconds frame_read = FRAME_READ_LIMIT;
  std::chrono::milliseconds sender_end = SENDER_END_LIMIT;
  // Shared with whoever else holds messages in the process (a listener's reader), and
  // outliving the server; a budget of the server's own when none is given.
  FrameBudget* budget = nullptr;
};

class ConnectionServer {
 public:
  // Where served messages go. Called from the workers, several at once.
  class Inbox {
   public:
    virtual ~Inbox() = default;
    // Stores `message` (once for its key: a key already stored is success, with the id it
    // was stored under); its id, or nothing when it could not be stored.
    virtual std::optional<std::int64_t> store(const Payload& message) = 0;
    // Takes back the stored message `id`, whose sender gave up on it and spools its own copy.
    virtual void take_back(std::int64_t id) = 0;
    // A connection whose message was stored has ended.
    virtual void arrived() = 0;
  };

  // Starts a thread running `body`; throws std::system_error when none can be started.
  using ThreadStarter = std::function<std::jthread(std::function<void()> body)>;
  static std::jthread start_thread(std::function<void()> body);

  // Starts serving `socket`, handing messages to `inbox`, which must outlive the server.
  // Fails when the acceptor's thread cannot be started.
  static Result<std::unique_ptr<ConnectionServer>> start(
      platform::TcpListener socket, Inbox& inbox, ConnectionLimits limits = {},
      ThreadStarter start_thread = &ConnectionServer::start_thread);

  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;
  ~ConnectionServer();

 private:
  ConnectionServer(platform::TcpListener socket, Inbox& inbox, ConnectionLimits limits,
                   ThreadStarter start_thread);
  void accept_loop();
  bool wait_for_room();
  void hand_over(platform::TcpStream stream);
  bool start_worker();
  void work();
  void serve(platform::TcpStream stream);
  void store_and_acknowledge(platform::TcpStream& stream, const Result<std::string>& payload);
  void wake_acceptor();

  platform::TcpListener socket_;
  Inbox& inbox_;
  const ConnectionLimits limits_;
  const ThreadStarter start_thread_;
  FrameBudget own_budget_;
  FrameBudget& frame_budget_;         // limits_.budget, or own_budget_
  std::atomic<bool> closing_{false};  // also abandons the frames being read
  std::mutex mutex_;
  std::condition_variable work_;  // a connection was queued, or closing
  std::condition_variable room_;  // a connection was served, or closing
  std::deque<platform::TcpStream> queued_;
  int in_service_ = 0;                 // queued or being served
  std::vector<std::jthread> workers_;  // at most limits_.connections
  std::jthread acceptor_;
};

}  // namespace vyn
