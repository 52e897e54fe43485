/*
 * Runs real nats-server processes for tests, alone or as a cluster. NatsServer::start() picks free
 * ports, makes a fresh temporary directory, writes a configuration and launches the process, then
 * polls until it reports ready. Stopping or killing a server leaves its files and ports as they
 * were, so restart() brings back the same server with its stored streams; only the destructor
 * removes the directory. NatsCluster starts its members without waiting and then waits for all of
 * them, since they depend on one another to become healthy.
 */
#include "support/nats_server.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/socket.h"

namespace vyn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int START_ATTEMPTS = 3;  // a free port taken by another test in between: new ports

fs::path fresh_server_dir() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("vyn-nats-" + platform::random_hex(8));
    std::error_code ec;
    // True only when this call made the directory, so two tests can't end up sharing one. A name
    // already taken and a real error both lead to another random name, until 100 tries are used
    // up.
    if (fs::create_directory(candidate, ec)) return candidate;
  }
  throw std::runtime_error("cannot create a directory for nats-server");
}

void write_server_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A loopback port on which, for the moment, nothing listens.
std::uint16_t free_loopback_port() {
  // The listener is closed on return, which frees the port but does not reserve it. Another
  // process can take it before nats-server binds it, hence the retries in NatsServer::start().
  auto socket = platform::TcpListener::listen_loopback();
  if (!socket) throw std::runtime_error("cannot listen on 127.0.0.1");
  return socket->port();
}

std::string nats_server_program() {
  // Debian installs it in /usr/sbin, which a user's search path may not hold.
  for (const char* candidate : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "nats-server";
}

// JSON escaping keeps a path with quotes or backslashes one string in the configuration: a\b is
// written as "a\\b".
std::string quoted(const fs::path& path) { return nlohmann::json(path.string()).dump(); }

std::string nats_url(const std::string& host, std::uint16_t port) {
  return "nats://" + host + ":" + std::to_string(port);
}

// One HTTP/1.0 GET on loopback; the body of the answer, which the server ends by closing.
std::optional<std::string> http_get(std::uint16_t port, std::string_view path,
                                    std::chrono::milliseconds limit) {
  // Connecting, writing and reading each get the full `limit`, so a call can last about three
  // times as long. The status line is not examined: an error answer's body is returned like any
  // other, and the caller judges its content.
  auto address = platform::parse_socket_address("127.0.0.1:" + std::to_string(port));
  if (!address) return std::nullopt;
  auto stream = platform::TcpStream::connect(*address, limit);
  if (!stream) return std::nullopt;
  std::string request = "GET " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (!stream->write_all(request, limit)) return std::nullopt;
  std::string answer;
  std::array<char, 16384> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0, so the wait is raised to at least 1 ms.
    auto got = stream->read_some(buffer, std::max(left, 1ms));
    if (!got) return std::nullopt;
    if (*got == 0) {
      // The server has closed, so the answer is complete. The body starts after the blank line,
      // four characters past the match; without one the headers were cut short.
      auto body = answer.find("\r\n\r\n");
      if (body == std::string::npos) return std::nullopt;
      return answer.substr(body + 4);
    }
    answer.append(buffer.data(), *got);
  }
  // Time ran out before the server closed; the partial answer is dropped.
  return std::nullopt;
}

}  // namespace

NatsServer::NatsServer(NatsServerSetup setup, std::uint16_t port, std::uint16_t monitor_port)
    : setup_(std::move(setup)),
      port_(port),
      monitor_port_(monitor_port),
      dir_(fresh_server_dir()) {}

std::unique_ptr<NatsServer> NatsServer::start(NatsServerSetup setup, std::string* failure,
                                              bool wait_ready) {
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    // `setup` is copied, not moved, because a later attempt needs it again.
    std::unique_ptr<NatsServer> server(
        new NatsServer(setup, free_loopback_port(), free_loopback_port()));
    // A failed attempt destroys its server, directory included, before new ports are tried.
    // `failure` may still hold that attempt's reason after a later one succeeds, so go by the
    // returned pointer.
    if (!server->launch(failure)) continue;
    if (!wait_ready || server->wait_ready()) return server;
    if (failure) *failure = "nats-server " + server->name() + " did not become healthy";
    if (server->running()) return nullptr;  // up but unhealthy: another port will not help
  }
  return nullptr;
}

NatsServer::~NatsServer() {
  // The process has to be gone before its directory is removed, or it could still be writing
  // there. Removal errors are ignored because a destructor must not throw.
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string NatsServer::url() const { return nats_url(setup_.host, port_); }

// 0 means no child is held. With a launcher this is the process started from the launcher's first
// word.
std::uint32_t NatsServer::pid() const { return child_ ? child_->pid() : 0; }

bool NatsServer::running() const { return child_ && platform::pid_running(child_->pid()); }

std::string NatsServer::config_text() const {
  std::string text = "server_name: " + setup_.name + "\n";
  text += "listen: \"" + setup_.host + ":" + std::to_string(port_) + "\"\n";
  text += "http: \"" + setup_.host + ":" + std::to_string(monitor_port_) + "\"\n";
  text += "log_file: " + quoted(storage() / "server.log") + "\n";
  text += "jetstream { store_dir: " + quoted(storage() / "jetstream") + " }\n";
  // Only a cluster member gets this block. The cluster name is the same for every member, which
  // lets them join each other.
  if (setup_.cluster_port) {
    text += "cluster {\n  name: vyn-test\n  listen: \"" + setup_.host + ":" +
            std::to_string(*setup_.cluster_port) + "\"\n  routes: [\n";
    for (auto route : setup_.route_ports) {
      // Leaves out the member's own port: with routes 6001, 6002 and 6003, the member on 6002
      // lists 6001 and 6003.
      if (route != *setup_.cluster_port) text += "    " + nats_url(setup_.host, route) + "\n";
    }
    text += "  ]\n}\n";
  }
  return text + setup_.extra_config + "\n";
}

bool NatsServer::launch(std::string* failure) {
  const auto config = storage() / "server.conf";
  write_server_file(config, config_text());
  // The launcher's words go in front of the server's command line. A launcher of {"ip", "netns",
  // "exec", "a"} makes `ip` the program and passes the rest, then nats-server, -c and the file, as
  // arguments; with no launcher nats-server itself is the first word.
  std::vector<std::string> words = setup_.launcher;
  words.push_back(nats_server_program());
  words.push_back("-c");
  words.push_back(config.string());
  auto program = words.front();
  words.erase(words.begin());
  auto child = platform::Child::start(platform::Command::program(program, words));
  if (!child) {
    if (failure) *failure = "cannot start nats-server: " + child.error().message();
    return false;
  }
  child_.reset();
  child_.emplace(std::move(*child));
  // A configuration it refuses, or a port taken meanwhile, ends it at once.
  std::this_thread::sleep_for(100ms);
  // Catches only an early exit; a later one is noticed by wait_ready(). child_ stays set to the
  // ended process until stop() or kill() clears it.
  if (!running()) {
    if (failure) *failure = "nats-server " + name() + " exited at start; see its log";
    return false;
  }
  return true;
}

bool NatsServer::wait_ready(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A dead process will not become ready, so this returns at once and lets start() try other
    // ports.
    if (!running()) return false;
    if (!setup_.launcher.empty()) {
      // Started elsewhere (another network namespace): its monitoring port is out of reach.
      if (log().find("Server is ready") != std::string::npos) return true;
    } else if (auto health = monitor("/healthz", 1s);
               health && health->value("status", "") == "ok") {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void NatsServer::stop(std::chrono::milliseconds grace) {
  // Does nothing without a child, so the destructor and restart() can call it after an earlier
  // stop() or kill().
  if (!child_) return;
  platform::end_processes({child_->pid()}, grace);
  child_->release();
  child_.reset();
}

// Unlike stop() this gives no grace period. The files stay, so a restart() afterwards has to work
// from whatever the server had written.
void NatsServer::kill() {
  if (!child_) return;
  platform::terminate_pid(child_->pid());
  child_->release();
  child_.reset();
}

bool NatsServer::restart(bool wait_ready) {
  stop();
  // Writes the configuration again from the same ports and setup, so url() stays valid for
  // clients. The reason for a failure is dropped.
  if (!launch(nullptr)) return false;
  return !wait_ready || this->wait_ready();
}

std::optional<nlohmann::json> NatsServer::monitor(std::string_view path,
                                                  std::chrono::milliseconds limit) {
  auto body = http_get(monitor_port_, path, limit);
  if (!body) return std::nullopt;
  // The `false` turns parse exceptions off; bad JSON comes back discarded and ends as nullopt,
  // just like a server that did not answer.
  auto json = nlohmann::json::parse(*body, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

std::string NatsServer::log() const {
  // Reads with a bound of 16 << 20 = 16,777,216 bytes. A log that can't be read, such as one not
  // yet created, counts as empty, so wait_ready() simply polls again.
  auto text = platform::read_regular_file(storage() / "server.log", 16 << 20);
  return text ? *text : "";
}

// Has three outcomes: nullopt when monitoring gave no usable answer, "" when the stream is not
// listed or shows no leader, and otherwise the leader's server name.
std::optional<std::string> NatsServer::stream_leader(std::string_view stream) {
  auto jsz = monitor("/jsz?accounts=true&streams=true");
  if (!jsz) return std::nullopt;
  for (const auto& account : jsz->value("account_details", nlohmann::json::array())) {
    for (const auto& detail : account.value("stream_detail", nlohmann::json::array())) {
      if (detail.value("name", "") != stream) continue;
      return detail.value("cluster", nlohmann::json::object()).value("leader", "");
    }
  }
  return std::string();
}

std::unique_ptr<NatsCluster> NatsCluster::start(int size, std::string extra_config,
                                                std::string* failure) {
  std::vector<std::uint16_t> routes;
  // All route ports are chosen before the first start, because each member's configuration names
  // those of the others.
  for (int i = 0; i < size; ++i) routes.push_back(free_loopback_port());
  std::unique_ptr<NatsCluster> cluster(new NatsCluster());
  for (int i = 0; i < size; ++i) {
    std::string name = "n";  // appended, not `"n" + ...`: GCC 12 warns wrongly (-Wrestrict) there
    name += std::to_string(i);
    NatsServerSetup setup{.name = std::move(name),
                          .extra_config = extra_config,
                          .cluster_port = routes[static_cast<std::size_t>(i)],
                          .route_ports = routes};
    // Does not wait here: a member may need its peers for a JetStream quorum before it is healthy,
    // and they have not been started yet.
    auto member = NatsServer::start(std::move(setup), failure, false);
    if (!member) return nullptr;
    cluster->members_.push_back(std::move(member));
  }
  for (auto& member : cluster->members_) {
    if (!member->wait_ready()) {
      if (failure) *failure = "cluster member " + member->name() + " did not become healthy";
      // Dropping `cluster` destroys the members already started, which stops their processes and
      // removes their directories.
      return nullptr;
    }
  }
  return cluster;
}

std::vector<std::string> NatsCluster::urls() const {
  std::vector<std::string> urls;
  for (const auto& member : members_) urls.push_back(member->url());
  return urls;
}

std::optional<int> NatsCluster::stream_leader(std::string_view stream,
                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& member : members_) {
      if (!member->running()) continue;
      auto leader = member->stream_leader(stream);
      // No answer, or no leader known yet, moves on to the next member; during an election every
      // one may say so, and the outer loop asks again until the limit.
      if (!leader || leader->empty()) continue;
      for (int i = 0; i < size(); ++i) {
        // Turns the reported name into an index, so "n2" gives 2.
        if (this->member(i).name() == *leader) return i;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

}  // namespace vyn::test
