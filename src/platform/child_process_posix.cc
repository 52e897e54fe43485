// Child processes on POSIX: posix_spawnp with pipes.
//
// Two POSIX pitfalls shape this file:
// - The child is not reaped by collect(): waitid(..., WNOWAIT) sees the exit but leaves the
//   zombie, so its pid cannot be handed to another process while a watchdog might still
//   signal it. release() (or the destructor) reaps.
// - A grandchild that inherited the pipes keeps them open after the child exits, so reading
//   "to the end" could block for as long as the grandchild lives. collect() polls with a
//   short timeout and gives up as soon as the caller's abandon flag is set.
#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace vyn::platform {

namespace {

constexpr int POLL_INTERVAL_MS = 10;

std::error_code last_error() { return {errno, std::generic_category()}; }

void close_fd(std::intptr_t& fd) {
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    fd = -1;
  }
}

// A pipe whose both ends are close-on-exec, so that a child started concurrently on
// another thread does not inherit them; dup2 onto the child's 1 or 2 clears the flag there.
bool make_pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Reads what is available from `fd` into `sink`. Returns false at the end of the stream
// (the fd is then closed); an error other than EINTR/EAGAIN is returned through `error`.
bool drain_once(std::intptr_t& fd, std::string& sink, std::error_code& error) {
  char buffer[8192];
  ssize_t n = ::read(static_cast<int>(fd), buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < 0) error = last_error();
  close_fd(fd);
  return false;
}

}  // namespace

std::expected<Child, std::error_code> Child::spawn(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   bool capture_stderr) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if (!make_pipe(out_pipe) || (capture_stderr && !make_pipe(err_pipe))) {
    auto error = last_error();
    close_all();
    return std::unexpected(error);
  }

  SpawnActions actions;
  if (!actions.ok()) {
    close_all();
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], 1);
  if (rc == 0) {
    rc = capture_stderr
             ? posix_spawn_file_actions_adddup2(actions.get(), err_pipe[1], 2)
             : posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc != 0) {
    close_all();
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // glibc reports a program that cannot be found or executed as posix_spawnp's result.
  rc = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }

  Child child;
  child.pid_ = static_cast<std::uint32_t>(pid);
  child.out_ = out_pipe[0];
  child.err_ = err_pipe[0];
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      process_(other.process_),
      out_(other.out_),
      err_(other.err_),
      released_(other.released_) {
  other.pid_ = 0;
  other.out_ = -1;
  other.err_ = -1;
  other.released_ = true;
}

Child::~Child() {
  // The child may be gone already; the kill only keeps release() from waiting on a live one.
  if (!released_ && pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
  release();
}

std::expected<ChildOutput, std::error_code> Child::collect(const std::atomic<bool>& abandon) {
  ChildOutput output;
  std::error_code error;

  while ((out_ >= 0 || err_ >= 0) && !abandon.load()) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_ >= 0) fds[count++] = {static_cast<int>(out_), POLLIN, 0};
    if (err_ >= 0) fds[count++] = {static_cast<int>(err_), POLLIN, 0};
    int ready = ::poll(fds, count, POLL_INTERVAL_MS);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      bool is_out = out_ >= 0 && fds[i].fd == out_;
      drain_once(is_out ? out_ : err_, is_out ? output.out : output.err, error);
      if (error) return std::unexpected(error);
    }
  }

  // Wait for the exit without reaping; polled so that abandoning still works.
  while (!abandon.load()) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (info.si_pid != 0) {
      output.exit_code = info.si_code == CLD_EXITED ? info.si_status : -1;
      return output;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_INTERVAL_MS));
  }
  return output;
}

void Child::release() {
  if (!released_ && pid_ > 0) {
    int status = 0;
    // Any other failure (ECHILD) means there is nothing left to reap.
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
  }
  released_ = true;
  close_fd(out_);
  close_fd(err_);
}

}  // namespace vyn::platform
