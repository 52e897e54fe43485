// Child processes: start one, feed its input, collect its output, stop it when it runs too
// long, prints too much or is no longer wanted.
//
// A Command is either a program started directly from an argument vector (looked up on the
// search path, never through a shell, so no argument can change what runs) or a command line
// for the system shell, for commands a user wrote on purpose: POSIX `/bin/sh -c LINE`;
// Windows `%ComSpec%` (else cmd.exe) `/d /s /c "LINE"`. Standard input is the null device or
// a given text; standard output is always captured; standard error is discarded, captured or
// inherited. On Windows a child opens no console window: it shares our console, or gets a
// hidden one of its own when we have none.
//
// Each child leads a process group of its own (POSIX) or runs in a job object (Windows), so a
// stop kills it together with everything it started, and a grandchild holding the pipes
// cannot keep the caller waiting. What a child leaves running when it exits by itself lives on
// on POSIX; on Windows the job ends it when the child is released.
//
// The exited child stays held, unreaped on POSIX and by its handle on Windows, until
// release() or the destructor, so its id cannot name another process while it is still ours
// to signal. A Child belongs to one thread, except pid(), which any thread may read;
// run_child is for any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vyn::platform {

struct Command {
  // `name` found on the search path (the caller's PATH) and started with `args`, which do
  // not include the program's name.
  static Command program(std::string name, std::vector<std::string> args = {});
  // `line` run by the system shell, passed as written.
  static Command shell(std::string line);

  std::string text;               // the program, or the shell's command line
  std::vector<std::string> args;  // empty for a shell line
  bool is_shell_line = false;
};

enum class ErrorStream { Discard, Capture, Inherit };

// How a child starts.
struct ChildSetup {
  // Written to the child's standard input while its output is read, then the input is
  // closed; what the child does not read is dropped. Nothing: the null device.
  std::optional<std::string> input{};
  // Added to the inherited environment, each replacing a variable of the same name (the
  // same without regard to case on Windows).
  std::vector<std::pair<std::string, std::string>> extra_env{};
  ErrorStream error_stream = ErrorStream::Discard;
  // Instead of `input`: a pipe the caller writes to while the child runs (Child::take_input),
  // for a conversation with it.
  bool open_input = false;
};

// The writing end of a running child's standard input (ChildSetup::open_input). Closing it,
// or destroying it, ends the child's input. Move-only; used by one thread at a time, which
// need not be the one that waits for the child.
class InputPipe {
 public:
  InputPipe() = default;
  explicit InputPipe(std::intptr_t end) : end_(end) {}
  InputPipe(InputPipe&& other) noexcept : end_(std::exchange(other.end_, -1)) {}
  InputPipe& operator=(InputPipe&& other) noexcept;
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;
  ~InputPipe() { close(); }

  // Writes all of `text`, waiting while the pipe is full; false when the child no longer
  // reads its input (or it was closed) and the rest is dropped.
  bool write(std::string_view text);
  void close();

 private:
  std::intptr_t end_ = -1;
};

// When a wait gives up on a child and kills it (with its group or job).
struct ChildStops {
  // Counted from the start of the wait; nothing waits for as long as the child runs.
  std::optional<std::chrono::milliseconds> limit{};
  // The most bytes of standard output and standard error together.
  std::size_t max_output = std::numeric_limits<std::size_t>::max();
  // Looked at no less often than every 50 ms while the child runs; true kills it.
  std::function<bool()> cancelled{};
};

struct ChildResult {
  std::string out;                // raw bytes of standard output, at most max_output
  std::string err;                // raw bytes of standard error (empty unless captured)
  int exit_code = -1;             // -1 when a stop killed it or (POSIX) a signal ended it
  bool timed_out = false;         // killed at the limit
  bool output_too_large = false;  // killed for printing more than max_output
  bool cancelled = false;         // killed because `cancelled` turned true
};

// What a child used over its whole life, as the system counts it when the child is released.
struct ChildUsage {
  std::chrono::microseconds cpu{0};  // user and system time
  // The most memory it held at once (peak resident set; peak working set on Windows), in
  // bytes; nothing when the system does not tell. Linux counts in it the address space the
  // child was started from, which is ours: only the child of a small process is measured.
  std::optional<std::uint64_t> peak_memory;
};

class Child {
 public:
  // Starts `command`. Fails when the program cannot be found or started, or a pipe cannot be
  // made; a program that starts and then fails is a result of wait().
  static std::expected<Child, std::error_code> start(const Command& command, ChildSetup setup = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills a child (and its group or job) that wait() has not seen exit, then releases it.
  ~Child();

  std::uint32_t pid() const { return pid_; }

  // Feeds the input, reads the output until it ends, and waits for the child to exit; or, at
  // a stop, kills the child with its group or job and says which stop it was. Does not
  // release the child. Call once. Fails when a pipe fails (the child is killed then too).
  std::expected<ChildResult, std::error_code> wait(const ChildStops& stops = {});

  // Reaps the child on POSIX; on Windows closes its handle and its job, ending what it left
  // running. Waits for it to end first if it has not.
  void release();

  // The child's input, for one started with ChildSetup::open_input; an empty pipe (whose
  // writes fail) for any other or once taken.
  InputPipe take_input() { return std::move(open_input_); }

  // What the child used, once released (wait4's resource usage; GetProcessTimes and the
  // process's memory counters on Windows); nothing before, or when the system did not tell.
  const std::optional<ChildUsage>& usage() const { return usage_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Ending { Exited, TimedOut, TooLarge, Cancelled };

  Child() = default;
  static std::optional<Ending> stop_due(Clock::time_point deadline, const ChildStops& stops);
  // One per platform: feeds the input and reads the output until the output ends or a stop
  // is due; waits for the exit; kills the group or job; stops feeding the input.
  std::expected<Ending, std::error_code> exchange(ChildResult& result, Clock::time_point deadline,
                                                  const ChildStops& stops);
  std::expected<Ending, std::error_code> await_exit(ChildResult& result, Clock::time_point deadline,
                                                    const ChildStops& stops);
  void kill_all();
  void stop_feeding();

  std::uint32_t pid_ = 0;
  std::string input_;
  std::intptr_t in_ = -1;  // our ends of the pipes
  std::intptr_t out_ = -1;
  std::intptr_t err_ = -1;
  std::intptr_t process_ = -1;  // Windows: the process, its job, the input's writer thread
  std::intptr_t job_ = -1;
  std::intptr_t feeder_ = -1;
  bool exited_ = false;  // wait() saw it exit
  bool released_ = false;
  std::optional<ChildUsage> usage_;
  InputPipe open_input_;
};

// Starts `command`, waits for it under `stops` and releases it.
std::expected<ChildResult, std::error_code> run_child(const Command& command, ChildSetup setup = {},
                                                      const ChildStops& stops = {});

}  // namespace vyn::platform
