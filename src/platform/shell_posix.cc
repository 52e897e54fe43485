// Shell commands on POSIX: /bin/sh -c COMMAND, in a process group of its own.
//
// One loop feeds the input and reads the output with poll, both non-blocking, so neither
// side can stall the other. Writing to a pipe whose reader has gone raises SIGPIPE, which
// would end the caller; so SIGPIPE is blocked on the calling thread for the duration (the
// write then fails with EPIPE and the rest of the input is dropped) and a SIGPIPE left
// pending by it is consumed before the mask is restored. The child gets the caller's own
// mask and SIGPIPE's default action back, so the shell behaves as it would from a terminal.
// At the limit, past the output cap or on cancellation the whole process group is killed: the
// shell and anything it started. The shell is reaped only after that kill, so the group's id
// cannot have been reused. Waits are cut into slices of CANCEL_POLL_INTERVAL so that a
// cancellation is seen soon.
#include "platform/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace vyn::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto EXIT_POLL_INTERVAL = std::chrono::milliseconds(5);
constexpr auto CANCEL_POLL_INTERVAL = std::chrono::milliseconds(50);

// How a wait for the command ended.
enum class Wait { Done, TimedOut, TooLarge, Cancelled };

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec, so that a child started at the same time on another thread does
// not inherit them; the dup2 onto the child's own descriptor clears the flag there.
std::expected<Pipe, std::error_code> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

bool set_nonblocking(const Fd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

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

  // Standard input and output from the pipes; its own process group; the caller's signal
  // mask and SIGPIPE's default action.
  int prepare(int input, int output, const sigset_t& mask) {
    if (!actions_ok_ || !attributes_ok_) return ENOMEM;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int rc = posix_spawn_file_actions_adddup2(&actions_, input, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, output, 1);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes_, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes_, &mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(
          &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
  const sigset_t& original() const { return original_; }

 private:
  sigset_t sigpipe_;
  sigset_t original_;
  bool was_pending_ = false;
};

int poll_timeout(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Rounded up, so that the loop does not spin through the last millisecond.
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, CANCEL_POLL_INTERVAL.count()));
}

bool is_cancelled(const ShellStops& stops) { return stops.cancelled && stops.cancelled(); }

// Feeds `input` and collects the output until the output ends, the deadline passes, the
// output grows past its cap or the caller cancels.
std::expected<Wait, std::error_code> exchange(Fd& to_child, Fd& from_child, std::string_view input,
                                              std::string& out, Clock::time_point deadline,
                                              const ShellStops& stops) {
  if (input.empty()) to_child.close();
  while (from_child.is_open()) {
    if (Clock::now() >= deadline) return Wait::TimedOut;
    if (is_cancelled(stops)) return Wait::Cancelled;
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {from_child.get(), POLLIN, 0};
    if (to_child.is_open()) fds[count++] = {to_child.get(), POLLOUT, 0};
    int ready = ::poll(fds, count, poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
    if (ready <= 0) continue;
    if (count > 1 && fds[1].revents != 0) {
      ssize_t written = ::write(to_child.get(), input.data(), input.size());
      if (written > 0) input.remove_prefix(static_cast<std::size_t>(written));
      // EPIPE (the child does not read) or any other failure: the rest of the input is dropped.
      bool failed = written < 0 && errno != EINTR && errno != EAGAIN;
      if (failed || input.empty()) to_child.close();
    }
    if (fds[0].revents != 0) {
      char buffer[8192];
      ssize_t got = ::read(from_child.get(), buffer, sizeof buffer);
      if (got > 0) {
        auto size = static_cast<std::size_t>(got);
        if (size > stops.max_output - out.size()) return Wait::TooLarge;
        out.append(buffer, size);
      }
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) from_child.close();
    }
  }
  return Wait::Done;
}

// Waits for the shell to exit, without reaping it, until the deadline or a cancellation.
Wait await_exit(pid_t pid, Clock::time_point deadline, const ShellStops& stops) {
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc < 0 && errno != EINTR) return Wait::Done;  // nothing to wait for (ECHILD)
    if (rc == 0 && info.si_pid != 0) return Wait::Done;
    if (Clock::now() >= deadline) return Wait::TimedOut;
    if (is_cancelled(stops)) return Wait::Cancelled;
    std::this_thread::sleep_for(EXIT_POLL_INTERVAL);
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::expected<ShellResult, std::error_code> run_shell(
    const std::string& command, std::string_view input,
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    std::chrono::milliseconds limit, const ShellStops& stops) {
  const auto deadline = Clock::now() + limit;
  auto input_pipe = make_pipe();
  if (!input_pipe) return std::unexpected(input_pipe.error());
  auto output_pipe = make_pipe();
  if (!output_pipe) return std::unexpected(output_pipe.error());
  if (!set_nonblocking(input_pipe->write) || !set_nonblocking(output_pipe->read)) {
    return std::unexpected(last_error());
  }

  SigpipeBlocked sigpipe_blocked;
  SpawnSetup setup;
  int rc =
      setup.prepare(input_pipe->read.get(), output_pipe->write.get(), sigpipe_blocked.original());
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  std::string shell = "/bin/sh";
  std::vector<std::string> args = {"sh", "-c", command};
  auto environment = environment_with(extra_env);
  auto argv = pointers_to(args);
  auto envp = pointers_to(environment);
  pid_t pid = 0;
  rc = posix_spawn(&pid, shell.c_str(), setup.actions(), setup.attributes(), argv.data(),
                   envp.data());
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  input_pipe->read.close();
  output_pipe->write.close();

  ShellResult result;
  auto ended = exchange(input_pipe->write, output_pipe->read, input, result.out, deadline, stops);
  Wait wait = ended ? *ended : Wait::Done;
  if (wait == Wait::Done && ended) wait = await_exit(pid, deadline, stops);
  if (!ended || wait != Wait::Done) {
    ::kill(-pid, SIGKILL);  // pid is the group's id; never 0 or 1 here
  }
  int exit_code = reap(pid);
  if (!ended) return std::unexpected(ended.error());
  result.timed_out = wait == Wait::TimedOut;
  result.output_too_large = wait == Wait::TooLarge;
  result.cancelled = wait == Wait::Cancelled;
  result.exit_code = wait == Wait::Done ? exit_code : -1;
  return result;
}

}  // namespace vyn::platform
