// Process probes: whether a process id names a running process, and terminating one.
//
// These are the only calls in vyn that touch other processes by id. They are safe for any
// 32-bit value: ids that cannot name a single process (0, or anything the platform's pid
// type cannot hold) are never alive and are never signalled, and pid 1 (init, which owns
// every orphan on POSIX) is never terminated. Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vyn::platform {

// True when the process exists and can be opened for querying. A process that has ended
// but is still held (a zombie on POSIX, an open handle on Windows) counts as alive; one
// that cannot be opened for lack of rights counts as dead on Windows.
bool pid_alive(std::uint32_t pid);

// True while the process runs: as pid_alive, but a process that has ended is not running
// even while it is still held (a zombie; on Windows, an exited process someone keeps a
// handle to, such as the program that started it). Elsewhere than on Linux a zombie cannot
// be told from a running process and counts as running.
bool pid_running(std::uint32_t pid);

// True for the ids terminate_pid may act on: one process, and not pid 1.
bool is_terminable_pid(std::uint32_t pid);

// Terminates the process at once (SIGKILL; TerminateProcess with exit code 1). Reports
// nothing: a process that is gone or cannot be opened, or an id is_terminable_pid refuses,
// is passed over.
void terminate_pid(std::uint32_t pid);

// Ends the processes, giving each the chance to shut down first: asks every one to end
// (SIGTERM), waits up to `grace` for all of them to have ended, then terminates those still
// running as terminate_pid does. Windows has no such request for a console program started
// elsewhere, so there each is terminated at once, and the call then waits up to 2 s for the
// terminated processes to have ended: TerminateProcess only starts the end, and the next
// listener must find the lock and the port of the old one let go. Ids terminate_pid refuses
// are passed over.
void end_processes(const std::vector<std::uint32_t>& pids, std::chrono::milliseconds grace);

// Stops every thread of the process until resume_process (SIGSTOP and SIGCONT;
// NtSuspendProcess and NtResumeProcess on Windows); false when it cannot be done. Ids
// is_terminable_pid refuses are refused here too. For tests that must catch a process
// between two of its steps.
bool suspend_process(std::uint32_t pid);
bool resume_process(std::uint32_t pid);

// When the process started (from /proc/PID/stat on Linux, GetProcessTimes on Windows), to
// within about a second on Linux; nothing when it is gone, cannot be queried, or the system
// does not tell.
std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid);

// The CPU time (user and system) a running process has used so far (from /proc/PID/stat on
// Linux, in clock ticks; GetProcessTimes on Windows); nothing when it is gone or cannot be
// queried.
std::optional<std::chrono::microseconds> process_cpu_time(std::uint32_t pid);

// The id of the calling process.
std::uint32_t current_pid();

// The id of the calling process's parent (getppid; the process snapshot on Windows); nothing
// when the system does not tell.
std::optional<std::uint32_t> parent_pid();
// The parent of process `pid` and its program's name ("bash", "claude", "cmd.exe"), as the
// system's process table shows them now; nothing when it is gone or the system does not tell.
// A program's name on Linux is its first 15 bytes, as /proc/PID/stat keeps it.
struct ProcessEntry {
  std::uint32_t parent;
  std::string name;
};
std::optional<ProcessEntry> process_entry(std::uint32_t pid);

}  // namespace vyn::platform
