// Test fixtures for TCP: a listener on 127.0.0.1 that stands in for an agent's, and a port on
// which nothing listens.
//
// Listener accepts up to the given number of connections on its own thread and records, per
// connection, every byte received until the peer closed. It gives up after a time limit so a
// test that never connects still ends. Other behaviours stand in for listeners that fail a
// sender: one that resets each connection, one that stops reading after a few bytes and
// keeps the connection open, one that dies with a connection unaccepted in its backlog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace vyn::test {

enum class ListenerBehaviour {
  ReadToEnd,       // reads every byte, then closes in order
  Reset,           // accepts, then resets the connection without reading
  StopReading,     // reads at most STOP_READING_AFTER bytes, then holds the connection open
  DieWithBacklog,  // never accepts; stops listening once a waiting sender ended its side
};

class Listener {
 public:
  static constexpr std::size_t STOP_READING_AFTER = 10;

  explicit Listener(int connections = 1, std::chrono::milliseconds limit = std::chrono::seconds(10),
                    ListenerBehaviour behaviour = ListenerBehaviour::ReadToEnd);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the form the registry records.
  std::string address() const;

  // Waits until the connections were served (or the limit passed) and returns what each
  // connection carried, in the order they came.
  std::vector<std::string> received();
  // What has been received so far, without waiting.
  std::vector<std::string> received_so_far();

 private:
  void serve(int connections, std::chrono::milliseconds limit);
  void serve_one(platform::TcpStream stream);
  void die_with_backlog(std::chrono::milliseconds limit);

  platform::TcpListener socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<platform::TcpStream> held_;  // StopReading's connections, closed at the end
  ListenerBehaviour behaviour_;
  std::thread thread_;
};

// A loopback port on which, for the moment, nothing listens (one that was just released).
std::uint16_t unused_port();

// Whether the system says who owns a listening socket (Wine lists none): where it does not,
// a registry row's live process has to count as its listener, and a body goes to any socket.
bool socket_owners_known();

}  // namespace vyn::test
