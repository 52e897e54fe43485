// Test fixtures for the engine that carries messages between machines: real `nats-server`
// processes with JetStream, on free loopback ports, each with a storage directory of its own
// that is removed with it.
//
// NatsServer is one server, started from a configuration file the fixture writes (its ports,
// its storage, its log file and whatever a test adds: users and their permissions). It is
// ready once its monitoring endpoint's /healthz says so. NatsCluster is three of them routed
// to each other on loopback; a member can be stopped, killed (SIGKILL) and restarted on its
// own ports and storage, and the cluster says which member leads a stream. Every process is
// one the fixture started, signalled by its own id and stopped by the destructor (SIGTERM,
// then SIGKILL after a grace). Belongs to one thread. Needs only the platform layer, so the
// benchmarks use it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"

namespace vyn::test {

struct NatsServerSetup {
  std::string name = "n0";  // the server's name, as the cluster and /jsz report it
  // The address it listens on: loopback, or one a test made in a network namespace of its
  // own. Its ports are picked free on loopback (a fresh namespace has them all free).
  std::string host = "127.0.0.1";
  // What the server is started through ({"ip", "netns", "exec", NAME}), which must end by
  // executing it in its own place, so the process is the server; then readiness is read from
  // its log, its monitoring port being out of reach.
  std::vector<std::string> launcher{};
  // Configuration text added to what the fixture writes: `authorization { ... }`, limits.
  std::string extra_config{};
  // Cluster members: this member's route port, and every member's (its own is skipped).
  std::optional<std::uint16_t> cluster_port{};
  std::vector<std::uint16_t> route_ports{};
};

class NatsServer {
 public:
  // How long start() and restart() wait for /healthz to say "ok".
  static constexpr std::chrono::seconds READY_LIMIT{30};

  // Writes the configuration and starts the server; nullptr (with the reason in `failure`)
  // when it cannot be started or does not come up within READY_LIMIT. With `wait_ready`
  // false it returns once the process runs (a cluster member is healthy only once the others
  // are up).
  static std::unique_ptr<NatsServer> start(NatsServerSetup setup, std::string* failure = nullptr,
                                           bool wait_ready = true);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  const std::string& name() const { return setup_.name; }
  std::uint16_t port() const { return port_; }
  std::uint16_t monitor_port() const { return monitor_port_; }
  // "nats://<host>:<port>".
  std::string url() const;
  const std::filesystem::path& storage() const { return dir_; }
  std::uint32_t pid() const;
  // True while its process runs.
  bool running() const;

  // Waits up to `limit` for /healthz to answer "ok"; false when it did not, or the process
  // ended.
  bool wait_ready(std::chrono::milliseconds limit = READY_LIMIT);
  // SIGTERM, then SIGKILL when it has not ended within `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // SIGKILL at once.
  void kill();
  // Starts it again on the same ports, configuration and storage; waits as start() does.
  bool restart(bool wait_ready = true);

  // GET http://127.0.0.1:<monitor port><path> as JSON; nothing when the server does not
  // answer with a JSON body within `limit`. The body is read whatever the status.
  std::optional<nlohmann::json> monitor(std::string_view path,
                                        std::chrono::milliseconds limit = std::chrono::seconds(2));
  // What the server logged so far, for a failing test to show.
  std::string log() const;
  // The stream's leader as this server knows it ("" when it knows none), from /jsz.
  std::optional<std::string> stream_leader(std::string_view stream);

 private:
  NatsServer(NatsServerSetup setup, std::uint16_t port, std::uint16_t monitor_port);
  bool launch(std::string* failure);
  std::string config_text() const;

  NatsServerSetup setup_;
  std::uint16_t port_;
  std::uint16_t monitor_port_;
  std::filesystem::path dir_;  // storage, configuration and log; removed after the process
  std::optional<platform::Child> child_;
};

// Three (or `size`) servers routed to each other on loopback, each with JetStream and the
// same extra configuration. Members are numbered from 0 and named "n0", "n1", ...
class NatsCluster {
 public:
  // Starts every member and waits until each is healthy; nullptr with the reason otherwise.
  static std::unique_ptr<NatsCluster> start(int size = 3, std::string extra_config = {},
                                            std::string* failure = nullptr);

  int size() const { return static_cast<int>(members_.size()); }
  NatsServer& member(int index) { return *members_.at(static_cast<std::size_t>(index)); }
  // Every member's URL, for a client's list of servers.
  std::vector<std::string> urls() const;
  // The index of the member that leads `stream`, asked of the running members until one
  // names it; nothing when none does within `limit` (no quorum, or no such stream).
  std::optional<int> stream_leader(std::string_view stream,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  NatsCluster() = default;
  std::vector<std::unique_ptr<NatsServer>> members_;
};

}  // namespace vyn::test
