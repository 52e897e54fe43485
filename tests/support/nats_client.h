// A test's own client of a NATS server (the C client on one open connection): JetStream
// publishes with a message id and their acknowledgement, a stream, a durable pull consumer,
// plain subscriptions; and what the server refused, from the errors it sends the connection
// on its own (a permissions violation is one). For tests that speak to the engine directly:
// to prepare it, or to prove what it allows. Belongs to one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vyn::test {

struct NatsLogin {
  std::string user;
  std::string password;
  std::string inbox_prefix{};  // the replies' subjects; "" for the client's own (_INBOX)
};

// What a JetStream publish came to.
struct NatsPublished {
  bool stored = false;     // the stream acknowledged it
  bool duplicate = false;  // ... as a message id it already had
  std::string error;       // why not, when not stored
};

class NatsClient {
 public:
  // Connects to any of `urls` (a client's list of servers), within 5 s; nullptr with the
  // reason in `failure` otherwise. It does not reconnect once the connection is lost.
  static std::unique_ptr<NatsClient> connect(const std::vector<std::string>& urls,
                                             const std::optional<NatsLogin>& login = {},
                                             std::string* failure = nullptr);
  ~NatsClient();
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  // Creates a stream on `subjects` (file storage, limits retention, `replicas`); "" when
  // done, the server's reason otherwise.
  std::string add_stream(const std::string& name, const std::vector<std::string>& subjects,
                         int replicas = 1);
  NatsPublished publish(const std::string& subject, const std::string& data,
                        const std::string& msg_id,
                        std::chrono::milliseconds wait = std::chrono::seconds(2));
  // Fetches up to `count` messages of the durable pull consumer `durable` on `stream`
  // (made when missing, taking `filter`), acknowledging each; their data, or the error.
  struct Pulled {
    std::vector<std::string> data;
    std::string error;
  };
  Pulled pull(const std::string& stream, const std::string& durable, const std::string& filter,
              int count, std::chrono::milliseconds wait = std::chrono::seconds(2));
  // Subscribes to `subject` and waits until the server has seen it (a round trip); ""
  // when it took it, the error it sent otherwise (which stays the connection's last).
  std::string subscribe(const std::string& subject);
  // A plain request; the reply's data or the error.
  std::string request(const std::string& subject, const std::string& data, std::string* error,
                      std::chrono::milliseconds wait = std::chrono::seconds(2));
  // The last error the server sent the connection by itself, "" when none; clears it.
  std::string take_async_error();

  struct State;  // the connection, and the errors its own thread reports

 private:
  NatsClient() = default;
  std::unique_ptr<State> state_;
};

}  // namespace vyn::test
