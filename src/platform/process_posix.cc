#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace vyn::platform {
namespace {

// kill() with 0 addresses the caller's process group and a negative value a whole group;
// a 32-bit id above the largest pid_t would turn negative when converted. Such ids name no
// single process, so they are never probed or signalled. This range is narrower than the
// unsigned 32-bit one vyn reads pids in: that one is the records' format, this one is what
// kill() can address.
bool names_one_process(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

// Fields `first` to `last` (numbered from 1) of /proc/PID/stat. The command name (field 2) is
// in parentheses and may hold spaces and ')', so fields are counted from the last ')'.
std::optional<std::vector<unsigned long long>> stat_fields(std::uint32_t pid, int first, int last) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  std::vector<unsigned long long> values;
  for (int number = 3; number <= last; ++number) {
    if (!(fields >> field)) return std::nullopt;
    if (number < first) continue;
    try {
      values.push_back(std::stoull(field));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return values;
}

// Field 22 of /proc/PID/stat, the start time in clock ticks after boot.
std::optional<unsigned long long> start_ticks_after_boot(std::uint32_t pid) {
  auto fields = stat_fields(pid, 22, 22);
  if (!fields) return std::nullopt;
  return fields->front();
}

// Field 3 of /proc/PID/stat: 'Z' for a process that has ended but is not yet reaped by its
// parent. Elsewhere than on Linux nothing tells, and such a process counts as running.
bool is_zombie(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 3, ") Z") == 0;
}

// The whole of /proc/PID/stat; empty when it cannot be read.
std::string read_stat(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool has_ended(std::uint32_t pid) { return !pid_running(pid); }

}  // namespace

bool pid_alive(std::uint32_t pid) {
  if (!names_one_process(pid)) return false;
  // EPERM: the process exists but belongs to someone else. A zombie still answers 0.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool pid_running(std::uint32_t pid) { return pid_alive(pid) && !is_zombie(pid); }

bool is_terminable_pid(std::uint32_t pid) { return names_one_process(pid) && pid != 1; }

bool suspend_process(std::uint32_t pid) {
  return is_terminable_pid(pid) && ::kill(static_cast<pid_t>(pid), SIGSTOP) == 0;
}

bool resume_process(std::uint32_t pid) {
  return is_terminable_pid(pid) && ::kill(static_cast<pid_t>(pid), SIGCONT) == 0;
}

void terminate_pid(std::uint32_t pid) {
  if (!is_terminable_pid(pid)) return;
  // A process already gone, or not ours to signal, is left as it is: callers ask nothing more.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void end_processes(const std::vector<std::uint32_t>& pids, std::chrono::milliseconds grace) {
  std::vector<std::uint32_t> running;
  for (std::uint32_t pid : pids) {
    if (is_terminable_pid(pid) && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0) {
      running.push_back(pid);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!running.empty()) {
    std::erase_if(running, has_ended);
    if (running.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::uint32_t pid : running) terminate_pid(pid);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint32_t> parent_pid() { return static_cast<std::uint32_t>(::getppid()); }

// Fields 2 (the name, in parentheses) and 4 (the parent) of /proc/PID/stat.
std::optional<ProcessEntry> process_entry(std::uint32_t pid) {
  if (!names_one_process(pid)) return std::nullopt;
  const std::string stat = read_stat(pid);
  auto name_start = stat.find('(');
  auto name_end = stat.rfind(')');
  if (name_start == std::string::npos || name_end == std::string::npos || name_end < name_start) {
    return std::nullopt;
  }
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state;
  long long parent = -1;
  if (!(fields >> state >> parent) || parent < 0) return std::nullopt;
  return ProcessEntry{static_cast<std::uint32_t>(parent),
                      stat.substr(name_start + 1, name_end - name_start - 1)};
}

// The kernel counts a process's start from boot (suspended time included), as CLOCK_BOOTTIME
// does; the wall-clock start is now minus the time since then.
std::optional<std::chrono::microseconds> process_cpu_time(std::uint32_t pid) {
  if (!names_one_process(pid)) return std::nullopt;
  auto ticks = stat_fields(pid, 14, 15);  // utime, stime
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || ticks_per_second <= 0) return std::nullopt;
  return std::chrono::microseconds(((*ticks)[0] + (*ticks)[1]) * 1'000'000ULL /
                                   static_cast<unsigned long long>(ticks_per_second));
}

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
#ifdef CLOCK_BOOTTIME
  if (!names_one_process(pid)) return std::nullopt;
  auto ticks = start_ticks_after_boot(pid);
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || ticks_per_second <= 0) return std::nullopt;
  timespec since_boot{};
  if (::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return std::nullopt;
  auto now = std::chrono::system_clock::now();
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  auto boot_to_now = seconds(since_boot.tv_sec) + nanoseconds(since_boot.tv_nsec);
  auto boot_to_start = nanoseconds(static_cast<long long>(
      static_cast<long double>(*ticks) * 1e9L / static_cast<long double>(ticks_per_second)));
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      now - (boot_to_now - boot_to_start));
#else
  (void)pid;
  return std::nullopt;
#endif
}

}  // namespace vyn::platform
