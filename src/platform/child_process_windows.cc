// Child processes on Windows: CreateProcessW with anonymous pipes, the child in a job object.
//
// Windows quirks handled here:
// - A child gets one command line, not an argument vector; every argument is quoted so that
//   the MSVCRT / CommandLineToArgvW parsing rules give the child back the exact text.
// - cmd.exe does not parse its command line the way programs do: with /s it drops the first
//   and the last quote after /c and runs the rest as written, so a shell line is wrapped in
//   one pair of quotes and otherwise passed untouched. /d skips the AutoRun commands.
// - A program is looked up in PATH only (SearchPathW over its value), never in the current
//   directory or beside our own executable, as CreateProcessW's own search would do.
// - Extra variables go to CreateProcessW as a UTF-16 block of "NAME=value" entries; names
//   compare without regard to case, and the entries for drive directories ("=C:=C:\x") are
//   kept as they are.
// - Inherited handles are limited to the child's three standard handles, so that a child
//   started at the same moment on another thread cannot keep our pipes open.
// - The child and everything it starts run in a job object created with KILL_ON_JOB_CLOSE:
//   TerminateJobObject at a stop ends them all, and closing the job at release ends what is
//   left. The child is created suspended so that it is in the job before it can start
//   anything. Without a job (a system that refuses nested jobs) a stop still ends the child.
// - Anonymous pipes cannot be waited on: the output is polled with PeekNamedPipe, which also
//   lets a wait give up while a grandchild holds a pipe; the input is written by a thread of
//   its own (a blocking WriteFile to a child that does not read returns once the child's end
//   is closed, or is cancelled with CancelSynchronousIo).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <cwctype>
#include <string_view>
#include <utility>

#include "platform/child_process.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/handles_windows.h"
#include "platform/helpers_windows.h"
#include "platform/utf16_windows.h"

namespace vyn::platform {
namespace {

using windows::last_error;
using windows::win_error;

using Clock = std::chrono::steady_clock;

constexpr DWORD POLL_INTERVAL_MS = 2;
constexpr DWORD STOP_POLL_INTERVAL_MS = 50;
constexpr DWORD PIPE_BUFFER_BYTES = 64 * 1024;
constexpr DWORD WRITE_CHUNK_BYTES = 64 * 1024;
constexpr DWORD FEEDER_CANCEL_INTERVAL_MS = 100;
constexpr int START_ATTEMPTS = 3;
constexpr DWORD START_RETRY_MS = 50;

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t as_value(HANDLE handle) {
  return handle == nullptr ? -1 : reinterpret_cast<std::intptr_t>(handle);
}

void close_handle(std::intptr_t& value) {
  if (value != -1) ::CloseHandle(as_handle(value));
  value = -1;
}

// Appends `arg` quoted for the MSVCRT parser: backslashes are literal except before a quote,
// where 2n backslashes stand for n and 2n+1 for n plus a literal quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(2 * backslashes + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote follows: double the trailing backslashes so it stays a quote.
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The full path of `program`: as given when it names a path, else the first match in PATH
// (".exe" is added to a name without an extension).
std::expected<std::wstring, std::error_code> resolve_program(const std::wstring& program) {
  if (program.find_first_of(L"\\/:") != std::wstring::npos) return program;
  auto path = get_env("PATH");
  if (!path || path->empty()) return std::unexpected(win_error(ERROR_FILE_NOT_FOUND));
  auto search = utf8_to_wide_lossy(*path);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::SearchPathW(search.c_str(), program.c_str(), L".exe",
                            static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return std::unexpected(last_error());
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

std::wstring shell_program() {
  if (auto comspec = get_env("ComSpec"); comspec && !comspec->empty()) {
    if (auto wide = utf8_to_wide(*comspec)) return *wide;
  }
  wchar_t system_dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
  return std::wstring(system_dir, n) + L"\\cmd.exe";
}

struct Launch {
  std::wstring application;
  std::wstring command_line;
};

std::expected<Launch, std::error_code> launch_for(const Command& command) {
  auto text = utf8_to_wide(command.text);
  if (!text || text->empty()) return std::unexpected(win_error(ERROR_INVALID_PARAMETER));
  if (command.is_shell_line) {
    auto shell = shell_program();
    return Launch{shell, L"\"" + shell + L"\" /d /s /c \"" + *text + L"\""};
  }
  auto application = resolve_program(*text);
  if (!application) return std::unexpected(application.error());
  // The program's own name needs plain quotes only: the parser reads the first word of the
  // command line up to the closing quote, without any backslash rules.
  std::wstring line = L"\"" + *application + L"\"";
  for (const auto& arg : command.args) {
    auto wide_arg = utf8_to_wide(arg);
    if (!wide_arg || wide_arg->find(L'\0') != std::wstring::npos) {
      return std::unexpected(win_error(ERROR_INVALID_PARAMETER));
    }
    line += L' ';
    append_quoted(line, *wide_arg);
  }
  return Launch{*application, std::move(line)};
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

Handle open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES sa = inheritable();
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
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
  return open_null_device(GENERIC_WRITE);
}

// The child's standard handles and our ends of its pipes.
struct Streams {
  Handle in_ours, in_childs, out_ours, out_childs, err_ours, err_childs;
};

bool open_streams(Streams& s, bool with_input, ErrorStream error_stream) {
  if (with_input ? !make_pipe(s.in_ours, s.in_childs, true)
                 : (s.in_childs = open_null_device(GENERIC_READ)).h == nullptr) {
    return false;
  }
  if (!make_pipe(s.out_ours, s.out_childs, false)) return false;
  switch (error_stream) {
    case ErrorStream::Capture: return make_pipe(s.err_ours, s.err_childs, false);
    case ErrorStream::Discard: s.err_childs = open_null_device(GENERIC_WRITE); break;
    case ErrorStream::Inherit: s.err_childs = inheritable_stderr(); break;
  }
  return s.err_childs.h != nullptr;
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

bool attached_to_console() {
  DWORD first = 0;
  return ::GetConsoleProcessList(&first, 1) != 0;
}

// A child shares our console when we have one, in a process group of its own, so that Ctrl+C
// at that console reaches us and not the child (as its own process group does on POSIX); we
// end it. Without a console (started by a GUI program or a service) the child gets a hidden
// console of its own, so that neither it nor what it starts opens a console window. Windows
// starts a console host (conhost.exe) for every new console: under Wine that doubled the cost
// of starting a small program (130 ms of wall time against 55).
DWORD console_flags() {
  return attached_to_console() ? CREATE_NEW_PROCESS_GROUP : CREATE_NO_WINDOW;
}

// Wine answers ERROR_INTERNAL_ERROR when a new process fails to come up while many start at
// once; a later try succeeds. Windows does not report it for a start that could work.
bool create_process(Launch& launch, wchar_t* environment, STARTUPINFOEXW& startup,
                    PROCESS_INFORMATION& info) {
  DWORD flags = console_flags() | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  if (environment != nullptr) flags |= CREATE_UNICODE_ENVIRONMENT;
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    if (attempt > 0) ::Sleep(START_RETRY_MS * attempt);
    if (::CreateProcessW(launch.application.c_str(), launch.command_line.data(), nullptr, nullptr,
                         TRUE, flags, environment, nullptr, &startup.StartupInfo, &info)) {
      return true;
    }
    if (::GetLastError() != ERROR_INTERNAL_ERROR) return false;
  }
  return false;
}

// The input, fed by a thread of its own, which closes the pipe when done or when the child
// stops reading. Owned by that thread.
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
  delete feed;
  return 0;
}

enum class ReadStep { Data, Idle, End, TooLarge, Failed };

// Reads what `pipe` holds right now into `sink`, without blocking, if `room` allows.
ReadStep read_available(std::intptr_t pipe, std::string& sink, std::size_t room,
                        std::error_code& error) {
  DWORD available = 0;
  char buffer[PIPE_BUFFER_BYTES];
  DWORD got = 0;
  if (::PeekNamedPipe(as_handle(pipe), nullptr, 0, nullptr, &available, nullptr)) {
    if (available == 0) return ReadStep::Idle;
    DWORD want = std::min<DWORD>(available, sizeof buffer);
    if (::ReadFile(as_handle(pipe), buffer, want, &got, nullptr)) {
      if (got > room) return ReadStep::TooLarge;
      sink.append(buffer, got);
      return ReadStep::Data;
    }
  }
  DWORD code = ::GetLastError();
  if (code == ERROR_BROKEN_PIPE) return ReadStep::End;
  error = win_error(code);
  return ReadStep::Failed;
}

DWORD ms_until(Clock::time_point deadline) {
  return static_cast<DWORD>(
      Deadline(deadline).left_at_most(std::chrono::milliseconds(STOP_POLL_INTERVAL_MS)).count());
}

}  // namespace

std::expected<Child, std::error_code> Child::start(const Command& command, ChildSetup setup) {
  auto launch = launch_for(command);
  if (!launch) return std::unexpected(launch.error());
  std::optional<std::wstring> environment;
  if (!setup.extra_env.empty()) {
    environment = environment_block(setup.extra_env);
    if (!environment) return std::unexpected(win_error(ERROR_INVALID_PARAMETER));
  }

  Streams streams;
  if (!open_streams(streams, setup.input.has_value() || setup.open_input, setup.error_stream)) {
    return std::unexpected(last_error());
  }
  HANDLE inherited[] = {streams.in_childs.h, streams.out_childs.h, streams.err_childs.h};
  InheritList inherit(inherited, 3);
  if (!inherit.ok()) return std::unexpected(last_error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.in_childs.h;
  startup.StartupInfo.hStdOutput = streams.out_childs.h;
  startup.StartupInfo.hStdError = streams.err_childs.h;
  startup.lpAttributeList = inherit.get();

  PROCESS_INFORMATION info{};
  if (!create_process(*launch, environment ? environment->data() : nullptr, startup, info)) {
    return std::unexpected(last_error());
  }
  Child child;
  child.pid_ = info.dwProcessId;
  child.process_ = as_value(info.hProcess);
  Handle thread(info.hThread);
  Handle job = kill_on_close_job();
  if (job.h != nullptr && !::AssignProcessToJobObject(job.h, info.hProcess)) job.reset();
  child.job_ = as_value(job.release());
  if (::ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
    auto error = last_error();
    child.kill_all();
    return std::unexpected(error);
  }

  child.in_ = as_value(streams.in_ours.release());
  child.out_ = as_value(streams.out_ours.release());
  child.err_ = as_value(streams.err_ours.release());
  if (setup.open_input) child.open_input_ = InputPipe(std::exchange(child.in_, -1));
  if (setup.input) child.input_ = std::move(*setup.input);
  if (child.input_.empty()) close_handle(child.in_);
  return child;
}

bool InputPipe::write(std::string_view text) {
  while (end_ != -1 && !text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(as_handle(end_), text.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return end_ != -1;
}

void InputPipe::close() { close_handle(end_); }

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      input_(std::move(other.input_)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      process_(std::exchange(other.process_, -1)),
      job_(std::exchange(other.job_, -1)),
      feeder_(std::exchange(other.feeder_, -1)),
      exited_(other.exited_),
      released_(std::exchange(other.released_, true)),
      usage_(std::move(other.usage_)),
      open_input_(std::move(other.open_input_)) {}

Child::~Child() {
  if (released_) return;
  if (process_ != -1 && ::WaitForSingleObject(as_handle(process_), 0) == WAIT_TIMEOUT) {
    kill_all();
  }
  release();
}

std::expected<Child::Ending, std::error_code> Child::exchange(ChildResult& result,
                                                              Clock::time_point deadline,
                                                              const ChildStops& stops) {
  if (in_ != -1) {
    auto* feed = new InputFeed{as_handle(in_), input_};
    feeder_ = as_value(::CreateThread(nullptr, 0, feed_input, feed, 0, nullptr));
    if (feeder_ == -1) {
      delete feed;
      close_handle(in_);  // the child sees its input end
    }
    in_ = -1;  // the feeder's now, or closed
  }
  std::error_code error;
  struct Stream {
    std::intptr_t& pipe;
    std::string& sink;
  };
  Stream streams[] = {{out_, result.out}, {err_, result.err}};
  for (;;) {
    bool progressed = false;
    bool open = false;
    for (auto& stream : streams) {
      if (stream.pipe == -1) continue;
      std::size_t captured = result.out.size() + result.err.size();
      std::size_t room = stops.max_output - std::min(stops.max_output, captured);
      switch (read_available(stream.pipe, stream.sink, room, error)) {
        case ReadStep::Data:
          progressed = true;
          open = true;
          break;
        case ReadStep::Idle: open = true; break;
        case ReadStep::End: close_handle(stream.pipe); break;
        case ReadStep::TooLarge: return Ending::TooLarge;
        case ReadStep::Failed: return std::unexpected(error);
      }
    }
    if (!open) return Ending::Exited;
    if (auto stop = stop_due(deadline, stops)) return *stop;
    if (!progressed) ::Sleep(POLL_INTERVAL_MS);
  }
}

std::expected<Child::Ending, std::error_code> Child::await_exit(ChildResult& result,
                                                                Clock::time_point deadline,
                                                                const ChildStops& stops) {
  HANDLE process = as_handle(process_);
  for (;;) {
    DWORD waited = ::WaitForSingleObject(process, ms_until(deadline));
    if (waited == WAIT_FAILED) return std::unexpected(last_error());
    if (waited == WAIT_OBJECT_0) break;
    if (auto stop = stop_due(deadline, stops)) return *stop;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return std::unexpected(last_error());
  result.exit_code = static_cast<int>(code);
  return Ending::Exited;
}

void Child::kill_all() {
  if (job_ != -1) ::TerminateJobObject(as_handle(job_), 1);
  if (process_ != -1) ::TerminateProcess(as_handle(process_), 1);
}

void Child::stop_feeding() {
  if (feeder_ == -1) return;
  // Once every process holding the input's other end has ended, the write returns; should
  // one live on (a grandchild, or a process outside the job), the write is cancelled.
  while (::WaitForSingleObject(as_handle(feeder_), FEEDER_CANCEL_INTERVAL_MS) == WAIT_TIMEOUT) {
    ::CancelSynchronousIo(as_handle(feeder_));
  }
  close_handle(feeder_);
}

namespace {

std::chrono::microseconds filetime_microseconds(const FILETIME& time) {
  ULARGE_INTEGER ticks{};  // of 100 ns
  ticks.LowPart = time.dwLowDateTime;
  ticks.HighPart = time.dwHighDateTime;
  return std::chrono::microseconds(ticks.QuadPart / 10);
}

std::optional<ChildUsage> child_usage_of(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  ChildUsage usage{filetime_microseconds(kernel) + filetime_microseconds(user), std::nullopt};
  PROCESS_MEMORY_COUNTERS memory{};
  if (::K32GetProcessMemoryInfo(process, &memory, sizeof memory) && memory.PeakWorkingSetSize > 0) {
    usage.peak_memory = memory.PeakWorkingSetSize;
  }
  return usage;
}

}  // namespace

void Child::release() {
  if (released_) return;
  released_ = true;
  close_handle(in_);
  close_handle(out_);
  close_handle(err_);
  if (process_ != -1) {
    // A failed wait (an invalid handle) only ends the wait early; the handle is closed either way.
    ::WaitForSingleObject(as_handle(process_), INFINITE);
    usage_ = child_usage_of(as_handle(process_));
    close_handle(process_);
  }
  close_handle(job_);
}

}  // namespace vyn::platform
