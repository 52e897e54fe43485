#include "support/listener.h"

#include "platform/process.h"

#include "platform/peer.h"
#include "support/home.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>

namespace vyn::test {
namespace {

platform::TcpListener listen_or_throw() {
  auto socket = platform::TcpListener::listen_loopback();
  if (!socket) throw std::runtime_error("cannot listen on 127.0.0.1: " + socket.error().message());
  return std::move(*socket);
}

// Reads until the peer closes, or until `most` bytes have come.
std::string read_up_to(platform::TcpStream& stream, std::size_t most) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < most) {
    std::size_t want = std::min(sizeof buffer, most - bytes.size());
    auto got = stream.read_some(std::span(buffer, want));
    if (!got || *got == 0) break;
    bytes.append(buffer, *got);
  }
  return bytes;
}

// Whether a connection to `port` that nobody accepted has had its sending side ended by the
// peer: Linux lists it in /proc/net/tcp in state CLOSE_WAIT (08). Nothing where the system
// keeps no such table.
std::optional<bool> unaccepted_peer_ended(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state;
    row >> slot >> local >> remote >> state;
    auto colon = local.find(':');
    if (colon == std::string::npos || state != "08") continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

}  // namespace

Listener::Listener(int connections, std::chrono::milliseconds limit, ListenerBehaviour behaviour)
    : socket_(listen_or_throw()), port_(socket_.port()), behaviour_(behaviour) {
  thread_ = std::thread([this, connections, limit] { serve(connections, limit); });
}

Listener::~Listener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string Listener::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Listener::received() {
  if (thread_.joinable()) thread_.join();
  return received_so_far();
}

std::vector<std::string> Listener::received_so_far() {
  std::lock_guard lock(mutex_);
  return received_;
}

void Listener::serve(int connections, std::chrono::milliseconds limit) {
  if (behaviour_ == ListenerBehaviour::DieWithBacklog) return die_with_backlog(limit);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Short waits so that the destructor's stop request is seen promptly.
  while (connections > 0 && !stop_ && std::chrono::steady_clock::now() < deadline) {
    auto stream = socket_.accept(std::chrono::milliseconds(50));
    if (!stream) continue;
    serve_one(std::move(*stream));
    --connections;
  }
  socket_.close();
  // StopReading's connections stay open, unread, until the test is done with the listener.
  while (!held_.empty() && !stop_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Listener::serve_one(platform::TcpStream stream) {
  std::string bytes;
  switch (behaviour_) {
    case ListenerBehaviour::Reset: stream.reset(); break;
    case ListenerBehaviour::StopReading:
      bytes = read_up_to(stream, STOP_READING_AFTER);
      held_.push_back(std::move(stream));
      break;
    default: bytes = read_up_to(stream, std::string::npos); break;
  }
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(bytes));
}

void Listener::die_with_backlog(std::chrono::milliseconds limit) {
  auto arrived = socket_.wait_for_connection(limit);
  // A sender ends its sending side once it has written its frame, here into the connection
  // nobody will accept. Where the system does not show that, the listener dies at once.
  if (arrived && *arrived && unaccepted_peer_ended(port_)) {
    (void)eventually([&] { return stop_.load() || unaccepted_peer_ended(port_) == true; }, limit);
  }
  socket_.close();
}

std::uint16_t unused_port() {
  auto socket = listen_or_throw();
  return socket.port();
}

bool socket_owners_known() {
  auto socket = platform::TcpListener::listen_loopback();
  if (!socket) return false;
  auto address = platform::parse_socket_address("127.0.0.1:" + std::to_string(socket->port()));
  return address && platform::listening_socket_owner(*address, platform::current_pid()) ==
                        platform::Ownership::Yes;
}

}  // namespace vyn::test
