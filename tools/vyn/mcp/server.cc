#include "mcp/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/message.h"
#include "mcp/tools.h"
#include "vyn/console.h"
#include "vyn/host_session.h"

namespace vyn::cli::mcp {
namespace {

using nlohmann::json;

// Newest first: initialize falls back to the front entry when the client asks for a revision that
// is not listed, so a new revision goes at the front.
constexpr std::array<std::string_view, 4> PROTOCOL_VERSIONS{"2025-11-25", "2025-06-18",
                                                            "2025-03-26", "2024-11-05"};

// JSON-RPC's error codes.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
constexpr int NOT_INITIALIZED = -32002;

// Compact output keeps a message on one line, because line breaks inside strings are escaped.
// Invalid UTF-8 becomes U+FFFD; the library's default handler would throw instead.
std::string dump(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The longest line the server reads. A send's body is at most MAX_BODY_BYTES (1 MiB) of
// UTF-8, and JSON writes a printable character in at most three times its bytes (a two-byte
// character as \uXXXX), so every such call fits with room to spare; only a body made mostly
// of control characters, six bytes each escaped, could not. A longer line is answered with
// an error and read past, never held.
constexpr std::size_t MAX_LINE_BYTES = 4 * MAX_BODY_BYTES;

// How long a signalled server may take to go offline before it ends anyway: a call stuck in
// a read or behind a lock must not keep it.
constexpr std::chrono::milliseconds OFFLINE_LIMIT{700};

bool is_request_id(const json& id) { return id.is_string() || id.is_number_integer(); }

bool is_known_method(std::string_view method) {
  return method == "initialize" || method == "ping" || method == "tools/list" ||
         method == "tools/call";
}

}  // namespace

// A call running on its own thread.
struct Running {
  nlohmann::json id;
  std::atomic<bool> done{false};
  // The client cancelled it: it sends no response. (At the end of input a call is stopped
  // too, and still answers when it has something to say.)
  std::atomic<bool> cancelled{false};
  // Declared last so that it is destroyed first: its destructor requests a stop and joins, and the
  // thread still uses id, done and cancelled until then.
  std::jthread thread;
};

// What a receive's response showed while the client may not have read it yet. The next line
// the client sends decides it: the cancellation of that call gives the messages back, any
// other line keeps them as shown, but the cancellation of another call: clients send those
// on their own timers (the SDK's even for a call already answered), so it tells nothing.
struct Lease {
  nlohmann::json request_id;
  std::optional<bool> kept;
};

struct Server::State {
  State(Invocation invocation, ServerOptions options, LineWriter write)
      : agent(std::move(invocation), options.id,
              options.id         ? std::nullopt
              : options.host_pid ? options.host_pid
                                 : host_process()),
        options(std::move(options)),
        write(std::move(write)) {
    agent.id();  // an agent known from the start listens from the start
  }

  Agent agent;
  ServerOptions options;
  LineWriter write;
  std::mutex write_mutex;
  bool initialized = false;
  std::once_flag finishing;
  std::mutex running_mutex;
  std::list<Running> running;
  std::mutex lease_mutex;
  std::condition_variable_any lease_decided;
  std::list<Lease*> leases;  // open, not yet decided

  bool send(const json& message) {
    std::lock_guard lock(write_mutex);
    return write(dump(message));
  }
  bool respond(const json& id, json result) {
    return send(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }
  void fail(const json& id, int code, std::string message) {
    send(json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", json{{"code", code}, {"message", std::move(message)}}}});
  }

  void handle(const json& message);
  void handle_notification(const std::string& method, const json& params);
  void handle_request(const json& id, const std::string& method, const json& params);
  json initialize(const json& params);
  void call_tool(const json& id, const json& params);
  void start_call(const json& id, const Tool& tool, json arguments, json progress_token);
  void reap();
  void cancel(const json& request_id);
  void finish();
  void decide_leases(const json& message);
  bool respond_on_lease(Running& slot, const std::function<bool()>& respond_once,
                        std::stop_token stop);
};

void Server::State::decide_leases(const json& message) {
  std::optional<json> cancelled;
  if (message.is_object() && message.value("method", json()) == "notifications/cancelled") {
    auto params = message.find("params");
    if (params != message.end() && params->is_object() && params->contains("requestId")) {
      cancelled = (*params)["requestId"];
    }
  }
  // The call first: a receive opens its lease before it looks whether it was cancelled, so
  // it either sees the cancellation and answers nothing, or has its lease open below.
  if (cancelled) cancel(*cancelled);
  std::lock_guard lock(lease_mutex);
  auto decided = std::remove_if(leases.begin(), leases.end(), [&](Lease* lease) {
    if (!cancelled) {
      lease->kept = true;
    } else if (*cancelled == lease->request_id) {
      lease->kept = false;
    }
    return lease->kept.has_value();
  });
  if (decided == leases.end()) return;
  leases.erase(decided, leases.end());
  lease_decided.notify_all();
}

bool Server::State::respond_on_lease(Running& slot, const std::function<bool()>& respond_once,
                                     std::stop_token stop) {
  Lease lease{slot.id, std::nullopt};
  {
    // Open before the response leaves: a line read from then on decides it.
    std::lock_guard lock(lease_mutex);
    leases.push_back(&lease);
  }
  const bool written = respond_once();
  std::unique_lock lock(lease_mutex);
  if (written) {
    lease_decided.wait_for(lock, stop, options.lease_grace, [&] { return lease.kept.has_value(); });
  }
  std::erase(leases, &lease);
  if (!written) return false;
  // Undecided: the grace has passed with the client still connected, or the input ended
  // (or the call was cancelled), which gives the messages back.
  return lease.kept.value_or(!stop.stop_requested());
}

// Checks run from the envelope inwards, and an error carries the request's id whenever that id is
// usable, else null. A missing id makes a notification, while an id of null is present but invalid
// and gets an error.
void Server::State::handle(const json& message) {
  if (message.is_array()) {
    return fail(nullptr, INVALID_REQUEST, "batches are not supported: send one message a line");
  }
  if (!message.is_object()) return fail(nullptr, INVALID_REQUEST, "a message must be an object");
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end()) {
    // A response to a request of ours: the server sends none, so there is nothing to match.
    if (id != message.end() && (message.contains("result") || message.contains("error"))) return;
    return fail(id != message.end() && is_request_id(*id) ? *id : json(nullptr), INVALID_REQUEST,
                "a request needs a method");
  }
  const json reply_id = id != message.end() && is_request_id(*id) ? *id : json(nullptr);
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0" || !method->is_string()) {
    return fail(reply_id, INVALID_REQUEST, "not a JSON-RPC 2.0 request");
  }
  json params = message.value("params", json::object());
  if (!params.is_object() && !params.is_array()) {
    return fail(reply_id, INVALID_REQUEST, "params must be an object");
  }
  if (id == message.end()) return handle_notification(*method, params);
  if (!is_request_id(*id)) {
    return fail(nullptr, INVALID_REQUEST, "a request id must be a string or an integer");
  }
  handle_request(*id, *method, params);
}

void Server::State::handle_notification(const std::string& method, const json& params) {
  if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
    cancel(params["requestId"]);
  }
}

void Server::State::handle_request(const json& id, const std::string& method, const json& params) {
  if (!is_known_method(method)) return fail(id, METHOD_NOT_FOUND, "method not found: " + method);
  if (method == "ping") return (void)respond(id, json::object());
  if (method == "initialize") return (void)respond(id, initialize(params));
  if (!initialized) {
    return fail(id, NOT_INITIALIZED, "the server is not initialized: send initialize first");
  }
  if (!params.is_object()) return fail(id, INVALID_PARAMS, "params must be an object");
  if (method == "tools/list") return (void)respond(id, tool_list());
  call_tool(id, params);
}

json Server::State::initialize(const json& params) {
  std::string version(PROTOCOL_VERSIONS.front());
  if (params.is_object()) {
    auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string() &&
        std::find(PROTOCOL_VERSIONS.begin(), PROTOCOL_VERSIONS.end(),
                  asked->get_ref<const std::string&>()) != PROTOCOL_VERSIONS.end()) {
      version = *asked;
    }
  }
  initialized = true;
  json answer{{"protocolVersion", version},
              {"capabilities", json{{"tools", json{{"listChanged", false}}}}},
              {"serverInfo", json{{"name", "vyn"}, {"version", options.version}}},
              {"instructions", instructions(agent)}};
  // Named after the instructions: the host's session-start hook, which runs after this, has
  // its chance to give the session its id before a tool call would claim one.
  if (params.is_object()) {
    auto client = params.find("clientInfo");
    if (client != params.end() && client->is_object()) {
      auto name = client->find("name");
      if (name != client->end() && name->is_string()) agent.met_client(name->get<std::string>());
    }
  }
  return answer;
}

void Server::State::call_tool(const json& id, const json& params) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return fail(id, INVALID_PARAMS, "tools/call needs the tool's name");
  }
  const Tool* tool = find_tool(name->get_ref<const std::string&>());
  if (!tool) return fail(id, INVALID_PARAMS, "unknown tool: " + name->get<std::string>());
  json arguments = params.value("arguments", json::object());
  if (arguments.is_null()) arguments = json::object();
  if (auto problem = argument_problem(*tool, arguments)) {
    ToolResult refused{*problem, nullptr, true};
    return (void)respond(id, tool_result_json(refused));
  }
  json token;
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    token = meta->value("progressToken", json());
  }
  start_call(id, *tool, std::move(arguments), std::move(token));
}

void Server::State::start_call(const json& id, const Tool& tool, json arguments,
                               json progress_token) {
  reap();
  std::lock_guard lock(running_mutex);
  Running& slot = running.emplace_back();
  slot.id = id;
  slot.thread = std::jthread([this, &slot, &tool, arguments = std::move(arguments),
                              token = std::move(progress_token)](std::stop_token stop) {
    std::atomic<bool> answered{false};
    Call call{
        agent,
        arguments,
        stop,
        options.progress_every,
        [&](std::int64_t progress, const std::string& text) {
          if (!is_request_id(token) || stop.stop_requested()) return;
          send(json{{"jsonrpc", "2.0"},
                    {"method", "notifications/progress"},
                    {"params",
                     json{{"progressToken", token}, {"progress", progress}, {"message", text}}}});
        },
        [&](const ToolResult& result) {
          if (slot.cancelled || answered.exchange(true)) return false;
          return respond(slot.id, tool_result_json(result));
        },
        [&](const ToolResult& result) {
          return respond_on_lease(
              slot,
              [&] {
                if (slot.cancelled || answered.exchange(true)) return false;
                return respond(slot.id, tool_result_json(result));
              },
              stop);
        }};
    try {
      tool.run(call);
    } catch (const std::exception& error) {
      // The layout's fatal failure (no home can be made) ends this call, not the server.
      call.respond(ToolResult{error.what(), nullptr, true});
    }
    slot.done = true;
  });
}

// Erasing an element joins its thread, which is about to end because setting done is its last
// step. This runs only when a new call starts, so finished calls stay listed until then or until
// finish.
void Server::State::reap() {
  std::lock_guard lock(running_mutex);
  running.remove_if([](const Running& call) { return call.done.load(); });
}

// Ids are compared as JSON values, so the string "7" does not cancel the call with id 7. Nothing
// is joined here, and the reading thread goes on at once.
void Server::State::cancel(const json& request_id) {
  std::lock_guard lock(running_mutex);
  for (auto& call : running) {
    if (call.id == request_id) {
      // Set before the stop is requested: a call that wakes on the stop must already find its
      // response refused.
      call.cancelled = true;
      call.thread.request_stop();
    }
  }
}

Server::Server(Invocation invocation, ServerOptions options, LineWriter write)
    : state_(std::make_unique<State>(std::move(invocation), std::move(options), std::move(write))) {
}

Server::~Server() { finish(); }

void Server::handle_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  json message = json::parse(line, nullptr, false);
  state_->decide_leases(message);  // the client speaks again
  if (message.is_discarded()) return state_->fail(nullptr, PARSE_ERROR, "parse error: not JSON");
  try {
    state_->handle(message);
  } catch (const std::exception& error) {
    // A fault of the server's own (the layout's fatal failure, a JSON type it did not expect)
    // answers the request; the server goes on.
    auto id = message.is_object() ? message.find("id") : message.end();
    state_->fail(id != message.end() && is_request_id(*id) ? *id : json(nullptr), INTERNAL_ERROR,
                 error.what());
  }
}

void Server::refuse_long_line() {
  state_->decide_leases(json());
  state_->fail(nullptr, INVALID_REQUEST,
               "a message may be at most " + std::to_string(MAX_LINE_BYTES) +
                   " bytes long: this line was longer and is dropped");
}

void Server::finish() {
  // The destructor, serve_stdio and the shutdown watcher may all come here. A second caller waits
  // until the first has finished, then does nothing.
  std::call_once(state_->finishing, [this] { state_->finish(); });
}

void Server::go_offline() { state_->agent.go_offline(); }

void Server::State::finish() {
  // All calls are asked to stop before any is joined, so they wind down side by side. The join
  // happens outside running_mutex on a list moved aside; splicing keeps the elements' addresses,
  // which the threads still use.
  std::list<Running> calls;
  {
    std::lock_guard lock(running_mutex);
    for (auto& call : running) call.thread.request_stop();
    calls.splice(calls.end(), running);
  }
  calls.clear();  // joins every thread
  agent.go_offline();
}

namespace {

// Feeds `server` the lines of `in`, holding at most MAX_LINE_BYTES of one: a longer line is
// refused as soon as it passes that and then read past up to its line feed.
void serve_lines(std::istream& in, Server& server) {
  const std::streamsize room = MAX_LINE_BYTES + 1;  // the line and getline's final zero
  // Not zeroed: only the pages a line reaches are ever touched.
  std::unique_ptr<char[]> buffer(new char[room]);
  for (;;) {
    in.getline(buffer.get(), room);
    const std::streamsize read = in.gcount();
    if (in.eof()) {
      if (read > 0) server.handle_line(std::string_view(buffer.get(), read));
      return;
    }
    if (in.fail()) {
      if (in.bad() || read < room - 1) return;
      server.refuse_long_line();
      in.clear();
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      if (!in) return;
      continue;
    }
    server.handle_line(std::string_view(buffer.get(), read - 1));  // read counts the line feed
  }
}

}  // namespace

int serve_stdio(const Invocation& invocation, const ServerOptions& options) {
  use_protocol_streams();
  Server server(invocation, options, [](const std::string& line) {
    std::string framed = line + "\n";
    return std::fwrite(framed.data(), 1, framed.size(), stdout) == framed.size() &&
           std::fflush(stdout) == 0;
  });
  // Asked to end (the host's SIGTERM when it closes the server, Ctrl-C): go offline, then end
  // at once, since the main thread may be blocked reading and a call may be stuck. The calls
  // end with the process; what a receive holds on lease stays pending.
  ShutdownWatch on_request([&server] {
    auto offline = std::make_shared<std::promise<void>>();
    std::thread([&server, offline] {
      server.go_offline();
      offline->set_value();
    }).detach();
    (void)offline->get_future().wait_for(OFFLINE_LIMIT);
    // No flush: every response was flushed as it was written, and one stuck in a write to a
    // host that does not read holds the stream's lock.
    std::_Exit(0);
  });
  serve_lines(std::cin, server);
  server.finish();
  return 0;
}

}  // namespace vyn::cli::mcp
