// Child processes on POSIX: posix_spawnp with pipes, the child leading its own process group.
//
// POSIX pitfalls handled here:
// - wait() sees the exit with waitid(..., WNOWAIT), which leaves the zombie: the child's pid,
//   which is also its group's id, cannot be handed to another process while a kill may still
//   address it. Only release() reaps, after any kill. kill() with -pid addresses the group;
//   the pid is never 0 or 1 here, so it never means our own group or every process.
// - A grandchild that inherited the pipes keeps them open after the child exits, so reading
//   "to the end" could last as long as the grandchild. Every wait is cut into slices of at
//   most STOP_POLL_INTERVAL, so the deadline and a cancellation are seen soon, and the kill
//   ends the grandchild too (unless it left the group).
// - Writing to a pipe whose reader has gone raises SIGPIPE, which would end the caller. While
//   the input is fed SIGPIPE is blocked on the calling thread (the write fails with EPIPE and
//   the rest of the input is dropped), and a SIGPIPE it left pending is consumed before the
//   mask is restored. The child gets SIGPIPE's default action back whatever ours is, so a
//   shell behaves as it would from a terminal.
// - Every pipe end is close-on-exec, so a child started at the same moment on another thread
//   does not inherit ours; dup2 onto the child's 0, 1 or 2 clears the flag there.
// - The shutdown handlers are installed without SA_RESTART, so every call that waits may
//   return EINTR and is tried again.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "platform/child_process.h"
#include "platform/deadline.h"
#include "platform/helpers_posix.h"

extern char** environ;

namespace vyn::platform {

namespace {

using posix::close_fd;
using posix::last_error;
using posix::set_nonblocking;
using Clock = std::chrono::steady_clock;

constexpr auto EXIT_POLL_INTERVAL = std::chrono::milliseconds(5);
constexpr auto STOP_POLL_INTERVAL = std::chrono::milliseconds(50);
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

std::error_code error_from(int code) { return {code, std::generic_category()}; }

// Both ends of a pipe while a child is being started; what is not handed on is closed.
struct Pipe {
  std::intptr_t read = -1;
  std::intptr_t write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read = ends[0];
    write = ends[1];
    return true;
  }
  std::intptr_t take_read() { return std::exchange(read, -1); }
  std::intptr_t take_write() { return std::exchange(write, -1); }
};

// "NAME=value" entries: the inherited ones, with each of `extra` replacing one of the same
// name or added at the end.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const auto& pair) { return pair.first == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ok_ = posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from `input` (-1: the null device), output to `output`, standard error
  // as `error_stream` says (`error` when captured); a process group of its own; SIGPIPE's
  // default action.
  int prepare(int input, int output, ErrorStream error_stream, int error) {
    if (!actions_ok_ || !attributes_ok_) return ENOMEM;
    int rc = input >= 0 ? posix_spawn_file_actions_adddup2(&actions_, input, 0)
                        : posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, output, 1);
    if (rc == 0 && error_stream == ErrorStream::Capture) {
      rc = posix_spawn_file_actions_adddup2(&actions_, error, 2);
    } else if (rc == 0 && error_stream == ErrorStream::Discard) {
      rc = posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes_, 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool actions_ok_ = false;
  bool attributes_ok_ = false;
};

// Blocks SIGPIPE on this thread while alive; consumes a SIGPIPE that became pending meanwhile.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &original_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec now{0, 0};
      while (sigtimedwait(&sigpipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &original_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t original_;
  bool was_pending_ = false;
};

int stop_poll_timeout(Clock::time_point deadline) {
  return static_cast<int>(Deadline(deadline).left_at_most(STOP_POLL_INTERVAL).count());
}

enum class Step { Open, Ended, TooLarge, Failed };

// Writes what the pipe takes of the rest of `input`; closes the pipe when all is written or
// the child stopped reading (EPIPE), dropping the rest.
void feed_once(std::intptr_t& fd, std::string_view& input) {
  ssize_t written = ::write(static_cast<int>(fd), input.data(), input.size());
  if (written > 0) input.remove_prefix(static_cast<std::size_t>(written));
  bool failed = written < 0 && errno != EINTR && errno != EAGAIN;
  if (failed || input.empty()) close_fd(fd);
}

// Reads what `fd` holds into `sink`, if `room` allows; closes it at its end.
Step read_once(std::intptr_t& fd, std::string& sink, std::size_t room, std::error_code& error) {
  char buffer[READ_CHUNK_BYTES];
  ssize_t got = ::read(static_cast<int>(fd), buffer, sizeof buffer);
  if (got > 0) {
    if (static_cast<std::size_t>(got) > room) return Step::TooLarge;
    sink.append(buffer, static_cast<std::size_t>(got));
    return Step::Open;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Step::Open;
  if (got < 0) error = last_error();
  close_fd(fd);
  return got < 0 ? Step::Failed : Step::Ended;
}

}  // namespace

std::expected<Child, std::error_code> Child::start(const Command& command, ChildSetup setup) {
  Pipe in, out, err;
  if (((setup.input || setup.open_input) && !in.open()) || !out.open() ||
      (setup.error_stream == ErrorStream::Capture && !err.open())) {
    return std::unexpected(last_error());
  }
  for (auto ours : {in.write, out.read, err.read}) {
    if (ours >= 0 && !set_nonblocking(static_cast<int>(ours), true)) {
      return std::unexpected(last_error());
    }
  }

  SpawnSetup spawn_setup;
  int rc = spawn_setup.prepare(static_cast<int>(in.read), static_cast<int>(out.write),
                               setup.error_stream, static_cast<int>(err.write));
  if (rc != 0) return std::unexpected(error_from(rc));

  const std::string file = command.is_shell_line ? "/bin/sh" : command.text;
  std::vector<std::string> args = {command.is_shell_line ? "sh" : command.text};
  if (command.is_shell_line) args.insert(args.end(), {"-c", command.text});
  args.insert(args.end(), command.args.begin(), command.args.end());
  auto argv = pointers_to(args);
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (!setup.extra_env.empty()) {
    environment = environment_with(setup.extra_env);
    envp = pointers_to(environment);
  }

  pid_t pid = 0;
  // glibc reports a program that cannot be found or executed as posix_spawnp's result. The
  // search uses our own PATH, not the one in `envp`.
  rc = posix_spawnp(&pid, file.c_str(), spawn_setup.actions(), spawn_setup.attributes(),
                    argv.data(), envp.empty() ? environ : envp.data());
  if (rc != 0) return std::unexpected(error_from(rc));

  Child child;
  child.pid_ = static_cast<std::uint32_t>(pid);
  child.in_ = in.take_write();
  child.out_ = out.take_read();
  child.err_ = err.take_read();
  if (setup.open_input) {
    // The caller's writes wait for the child to read, as a terminal's do.
    set_nonblocking(static_cast<int>(child.in_), false);
    child.open_input_ = InputPipe(std::exchange(child.in_, -1));
  }
  if (setup.input) child.input_ = std::move(*setup.input);
  if (child.input_.empty()) close_fd(child.in_);
  return child;
}

bool InputPipe::write(std::string_view text) {
  if (end_ < 0) return false;
  SigpipeBlocked sigpipe_blocked;  // a child that stopped reading fails the write (EPIPE)
  while (!text.empty()) {
    ssize_t written = ::write(static_cast<int>(end_), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void InputPipe::close() { close_fd(end_); }

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      input_(std::move(other.input_)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      exited_(other.exited_),
      released_(std::exchange(other.released_, true)),
      usage_(std::move(other.usage_)),
      open_input_(std::move(other.open_input_)) {}

Child::~Child() {
  if (!released_ && !exited_ && pid_ > 0) kill_all();
  release();
}

std::expected<Child::Ending, std::error_code> Child::exchange(ChildResult& result,
                                                              Clock::time_point deadline,
                                                              const ChildStops& stops) {
  std::optional<SigpipeBlocked> sigpipe_blocked;
  if (in_ >= 0) sigpipe_blocked.emplace();
  std::string_view input = input_;
  std::error_code error;
  while (out_ >= 0 || err_ >= 0) {
    if (auto stop = stop_due(deadline, stops)) return *stop;
    pollfd fds[3];
    std::intptr_t* owners[3];
    nfds_t count = 0;
    for (auto* fd : {&in_, &out_, &err_}) {
      if (*fd < 0) continue;
      owners[count] = fd;
      fds[count++] = {static_cast<int>(*fd), static_cast<short>(fd == &in_ ? POLLOUT : POLLIN), 0};
    }
    int ready = ::poll(fds, count, stop_poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == &in_) {
        feed_once(in_, input);
        continue;
      }
      std::string& sink = owners[i] == &out_ ? result.out : result.err;
      std::size_t room =
          stops.max_output - std::min(stops.max_output, result.out.size() + result.err.size());
      switch (read_once(*owners[i], sink, room, error)) {
        case Step::TooLarge: return Ending::TooLarge;
        case Step::Failed: return std::unexpected(error);
        case Step::Open:
        case Step::Ended: break;
      }
    }
  }
  // The output has ended: a child that still reads its input gets to its end.
  close_fd(in_);
  return Ending::Exited;
}

std::expected<Child::Ending, std::error_code> Child::await_exit(ChildResult& result,
                                                                Clock::time_point deadline,
                                                                const ChildStops& stops) {
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc < 0 && errno != EINTR) return std::unexpected(last_error());
    if (rc == 0 && info.si_pid != 0) {
      result.exit_code = info.si_code == CLD_EXITED ? info.si_status : -1;
      return Ending::Exited;
    }
    if (auto stop = stop_due(deadline, stops)) return *stop;
    std::this_thread::sleep_for(EXIT_POLL_INTERVAL);
  }
}

void Child::kill_all() {
  // The group first; then the child itself, in case it left the group.
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

void Child::stop_feeding() { close_fd(in_); }

void Child::release() {
  if (!released_ && pid_ > 0) {
    int status = 0;
    rusage used{};
    pid_t reaped = -1;
    // Any other failure (ECHILD) means there is nothing left to reap.
    while ((reaped = ::wait4(static_cast<pid_t>(pid_), &status, 0, &used)) < 0 && errno == EINTR) {
    }
    if (reaped > 0) {
      using std::chrono::microseconds;
      using std::chrono::seconds;
      auto cpu = [](const timeval& t) { return seconds(t.tv_sec) + microseconds(t.tv_usec); };
      // Linux counts ru_maxrss in KiB.
      usage_ = ChildUsage{cpu(used.ru_utime) + cpu(used.ru_stime),
                          static_cast<std::uint64_t>(used.ru_maxrss) * 1024};
    }
  }
  released_ = true;
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

}  // namespace vyn::platform
