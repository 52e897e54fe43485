#include "vyn/connection_server.h"

#include <system_error>
#include <utility>

#include "common/text.h"
#include "platform/memory.h"
#include "platform/peer.h"

namespace vyn {
namespace {

// How long an accept waits before looking at the closing flag again; closing also wakes it
// at once with a connection of its own.
constexpr std::chrono::milliseconds ACCEPT_SLICE{1000};

}  // namespace

std::jthread ConnectionServer::start_thread(std::function<void()> body) {
  return std::jthread(std::move(body));
}

ConnectionServer::ConnectionServer(platform::TcpListener socket, Inbox& inbox,
                                   ConnectionLimits limits, ThreadStarter start_thread)
    : socket_(std::move(socket)),
      inbox_(inbox),
      limits_(limits),
      start_thread_(std::move(start_thread)),
      frame_budget_(limits.budget != nullptr ? *limits.budget : own_budget_) {
  workers_.reserve(static_cast<std::size_t>(limits_.connections));
}

Result<std::unique_ptr<ConnectionServer>> ConnectionServer::start(platform::TcpListener socket,
                                                                  Inbox& inbox,
                                                                  ConnectionLimits limits,
                                                                  ThreadStarter start_thread) {
  // Frames held and freed by many workers would otherwise stay with each worker's arena.
  platform::return_large_blocks_at_free();
  std::unique_ptr<ConnectionServer> server(
      new ConnectionServer(std::move(socket), inbox, limits, std::move(start_thread)));
  try {
    ConnectionServer* raw = server.get();
    server->acceptor_ = server->start_thread_([raw] { raw->accept_loop(); });
  } catch (const std::system_error& error) {
    return std::unexpected(
        Error::io(std::string("cannot start the listener's thread: ") + error.what()));
  }
  return server;
}

// Every thread is joined here, while everything they use still exists.
ConnectionServer::~ConnectionServer() {
  {
    std::lock_guard lock(mutex_);
    closing_.store(true);
    for (auto& stream : queued_) stream.reset();
    queued_.clear();
  }
  work_.notify_all();
  room_.notify_all();
  if (acceptor_.joinable()) {
    wake_acceptor();
    acceptor_.join();
  }
  // No worker is started once the acceptor has ended.
  for (auto& worker : workers_) worker.join();
  socket_.close();
}

void ConnectionServer::accept_loop() {
  while (wait_for_room()) {
    auto accepted = socket_.accept(ACCEPT_SLICE);
    if (!accepted || closing_.load()) continue;  // no connection yet, one that failed, or ours
    // The owner is looked up at once, while the connecting socket surely still exists.
    if (!platform::peer_is_same_user(*accepted)) {
      accepted->reset();
      continue;
    }
    hand_over(std::move(*accepted));
  }
}

// Waits until fewer than limits_.connections are queued or served; false when closing.
bool ConnectionServer::wait_for_room() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return in_service_ < limits_.connections || closing_.load(); });
  return !closing_.load();
}

// Queues `stream` for a worker, starting one when every worker has a connection already.
void ConnectionServer::hand_over(platform::TcpStream stream) {
  std::lock_guard lock(mutex_);
  if (static_cast<std::size_t>(in_service_) == workers_.size() && !start_worker()) {
    stream.reset();
    return;
  }
  ++in_service_;
  queued_.push_back(std::move(stream));
  work_.notify_one();
}

// False when the thread cannot be made; the pool stays as it is.
bool ConnectionServer::start_worker() {
  try {
    workers_.push_back(start_thread_([this] { work(); }));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ConnectionServer::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return !queued_.empty() || closing_.load(); });
    if (closing_.load()) return;
    platform::TcpStream stream = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    serve(std::move(stream));
    lock.lock();
    --in_service_;
    room_.notify_one();
  }
}

// The lease outlives every copy of the frame: the buffer, and the Inbox's store.
void ConnectionServer::serve(platform::TcpStream stream) {
  bool large = false;
  {
    FrameLease lease(frame_budget_);
    auto payload = read_frame(stream, limits_.frame_read, &closing_, &lease);
    large = lease.held() >= platform::LARGE_BLOCK_BYTES;
    store_and_acknowledge(stream, payload);
  }
  // The frame's buffer is unmapped by now; what this thread's arena kept of the store's
  // smaller blocks goes back too.
  if (large) platform::release_free_memory();
}

void ConnectionServer::store_and_acknowledge(platform::TcpStream& stream,
                                             const Result<std::string>& payload) {
  if (!payload) {
    stream.reset();
    return;
  }
  Payload message = parse_payload(*payload);
  if (trim_unicode(message.body).empty()) {
    stream.reset();
    return;
  }
  auto stored = inbox_.store(message);
  if (!stored) {
    stream.reset();
    return;
  }
  // A sender that gave up spools its own copy. Under the message's key that stores nothing
  // if this one is kept, so a keyed message stays; a keyless one goes, or it would be there
  // twice.
  if (!acknowledge_stored(stream, limits_.sender_end) && message.key.empty()) {
    inbox_.take_back(*stored);
  }
  stream.close();
  inbox_.arrived();
}

// An accept that waits for its slice would hold the server's end for up to that long; a
// connection of our own ends the wait at once.
void ConnectionServer::wake_acceptor() {
  auto address = platform::parse_socket_address("127.0.0.1:" + std::to_string(socket_.port()));
  if (!address) return;
  auto wake = platform::TcpStream::connect(*address, std::chrono::milliseconds(200));
  if (wake) wake->reset();
}

}  // namespace vyn
