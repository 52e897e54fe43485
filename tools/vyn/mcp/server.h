// `vyn mcp`: a Model Context Protocol server over standard input and output.
//
// One JSON-RPC 2.0 message a line each way, nothing else on standard output. The server
// answers `initialize` (protocol revisions 2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05),
// `ping` and `tools/list`, and runs each `tools/call` on a thread of its own, so that a long
// `wait` or `ring` never keeps it from reading: responses may leave in any order, each with
// its request's id, and `notifications/cancelled` ends a running call without a response.
// The tools are in tools.h. End of input cancels what still runs and ends the server.
//
// A receive's messages stand on lease once its response is written: they count as shown
// when the client sends its next line (any request or notification but a cancellation) or
// when the lease grace passes with the client still connected; a client that cancels the
// receive or closes the input first leaves them pending, and so does a server that ends
// before.
//
// An McpServer is fed lines by one thread; its calls' threads write responses through the
// same writer, which serialises them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/invocation.h"

namespace vyn::cli::mcp {

struct ServerOptions {
  // The agent the server is (--id); else the invocation's agent, else the one the host's
  // session-start hook recorded for the host process.
  std::optional<std::string> id;
  // The host process whose hook-written record names the agent (default: host_process()).
  std::optional<std::uint32_t> host_pid;
  std::string version;
  // How often a `wait` that carries a progress token reports progress.
  std::chrono::milliseconds progress_every{15000};
  // How long a receive's response stands on lease while the client sends nothing.
  std::chrono::milliseconds lease_grace{10000};
};

// Writes one message as a line and flushes it; false when that failed.
using LineWriter = std::function<bool(const std::string& line)>;

class Server {
 public:
  Server(Invocation invocation, ServerOptions options, LineWriter write);
  ~Server();  // finish()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handles one line of input (without its line end).
  void handle_line(std::string_view line);
  // Answers a line that was too long to read (the error, id null); it counts as the client's
  // next line all the same.
  void refuse_long_line();

  // Cancels the calls still running, waits for them, and takes the agent offline. Later
  // calls do nothing.
  void finish();
  // Takes the agent offline (`ready` and the registry row go) without waiting for the calls,
  // for a server about to end at once.
  void go_offline();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Serves standard input and output until end of input; returns the exit status.
int serve_stdio(const Invocation& invocation, const ServerOptions& options);

}  // namespace vyn::cli::mcp
