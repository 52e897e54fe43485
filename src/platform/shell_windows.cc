// Shell commands on Windows: %ComSpec% (else cmd.exe) /d /s /c "COMMAND".
//
// Windows quirks handled here:
// - cmd.exe does not parse its command line the way programs do: with /s it drops the first
//   and the last quote after /c and runs the rest as written, so the command is wrapped in
//   one pair of quotes and otherwise passed untouched. /d skips the AutoRun commands.
// - The environment goes to CreateProcessW as a UTF-16 block of "NAME=value" entries; names
//   compare without regard to case, and the entries for drive directories ("=C:=C:\x")
//   are kept as they are.
// - Anonymous pipes cannot be waited on: the output is polled with PeekNamedPipe, and the
//   input is written by a thread of its own (a blocking WriteFile to a child that does not
//   read returns once the child's end is closed, or is cancelled with CancelSynchronousIo).
// - The shell and everything it starts run in a job object created with
//   KILL_ON_JOB_CLOSE: TerminateJobObject at the limit ends them all, and closing the job
//   ends what is left. The child is created suspended so that it is in the job before it
//   can start anything.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/handles_windows.h"
#include "platform/shell.h"
#include "platform/utf16_windows.h"

namespace vyn::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD POLL_INTERVAL_MS = 2;
constexpr DWORD CANCEL_POLL_INTERVAL_MS = 50;
constexpr DWORD PIPE_BUFFER_BYTES = 64 * 1024;
constexpr DWORD WRITE_CHUNK_BYTES = 64 * 1024;

std::error_code win_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
std::error_code last_error() { return win_error(::GetLastError()); }

std::wstring shell_program() {
  if (auto comspec = get_env("ComSpec"); comspec && !comspec->empty()) {
    if (auto wide = utf8_to_wide(*comspec)) return *wide;
  }
  wchar_t system_dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
  return std::wstring(system_dir, n) + L"\\cmd.exe";
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// The inherited environment with `extra` replacing or added, as a double-NUL-ended block.
std::optional<std::wstring> environment_block(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> wide_extra;
  for (const auto& [name, value] : extra) {
    auto wide_name = utf8_to_wide(name);
    auto wide_value = utf8_to_wide(value);
    if (!wide_name || !wide_value || wide_name->empty()) return std::nullopt;
    wide_extra.emplace_back(*wide_name, *wide_value);
  }
  std::wstring block;
  if (wchar_t* inherited = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = inherited; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      std::wstring_view text(entry);
      // The name ends at the first '=' after the first character ("=C:" names start with one).
      auto name = text.substr(0, text.find(L'=', 1));
      bool replaced = std::any_of(wide_extra.begin(), wide_extra.end(),
                                  [&](const auto& pair) { return same_name(pair.first, name); });
      if (replaced) continue;
      block.append(text);
      block.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(inherited);
  }
  for (const auto& [name, value] : wide_extra) {
    block += name + L"=" + value;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

// A pipe with the child's end inheritable and ours not.
bool make_pipe(Handle& ours, Handle& childs, bool child_reads) {
  SECURITY_ATTRIBUTES sa = inheritable();
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, PIPE_BUFFER_BYTES)) return false;
  ours.h = child_reads ? write_end : read_end;
  childs.h = child_reads ? read_end : write_end;
  return ::SetHandleInformation(ours.h, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Our standard error as an inheritable duplicate, else the null device.
Handle inheritable_stderr() {
  HANDLE ours = ::GetStdHandle(STD_ERROR_HANDLE);
  HANDLE copy = nullptr;
  if (ours != nullptr && ours != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  SECURITY_ATTRIBUTES sa = inheritable();
  return Handle(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
}

Handle kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    job.reset();
  }
  return job;
}

// Feeds the input on its own thread and closes the pipe when done or when the child stops
// reading.
struct InputFeed {
  HANDLE pipe;
  std::string_view input;
};

DWORD WINAPI feed_input(void* argument) {
  auto* feed = static_cast<InputFeed*>(argument);
  std::string_view left = feed->input;
  while (!left.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), WRITE_CHUNK_BYTES));
    DWORD written = 0;
    // Fails once the child's end is closed or the write is cancelled: the rest is dropped.
    if (!::WriteFile(feed->pipe, left.data(), chunk, &written, nullptr)) break;
    left.remove_prefix(written);
  }
  ::CloseHandle(feed->pipe);
  return 0;
}

enum class ReadStep { Data, Idle, End, TooLarge };

ReadStep read_available(HANDLE pipe, std::string& sink, std::size_t max_output) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return ReadStep::End;
  if (available == 0) return ReadStep::Idle;
  char buffer[PIPE_BUFFER_BYTES];
  DWORD got = 0;
  DWORD want = std::min<DWORD>(available, sizeof buffer);
  if (!::ReadFile(pipe, buffer, want, &got, nullptr)) return ReadStep::End;
  if (got > max_output - sink.size()) return ReadStep::TooLarge;
  sink.append(buffer, got);
  return ReadStep::Data;
}

// How a wait for the command ended.
enum class Wait { Done, TimedOut, TooLarge, Cancelled };

bool is_cancelled(const ShellStops& stops) { return stops.cancelled && stops.cancelled(); }

DWORD ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
}

// Reads the output until it ends, the deadline passes, it grows past its cap or the caller
// cancels.
Wait read_output(HANDLE pipe, std::string& out, Clock::time_point deadline,
                 const ShellStops& stops) {
  for (;;) {
    switch (read_available(pipe, out, stops.max_output)) {
      case ReadStep::End:
        return Wait::Done;
      case ReadStep::TooLarge:
        return Wait::TooLarge;
      case ReadStep::Data:
        break;
      case ReadStep::Idle:
        if (Clock::now() >= deadline) return Wait::TimedOut;
        if (is_cancelled(stops)) return Wait::Cancelled;
        ::Sleep(POLL_INTERVAL_MS);
        break;
    }
  }
}

// Waits for the process to exit until the deadline or a cancellation.
Wait await_exit(HANDLE process, Clock::time_point deadline, const ShellStops& stops) {
  for (;;) {
    DWORD slice = std::min<DWORD>(ms_until(deadline), CANCEL_POLL_INTERVAL_MS);
    if (::WaitForSingleObject(process, slice) == WAIT_OBJECT_0) return Wait::Done;
    if (Clock::now() >= deadline) return Wait::TimedOut;
    if (is_cancelled(stops)) return Wait::Cancelled;
  }
}

}  // namespace

std::expected<ShellResult, std::error_code> run_shell(
    const std::string& command, std::string_view input,
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    std::chrono::milliseconds limit, const ShellStops& stops) {
  const auto deadline = Clock::now() + limit;
  auto wide_command = utf8_to_wide(command);
  auto environment = environment_block(extra_env);
  if (!wide_command || !environment) return std::unexpected(win_error(ERROR_INVALID_PARAMETER));
  const std::wstring program = shell_program();
  std::wstring command_line = L"\"" + program + L"\" /d /s /c \"" + *wide_command + L"\"";

  Handle input_ours, input_childs, output_ours, output_childs;
  if (!make_pipe(input_ours, input_childs, true) || !make_pipe(output_ours, output_childs, false)) {
    return std::unexpected(last_error());
  }
  Handle error_childs = inheritable_stderr();
  if (error_childs.h == nullptr) return std::unexpected(last_error());
  HANDLE inherited[] = {input_childs.h, output_childs.h, error_childs.h};
  InheritList inherit(inherited, 3);
  if (!inherit.ok()) return std::unexpected(last_error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input_childs.h;
  startup.StartupInfo.hStdOutput = output_childs.h;
  startup.StartupInfo.hStdError = error_childs.h;
  startup.lpAttributeList = inherit.get();

  PROCESS_INFORMATION info{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment->data(), nullptr, &startup.StartupInfo, &info)) {
    return std::unexpected(last_error());
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Without a job (a system that refuses nested jobs), the limit still ends the shell itself.
  Handle job = kill_on_close_job();
  if (job.h != nullptr && !::AssignProcessToJobObject(job.h, process.h)) job.reset();
  ::ResumeThread(thread.h);
  input_childs.reset();
  output_childs.reset();
  error_childs.reset();

  InputFeed feed{input_ours.release(), input};
  Handle feeder;
  if (input.empty()) {
    ::CloseHandle(feed.pipe);
  } else {
    feeder.h = ::CreateThread(nullptr, 0, feed_input, &feed, 0, nullptr);
    if (feeder.h == nullptr) ::CloseHandle(feed.pipe);  // the child sees its input end
  }

  ShellResult result;
  Wait wait = read_output(output_ours.h, result.out, deadline, stops);
  if (wait == Wait::Done) wait = await_exit(process.h, deadline, stops);
  if (wait != Wait::Done) {
    if (job.h != nullptr) ::TerminateJobObject(job.h, 1);
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, INFINITE);
    result.timed_out = wait == Wait::TimedOut;
    result.output_too_large = wait == Wait::TooLarge;
    result.cancelled = wait == Wait::Cancelled;
  }
  DWORD code = 0;
  if (wait == Wait::Done && ::GetExitCodeProcess(process.h, &code)) {
    result.exit_code = static_cast<int>(code);
  }
  job.reset();  // ends whatever the shell left running
  if (feeder.h != nullptr) {
    // Everything holding the input's other end has ended, so the write returns; should a
    // process outside the job still hold it, the write is cancelled.
    while (::WaitForSingleObject(feeder.h, 100) == WAIT_TIMEOUT) {
      ::CancelSynchronousIo(feeder.h);
    }
  }
  return result;
}

}  // namespace vyn::platform
