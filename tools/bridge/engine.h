// The bridge's one connection to the engine (NATS JetStream, through the C client), and the
// few things it asks of it: the stream, the consumers of this machine, publishing under a
// message id, fetching, acknowledging, and the presence bucket.
//
// The stream holds messages and receipts (common/remote_names.h) in files, with limits
// retention: an id's de-duplication survives the message's acknowledgement, which a
// work-queue stream forgets once it deletes the message. Messages are kept for days, far
// longer than the de-duplication window, and a full stream refuses new messages (Discard=New)
// rather than dropping stored ones. On a cluster (three or more servers known) it is
// replicated three times. The consumer of a machine's messages hands out one message at a
// time (one unacknowledged at most), so a message the engine delivers again never overtakes a
// later one: each sender's messages reach the spools in the order they were published.
//
// An Engine is used by the bridge's threads at once: the C client's connection and JetStream
// context are thread-safe, and each subscription belongs to the one thread that fetches on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/remote_settings.h"

namespace vyn::bridge {

// How long the engine may hold a delivered message unacknowledged before handing it out again.
inline constexpr std::int64_t ACK_WAIT_MS = 5000;

struct Fetched {
  std::string subject;
  std::string data;
  std::shared_ptr<void> handle;  // the client's message, for the acknowledgement
};

class Engine {
 public:
  // Connects (each URL in turn; secrets read from their files now) and finds or makes the
  // stream. Reconnects by itself afterwards.
  static Result<std::unique_ptr<Engine>> connect(const RemoteSettings& settings);
  ~Engine();

  bool connected() const;
  // "VYN (file, replicas 1, found)" or "... made".
  const std::string& stream_description() const { return stream_; }

  // Publishes under `msg_id`; true when the engine had it already (a duplicate). The error
  // when the engine did not acknowledge it.
  Result<bool> publish(const std::string& subject, const std::string& data,
                       const std::string& msg_id);

  // A pull subscription on the durable consumer `durable` of `filter`. `one_at_a_time`: at
  // most one message unacknowledged.
  class Pull;
  Result<std::unique_ptr<Pull>> pull(const std::string& durable, const std::string& filter,
                                     bool one_at_a_time);

  // The presence bucket: puts `keys` (refreshing their time to live) and lists every key in it.
  Result<void> put_presence(const std::vector<std::string>& keys);
  Result<std::vector<std::string>> presence_keys();

 private:
  struct Handles;
  explicit Engine(std::unique_ptr<Handles> handles);
  Result<void> find_or_make_stream();
  Result<void> find_or_make_bucket();
  std::unique_ptr<Handles> handles_;
  std::string stream_;
  int replicas_ = 1;
};

class Engine::Pull {
 public:
  ~Pull();
  // Up to `batch` messages, waiting up to `wait_ms` for the first; none at the wait's end.
  Result<std::vector<Fetched>> fetch(int batch, std::int64_t wait_ms);
  // Acknowledges `message` and waits for the engine to confirm it.
  Result<void> ack(const Fetched& message);
  // Messages for this consumer the engine still holds (waiting and unacknowledged).
  std::int64_t waiting();

 private:
  friend class Engine;
  explicit Pull(void* subscription) : subscription_(subscription) {}
  void* subscription_;
};

}  // namespace vyn::bridge
