// Process probes on Windows: OpenProcess with the least right each probe needs.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/process.h"

namespace vyn::platform {

// OpenProcess(0) would name the System Idle Process; it is never one of ours.
bool pid_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  ::CloseHandle(process);
  return true;
}

void terminate_pid(std::uint32_t pid) {
  if (pid == 0) return;
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

std::uint32_t current_pid() { return ::GetCurrentProcessId(); }

}  // namespace vyn::platform
