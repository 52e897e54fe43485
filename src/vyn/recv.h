// Recv: take the pending messages of an agent's spool without listening.
//
// Messages are taken oldest first, each with the one statement that marks it delivered (as
// a listener takes them), and handed to the caller at once, so two receivers running at the
// same time never both get one message. A peek hands them over and leaves them pending.
// Taking moves the spool's delivered rows into the perch's history (common/history.h).
// Creates nothing: a perch without a spool has nothing pending. Caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/home.h"
#include "common/layout_error.h"
#include "common/message.h"

namespace vyn {

struct RecvError {
  enum class Kind {
    InvalidId,  // not a valid agent id
    NoPerch,    // "no perch for <id>"
    Store,      // the spool could not be read
  };
  Kind kind;
  std::string message;
};

struct RecvOptions {
  std::optional<std::int64_t> max;  // at most this many (all when nothing)
  bool peek = false;                // leave them pending
  // How long the perch's history keeps messages (nothing: the home's setting).
  std::optional<std::chrono::seconds> retention;
};

// Hands every message taken from `id`'s spool to `show`, in order; returns how many.
std::expected<std::size_t, RecvError> recv_messages(
    const Home& home, std::string_view id, const RecvOptions& options,
    const std::function<void(const Message&)>& show);
std::expected<std::size_t, RecvError> recv_messages(
    std::string_view id, const RecvOptions& options,
    const std::function<void(const Message&)>& show);

}  // namespace vyn
