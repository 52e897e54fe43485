// Listen: make this process an agent's listener, and hand each message it receives to the
// caller as it comes.
//
// Starting claims the agent's perch: its directory, its listener lock (held for the
// listener's whole life, so a second listener for the id is refused and a crashed one never
// blocks the next), its record `info.json` (mode "listen"), its spool, a TCP port on
// 127.0.0.1, its row in the registry and its `ready` marker; from then on a send to the agent
// is delivered directly. Connections are served by a pool of threads (at most
// MAX_CONNECTIONS at once, the rest wait in the backlog): a connection from another OS user
// is reset unread, a frame is read within FRAME_READ_LIMIT (its buffer growing only with the
// bytes that arrive, all frames together within MAX_FRAME_BYTES_IN_FLIGHT) and stored in the
// spool, and only then is FRAME_ACK written, which the sender takes as "stored"; a sender
// that gave up on it has its stored copy taken back. run() shows the messages from the
// spool, oldest first: those stored from connections and those senders spooled while the
// agent was not live. From its first run() on, the listener holds the perch's reader lock
// (reader_lock.h) and marks each message delivered only after the caller has shown it, so a
// killed listener loses nothing and the next reader shows again at most the one message it
// was showing. Delivered messages move into the perch's history (common/history.h) after
// every ARCHIVE_BATCH taken and, once MOVE_AT_LEAST can move, when the spool runs empty and
// when the listener ends.
// Ending (close(), or the destructor) removes `ready` and the registry row while it still
// names this process, and keeps the perch and its record.
//
// A Listener is used from one thread, except stop(), which any thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/home.h"
#include "common/layout_error.h"
#include "common/message.h"
#include "common/outcomes.h"
#include "common/types.h"
#include "vyn/invocation.h"

namespace vyn {

// How long a connection may take to deliver its whole frame.
inline constexpr std::chrono::seconds FRAME_READ_LIMIT{10};
// Connections served at once.
inline constexpr int MAX_CONNECTIONS = 32;
// The longest run() sleeps between two looks at the spool when no change is reported.
inline constexpr std::chrono::milliseconds LISTEN_POLL{500};
// The most messages run() takes before it moves the delivered ones into the history. A
// move costs the same few syncs for one row or a thousand, so a long drain makes few of them;
// a spool that holds so many has been past what the doctor calls full all along.
inline constexpr std::int64_t ARCHIVE_BATCH = 1000;
// How long an --exec command may run before it is killed.
inline constexpr std::chrono::seconds EXEC_LIMIT{30};
// The most output an --exec command may print; one that prints more is killed, unanswered.
inline constexpr std::size_t ANSWER_LIMIT = 1 << 20;

// Turns Ctrl-C, termination signals and a closing console into a request that makes every
// Listener::run return; without it they end the process as usual. Call once, early.
void catch_shutdown_requests();

class Listener {
 public:
  // Claims the perch of `id` in the invocation's home, its record naming the invocation's
  // session. Fails, changing nothing, for an id a new perch may
  // not take ("not a valid agent id: ..." with the id escaped) and when another process
  // listens as the id ("<id> is already listening (pid N)");
  // fails with the cause when a step of the start-up fails, undoing the steps before it
  // except the perch and its record. The layout's LayoutError passes through.
  // The codes: InvalidId, Claimed (another listener), Usage (a case twin), else the step's.
  // `mode` is the record's: "listen", or "mcp" for a host's MCP server.
  static Result<Listener> start(const Invocation& invocation, std::string_view id,
                                std::string_view mode = LISTEN_MODE);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  const std::string& id() const;
  // "127.0.0.1:<port>", as the registry row records it.
  const std::string& address() const;

  // Takes the perch's reader lock (waiting up to READER_WAIT for a recv that holds it) and
  // keeps it until the end. Hands pending messages one by one, oldest first, to `show`, and
  // marks each delivered once `show` returns true; waits for more when none is pending.
  // Returns when `show` returns false (that message stays pending), when `deadline` passes,
  // when stop() was called or a request to end arrived; the error when the spool fails or
  // another reader keeps the lock (Claimed).
  Result<void> run(const std::function<bool(const Message&)>& show,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // How long the perch's history keeps messages; the home's setting until this is called.
  void keep_history_for(std::chrono::seconds retention);

  // Makes the current or next run() return soon. Any thread.
  void stop();

  // Puts back what tells senders that the agent listens, when something took it away while
  // the listener lives (`vyn stop` of an agent a host serves, a session's end): when `ready`
  // is gone, the registry row is written anew and then `ready`. True when they were put
  // back; the failure when they could not be. Nothing after close().
  Result<bool> reclaim();

  // Ends listening: removes `ready` and the registry row (while it names this process),
  // stops accepting and waits for the connections being served (each stores its message or
  // is reset, so its sender spools it). Done by the destructor too; later calls do nothing.
  void close();

 private:
  struct State;
  explicit Listener(std::unique_ptr<State> state);
  Result<void> register_row() const;  // this listener's registry row, written anew
  Result<void> mark_ready() const;    // `ready`, written anew
  std::unique_ptr<State> state_;
};

// What a listener that ends after one message does first, without making the agent live (no
// port, registry row or `ready`, and no directory watch): refuses as Listener::start does,
// writes the perch's record, and when a message is waiting hands the oldest to `show`,
// marking it delivered once `show` returns true, and then moves delivered rows into the
// history as recv does (keeping them `retention`, the home's setting when not given). True
// when a message was handed to `show`; false when none was waiting, and the caller starts a
// Listener to wait for one.
Result<bool> take_waiting(const Invocation& invocation, std::string_view id,
                          const std::function<bool(const Message&)>& show,
                          std::optional<std::chrono::seconds> retention = std::nullopt);

// What became of running an --exec command for one message.
struct ExecReport {
  std::optional<std::string> failure;  // the command could not be started
  int exit_code = -1;                  // -1 when it was killed or ended by a signal
  bool timed_out = false;              // killed after EXEC_LIMIT
  bool output_too_large = false;       // killed for printing more than ANSWER_LIMIT
  bool cancelled = false;              // killed because the process was asked to end
  std::optional<std::string> reply;    // its trimmed output, when not empty and it exited 0
  // The reply's delivery to the sender (nothing when there was no reply or no sender), or
  // the error that kept it from being sent.
  std::optional<Result<SendOutcome>> sent;
};

// Runs `command` through the system shell for `message`, received by agent `self_id`: the
// body on standard input, VYN_FROM and VYN_MESSAGE_ID in the environment, killed (with what
// it started) after EXEC_LIMIT, past ANSWER_LIMIT bytes of output, or as soon as a request to
// end the process arrives. When it exits 0, its trimmed output, when not empty, is sent to
// the message's sender as a message from `self_id` (not when the sender is ""). Never throws
// on the command's failures.
ExecReport answer_with_command(const Home& home, std::string_view self_id,
                               const std::string& command, const Message& message);

}  // namespace vyn
