#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>

#include "platform/process.h"

namespace vyn::platform {
namespace {

// kill() with 0 addresses the caller's process group and a negative value a whole group;
// a 32-bit id above the largest pid_t would turn negative when converted. Such ids name no
// single process, so they are never probed or signalled.
bool names_one_process(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

}  // namespace

bool pid_alive(std::uint32_t pid) {
  if (!names_one_process(pid)) return false;
  // EPERM: the process exists but belongs to someone else. A zombie still answers 0.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void terminate_pid(std::uint32_t pid) {
  if (!names_one_process(pid)) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace vyn::platform
