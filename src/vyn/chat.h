// Chat: a person's conversation with one agent in one terminal. The person's inbox takes only
// what that agent writes to them, as recv takes it (vyn/recv.h: under the reader lock, each
// message marked delivered once shown, the other senders' messages left pending), and wakes
// when the person's perch changes; what the person types is sent as send sends it. The loop
// itself (the terminal's lines, Ctrl-C) is the tool's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/layout_error.h"
#include "common/message.h"
#include "vyn/invocation.h"

namespace vyn {

// How long a take waits behind another reader before it lets the next wake try again.
inline constexpr std::chrono::milliseconds CHAT_READER_WAIT{200};
// The longest an inbox sleeps without looking.
inline constexpr std::chrono::milliseconds CHAT_POLL{500};

class ChatInbox {
 public:
  // The inbox of `me` for messages from `peer`. Makes the perch of `me` when it has none (as
  // ring makes its sender's: a record and a spool, no `ready`), so that what `peer` answers
  // is kept for it. InvalidId when either id is no agent id (`me` must be one a perch can be
  // made for), Usage when they are one id, Io for a linked perch or one that cannot be made.
  static Result<ChatInbox> open(const Invocation& invocation, std::string_view me,
                                std::string_view peer);

  ChatInbox(ChatInbox&&) noexcept;
  ChatInbox& operator=(ChatInbox&&) noexcept;
  // Tells the platform that the clean-up after a request to end is done.
  ~ChatInbox();

  // Hands each pending message from `peer` to `show`, oldest first, and marks it delivered
  // once `show` returned true; how many it showed. 0 while another recv holds the messages
  // for a moment. Busy, as recv says it, when a listener of `me` or its coding-agent host
  // shows them: the inbox can never take them then.
  Result<std::size_t> take(const std::function<bool(const Message&)>& show);

  // Sleeps until the perch changes (a message may have come), CHAT_POLL passes, wake() is
  // called or the process is asked to end (platform shutdown).
  void wait();
  // Cuts the current or next wait() short. Any thread.
  void wake();
  // Whether the process was asked to end (Ctrl-C; see listen.h's catch_shutdown_requests).
  static bool end_requested();

 private:
  struct State;
  explicit ChatInbox(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vyn
