#include "support/listener.h"

#include <stdexcept>

namespace vyn::test {
namespace {

platform::TcpListener listen_or_throw() {
  auto socket = platform::TcpListener::listen_loopback();
  if (!socket) throw std::runtime_error("cannot listen on 127.0.0.1: " + socket.error().message());
  return std::move(*socket);
}

std::string read_to_end(platform::TcpStream& stream) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto got = stream.read_some(buffer);
    if (!got || *got == 0) return bytes;
    bytes.append(buffer, *got);
  }
}

}  // namespace

Listener::Listener(int connections, std::chrono::milliseconds limit)
    : socket_(listen_or_throw()), port_(socket_.port()) {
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
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Short waits so that the destructor's stop request is seen promptly.
  while (connections > 0 && !stop_ && std::chrono::steady_clock::now() < deadline) {
    auto stream = socket_.accept(std::chrono::milliseconds(50));
    if (!stream) continue;
    std::string bytes = read_to_end(*stream);
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(bytes));
    --connections;
  }
  socket_.close();
}

std::uint16_t unused_port() {
  auto socket = listen_or_throw();
  return socket.port();
}

}  // namespace vyn::test
