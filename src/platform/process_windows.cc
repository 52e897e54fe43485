// Process probes on Windows: OpenProcess with the least right each probe needs.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>

#include "platform/helpers_windows.h"
#include "platform/process.h"
#include "platform/utf16_windows.h"

namespace vyn::platform {
namespace {

// FILETIME counts 100-nanosecond ticks since 1601-01-01; the Unix epoch is this many later.
using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;

std::chrono::system_clock::time_point from_filetime(const FILETIME& time) {
  long long ticks = static_cast<long long>(
      (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          Ticks(ticks - windows::UNIX_EPOCH_IN_FILETIME_TICKS)));
}

// NtSuspendProcess and NtResumeProcess are ntdll's (Wine has them too); documented
// Windows has only per-thread suspension, which would race with new threads.
bool call_ntdll_on_process(const char* function, std::uint32_t pid) {
  using ProcessCall = LONG(NTAPI*)(HANDLE);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto call =
      reinterpret_cast<ProcessCall>(reinterpret_cast<void*>(::GetProcAddress(ntdll, function)));
  if (call == nullptr) return false;
  HANDLE process = ::OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, pid);
  if (process == nullptr) return false;
  const bool done = call(process) >= 0;
  ::CloseHandle(process);
  return done;
}

}  // namespace

bool suspend_process(std::uint32_t pid) {
  return is_terminable_pid(pid) && call_ntdll_on_process("NtSuspendProcess", pid);
}

bool resume_process(std::uint32_t pid) {
  return is_terminable_pid(pid) && call_ntdll_on_process("NtResumeProcess", pid);
}

// OpenProcess(0) would name the System Idle Process; it is never one of ours.
bool pid_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  ::CloseHandle(process);
  return true;
}

// An exited process stays open for as long as someone holds a handle to it; only a wait
// tells it from a running one. Without the right to wait, the exit code has to tell (a
// process that returned STILL_ACTIVE itself is then taken as running).
bool pid_running(std::uint32_t pid) {
  if (pid == 0) return false;
  constexpr DWORD QUERY = PROCESS_QUERY_LIMITED_INFORMATION;
  if (HANDLE process = ::OpenProcess(QUERY | SYNCHRONIZE, FALSE, pid)) {
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
  }
  HANDLE process = ::OpenProcess(QUERY, FALSE, pid);
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

// Windows ids are multiples of four, so 1 names no process of its own; it is refused as on
// POSIX, where it is init.
bool is_terminable_pid(std::uint32_t pid) { return pid != 0 && pid != 1; }

void terminate_pid(std::uint32_t pid) {
  if (!is_terminable_pid(pid)) return;
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  // A process already gone, or not ours to stop, is left as it is: callers ask nothing more.
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

// How long end_processes waits for the processes it terminated to have ended: TerminateProcess
// only starts the end, and a process's handles (its locks, its socket) go once it has ended.
constexpr DWORD TERMINATION_WAIT_MS = 2000;

void end_processes(const std::vector<std::uint32_t>& pids, std::chrono::milliseconds) {
  std::vector<HANDLE> ending;
  for (std::uint32_t pid : pids) {
    if (!is_terminable_pid(pid)) continue;
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
      terminate_pid(pid);  // one we may end but not wait for
      continue;
    }
    ::TerminateProcess(process, 1);
    ending.push_back(process);
  }
  const DWORD start = ::GetTickCount();
  for (HANDLE process : ending) {
    const DWORD waited = ::GetTickCount() - start;
    ::WaitForSingleObject(process, waited < TERMINATION_WAIT_MS ? TERMINATION_WAIT_MS - waited : 0);
    ::CloseHandle(process);
  }
}

std::uint32_t current_pid() { return ::GetCurrentProcessId(); }

// Windows keeps no parent link but the id recorded at creation, found in a process snapshot.
// That id may since have been reused by an unrelated process; callers take it as a hint.
std::optional<std::uint32_t> parent_pid() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = ::GetCurrentProcessId();
  std::optional<std::uint32_t> parent;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  ::CloseHandle(snapshot);
  return parent;
}

std::optional<ProcessEntry> process_entry(std::uint32_t pid) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<ProcessEntry> found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      found = ProcessEntry{entry.th32ParentProcessID, wide_to_utf8_lossy(entry.szExeFile)};
      break;
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

namespace {

// What GetProcessTimes tells of a process.
struct ProcessTimes {
  FILETIME created, exited, kernel, user;
};

std::optional<ProcessTimes> process_times(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  ProcessTimes times{};
  BOOL known =
      ::GetProcessTimes(process, &times.created, &times.exited, &times.kernel, &times.user);
  ::CloseHandle(process);
  if (!known) return std::nullopt;
  return times;
}

}  // namespace

std::optional<std::chrono::microseconds> process_cpu_time(std::uint32_t pid) {
  auto times = process_times(pid);
  if (!times) return std::nullopt;
  auto ticks = [](const FILETIME& time) {  // of 100 ns
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  return std::chrono::microseconds((ticks(times->kernel) + ticks(times->user)) / 10);
}

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  auto times = process_times(pid);
  if (!times) return std::nullopt;
  return from_filetime(times->created);
}

}  // namespace vyn::platform
