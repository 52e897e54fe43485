// The library's one way to say "failed": an Error is a code that callers tell apart and the
// message a person reads, as SQLite pairs a result code with its message. Every operation
// and store call that can fail returns Result<T>; callers branch on the code, show the
// message, and never parse it. The fatal LayoutError (layout_error.h) is the only failure
// that is thrown, and std::error_code stays inside the platform layer.
//
// A front end maps each code to what it reports (the tool's exit statuses, the MCP server's
// results) in one table of its own.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vyn {

enum class ErrorCode {
  Usage,        // the call itself is wrong: no sender, ringing oneself, no agent id
  InvalidId,    // not a valid agent id
  NoPerch,      // no perch for the id
  Claimed,      // another process holds this agent's perch: its listener, or a reader that
                // keeps the messages a new listener would show
  Busy,         // another reader holds the agent's messages for now
  Timeout,      // no answer or no end within the time allowed
  Closed,       // the spool was closed because its perch is being removed
  Store,        // SQLite failed; store_code holds its extended result code
  Corrupt,      // a stored value of the wrong type, or a record that cannot be read
  Io,           // a file, socket or process could not be used
  SpawnFailed,  // a program could not be started (not on the search path, say)
  NonzeroExit,  // a program ran and reported failure by its exit status
  Failed,       // anything else: a step that gave up or reported failure
};

struct Error {
  ErrorCode code = ErrorCode::Failed;
  std::string message;
  int store_code = 0;  // SQLite's extended result code, for Store; else 0

  static Error usage(std::string message) { return {ErrorCode::Usage, std::move(message)}; }
  // The message names the id (vyn/errors.h's invalid_agent_id_message escapes it).
  static Error invalid_id(std::string message) {
    return {ErrorCode::InvalidId, std::move(message)};
  }
  // "no perch for <id>".
  static Error no_perch(std::string_view id) {
    return {ErrorCode::NoPerch, "no perch for " + std::string(id)};
  }
  static Error claimed(std::string message) { return {ErrorCode::Claimed, std::move(message)}; }
  static Error busy(std::string message) { return {ErrorCode::Busy, std::move(message)}; }
  static Error timeout(std::string message) { return {ErrorCode::Timeout, std::move(message)}; }
  static Error closed(std::string message) { return {ErrorCode::Closed, std::move(message)}; }
  static Error store(std::string message, int store_code) {
    return {ErrorCode::Store, std::move(message), store_code};
  }
  static Error corrupt(std::string message) { return {ErrorCode::Corrupt, std::move(message)}; }
  static Error io(std::string message) { return {ErrorCode::Io, std::move(message)}; }
  static Error failed(std::string message) { return {ErrorCode::Failed, std::move(message)}; }

  bool is(ErrorCode wanted) const { return code == wanted; }
};

// The same failure, its message put after `prefix` ("cannot read the spool of bob: ").
inline Error in_context(std::string_view prefix, const Error& cause) {
  return {cause.code, std::string(prefix) + cause.message, cause.store_code};
}

template <typename T>
using Result = std::expected<T, Error>;

// Runs `next` on the value of `result` (nothing for a void result) and returns what it returns,
// or passes the error of `result` on unchanged: std::expected::and_then, which the standard
// library of g++ 12 does not have yet.
template <typename T, typename E, typename Next>
auto and_then(std::expected<T, E>&& result, Next&& next) {
  if constexpr (std::is_void_v<T>) {
    using Result = std::remove_cvref_t<std::invoke_result_t<Next>>;
    if (!result) return Result(std::unexpect, std::move(result.error()));
    return std::invoke(std::forward<Next>(next));
  } else {
    using Result = std::remove_cvref_t<std::invoke_result_t<Next, T&&>>;
    if (!result) return Result(std::unexpect, std::move(result.error()));
    return std::invoke(std::forward<Next>(next), std::move(*result));
  }
}

}  // namespace vyn
