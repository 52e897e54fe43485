/*
 * Launches programs with execv, either in a detached grandchild or in place of the caller. Both
 * routes first build a null-terminated argv over local string copies. When detaching, the middle
 * process's exit status tells the starter whether the second fork worked.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/detached.h"

namespace vyn::platform {
namespace {

// The pointers borrow from `program` and `args`, so both must outlive the result unchanged; args
// {"a", "b"} give program, a, b, null.
std::vector<char*> argv_of(const std::string& program, std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::error_code start_detached(const std::filesystem::path& program,
                               const std::vector<std::string>& args) {
  // Everything the children need is made before the fork: between fork and exec a process
  // of several threads may only make async-signal-safe calls.
  const std::string path = program.string();
  std::vector<std::string> copies = args;
  std::vector<char*> argv = argv_of(path, copies);
  const pid_t middle = fork();
  if (middle < 0) return {errno, std::generic_category()};
  if (middle == 0) {
    setsid();
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // If a standard stream was closed, open may return 0 to 2, and closing that would undo the
        // redirection.
        if (null > 2) close(null);
      }
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    // _exit skips the atexit handlers and stdio flushing inherited from the starter.
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  return {};
}

std::error_code exec_program(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
  const std::string path = program.string();
  std::vector<std::string> copies = args;
  std::vector<char*> argv = argv_of(path, copies);
  execv(path.c_str(), argv.data());
  return {errno, std::generic_category()};
}

}  // namespace vyn::platform
