// The tools `vyn mcp` offers, one entry each, over the library's operations: send, receive,
// peek, wait, ring, history, list and whoami. Each entry declares its arguments once; the input
// schema `tools/list` shows (flat, every property typed, no other keys allowed) and the checking of
// a call's arguments are both made from that declaration. A failure is a result with isError
// and the text the `vyn` tool prints for it, so that the agent can act on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vyn/host_session.h"
#include "vyn/invocation.h"
#include "vyn/listen.h"

namespace vyn::cli::mcp {

// Which agent the server is, and its presence: the id is looked for again at each call until
// one is found (the host's session-start hook may record it after the server started), and
// the first time it is found the server becomes that agent's listener (record mode "mcp").
// At every later call it puts back its `ready` and registry row should something have taken
// them away (`vyn stop` of the agent takes it offline and leaves the server running). Any
// thread.
class Agent {
 public:
  // `id`: the id the server was given (--id); then the invocation's (VYN), then the agent
  // whose hook-written record names `host_pid` (resolve_agent, vyn/host_session.h).
  Agent(Invocation invocation, std::optional<std::string> id,
        std::optional<std::uint32_t> host_pid);
  ~Agent();

  // The client's name from its `initialize` (clientInfo.name). A server whose client is a
  // known host, and whose host runs none of vyn's hooks (so no clue names an agent at a tool
  // call), claims an id by the rule a session-start hook follows (claim_server_agent).
  void met_client(std::string_view client_name);

  // The agent's id; nothing while none is known.
  std::optional<std::string> id();
  // The invocation the operations run in, with the agent's id once known.
  Invocation invocation();
  // Ends listening: `ready` and the registry row go. Later calls do nothing.
  void go_offline();

  // A receive answers before it marks what it took (so that nothing is marked that the
  // client never got): it holds this from before its answer leaves until its lease ends and
  // the marks are made, and peek and wait take it before they count, so that a count made
  // after the client has its messages never includes them.
  std::mutex& taking() { return taking_; }

 private:
  std::mutex mutex_;
  std::mutex taking_;
  Invocation invocation_;
  AgentClues clues_;
  std::optional<Listener> listener_;
  bool listen_tried_ = false;
  std::string host_;  // host_of_client of the client, once it has said its name
  bool claim_tried_ = false;
};

struct ToolResult {
  std::string text;
  nlohmann::json structured = nlohmann::json::object();  // null: the result has none
  bool is_error = false;
};

// The result as a `tools/call` response carries it: {content: [{type: "text", text}],
// structuredContent, isError?}.
nlohmann::json tool_result_json(const ToolResult& result);

// What a running call is given.
struct Call {
  Agent& agent;
  const nlohmann::json& arguments;  // checked against the tool's declaration
  // Requested when the client cancels the call or the input ends: a waiting call returns.
  std::stop_token stop;
  std::chrono::milliseconds progress_every;
  // Reports progress when the client asked for it (a progress token); else does nothing.
  std::function<void(std::int64_t progress, const std::string& message)> progress;
  // Writes the call's response; false when it could not be written, when the client
  // cancelled the call (nothing is written then) or when it was already answered.
  std::function<bool(const ToolResult&)> respond;
  // respond() for a result that shows messages, which then stand on lease: true once the
  // client has it, as it shows by sending any later message (but a cancellation) or by
  // staying connected for the server's lease grace; false when the response
  // could not be written, or the client cancelled the call or closed the input first.
  std::function<bool(const ToolResult&)> respond_on_lease;
};

enum class ArgumentType { String, Integer };

struct Argument {
  const char* name;
  ArgumentType type;
  const char* description;
  bool required = false;
  std::int64_t min = 0;  // integers
  std::int64_t max = 0;
};

struct Tool {
  const char* name;
  const char* description;
  std::vector<Argument> arguments;
  void (*run)(Call& call);
  // The tool changes nothing (annotations: readOnlyHint); none of vyn's tools destroys
  // anything or reaches beyond this machine.
  bool read_only = false;
  // The JSON schema of its structuredContent when that has a fixed shape (outputSchema); null
  // for none. An error result carries {error} instead, as isError results may.
  nlohmann::json output_schema = nullptr;
};

const std::vector<Tool>& tool_table();
const Tool* find_tool(std::string_view name);

// The `tools/list` result.
nlohmann::json tool_list();

// What is wrong with `arguments` for `tool` ("missing argument \"to\"", "argument \"max\"
// must be a whole number from 1 to 100"); nothing when they are right.
std::optional<std::string> argument_problem(const Tool& tool, const nlohmann::json& arguments);

// The `instructions` of the initialize result, under 2 KB: which agent this is and how to
// use the tools.
std::string instructions(Agent& agent);

}  // namespace vyn::cli::mcp
