// Child processes on Windows: CreateProcessW with anonymous pipes.
//
// Windows quirks handled here:
// - A child gets one command line, not an argument vector; every argument is quoted so that
//   the MSVCRT / CommandLineToArgvW parsing rules give the child back the exact text.
// - The program is looked up in PATH only (SearchPathW over its value), never in the current
//   directory or beside our own executable, as CreateProcessW's own search would do.
// - Inherited handles are limited to the child's three standard handles, so that a child
//   started at the same moment on another thread cannot keep our pipes open.
// - Anonymous pipes cannot be waited on, so collect() polls them with PeekNamedPipe; that
//   also lets it give up as soon as the caller's abandon flag is set, even while a
//   grandchild still holds a pipe open.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <utility>

#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/handles_windows.h"
#include "platform/utf16_windows.h"

namespace vyn::platform {
namespace {

constexpr DWORD POLL_INTERVAL_MS = 2;
constexpr DWORD PIPE_BUFFER_BYTES = 64 * 1024;
constexpr int START_ATTEMPTS = 3;
constexpr DWORD START_RETRY_MS = 50;

std::error_code win_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
std::error_code last_error() { return win_error(::GetLastError()); }

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t as_value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

void close_handle(std::intptr_t& value) {
  if (value != -1) {
    ::CloseHandle(as_handle(value));
    value = -1;
  }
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

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

// A pipe whose write end the child inherits and whose read end stays ours alone.
bool make_output_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES sa = inheritable();
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, PIPE_BUFFER_BYTES)) return false;
  read_end.h = r;
  write_end.h = w;
  return ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

Handle open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES sa = inheritable();
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
}

enum class ReadStep { Data, Idle, End, Failed };

// Reads what `pipe` holds right now into `sink` without blocking.
ReadStep read_available(std::intptr_t pipe, std::string& sink, std::error_code& error) {
  DWORD available = 0;
  if (!::PeekNamedPipe(as_handle(pipe), nullptr, 0, nullptr, &available, nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE) return ReadStep::End;
    error = win_error(code);
    return ReadStep::Failed;
  }
  if (available == 0) return ReadStep::Idle;
  char buffer[PIPE_BUFFER_BYTES];
  DWORD got = 0;
  DWORD want = available < sizeof buffer ? available : static_cast<DWORD>(sizeof buffer);
  if (!::ReadFile(as_handle(pipe), buffer, want, &got, nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE) return ReadStep::End;
    error = win_error(code);
    return ReadStep::Failed;
  }
  sink.append(buffer, got);
  return ReadStep::Data;
}

}  // namespace

std::expected<Child, std::error_code> Child::spawn(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   bool capture_stderr) {
  auto wide_program = utf8_to_wide(program);
  if (!wide_program || wide_program->empty()) {
    return std::unexpected(win_error(ERROR_INVALID_PARAMETER));
  }
  auto application = resolve_program(*wide_program);
  if (!application) return std::unexpected(application.error());

  // The program's own name needs plain quotes only: the parser reads the first word of the
  // command line up to the closing quote, without any backslash rules.
  std::wstring command_line = L"\"" + *application + L"\"";
  for (const auto& arg : args) {
    auto wide_arg = utf8_to_wide(arg);
    if (!wide_arg || wide_arg->find(L'\0') != std::wstring::npos) {
      return std::unexpected(win_error(ERROR_INVALID_PARAMETER));
    }
    command_line += L' ';
    append_quoted(command_line, *wide_arg);
  }

  Handle out_read, out_write, err_read, err_write;
  if (!make_output_pipe(out_read, out_write)) return std::unexpected(last_error());
  if (capture_stderr) {
    if (!make_output_pipe(err_read, err_write)) return std::unexpected(last_error());
  } else {
    err_write.h = open_null_device(GENERIC_WRITE).release();
    if (err_write.h == nullptr) return std::unexpected(last_error());
  }
  Handle null_in = open_null_device(GENERIC_READ);
  if (null_in.h == nullptr) return std::unexpected(last_error());

  HANDLE inherited[] = {null_in.h, out_write.h, err_write.h};
  InheritList inherit(inherited, 3);
  if (!inherit.ok()) return std::unexpected(last_error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.h;
  startup.StartupInfo.hStdOutput = out_write.h;
  startup.StartupInfo.hStdError = err_write.h;
  startup.lpAttributeList = inherit.get();

  PROCESS_INFORMATION info{};
  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  // Wine answers ERROR_INTERNAL_ERROR when a new process fails to come up while many start
  // at once; a later try succeeds. Windows does not report it for a start that could work.
  bool created = false;
  for (int attempt = 0; attempt < START_ATTEMPTS && !created; ++attempt) {
    if (attempt > 0) ::Sleep(START_RETRY_MS * attempt);
    created = ::CreateProcessW(application->c_str(), command_line.data(), nullptr, nullptr,
                               TRUE, flags, nullptr, nullptr, &startup.StartupInfo, &info) != 0;
    if (!created && ::GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  if (!created) return std::unexpected(last_error());
  ::CloseHandle(info.hThread);

  Child child;
  child.pid_ = info.dwProcessId;
  child.process_ = as_value(info.hProcess);
  child.out_ = as_value(out_read.release());
  if (capture_stderr) child.err_ = as_value(err_read.release());
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      process_(std::exchange(other.process_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      released_(std::exchange(other.released_, true)) {}

Child::~Child() {
  if (released_) return;
  if (process_ != -1 && ::WaitForSingleObject(as_handle(process_), 0) == WAIT_TIMEOUT) {
    // The child may be gone already; the kill only keeps release() from waiting on a live one.
    ::TerminateProcess(as_handle(process_), 1);
  }
  release();
}

std::expected<ChildOutput, std::error_code> Child::collect(const std::atomic<bool>& abandon) {
  ChildOutput output;
  std::error_code error;
  struct Stream {
    std::intptr_t& pipe;
    std::string& sink;
  };
  Stream streams[] = {{out_, output.out}, {err_, output.err}};

  for (;;) {
    bool progressed = false;
    bool open = false;
    for (auto& stream : streams) {
      if (stream.pipe == -1) continue;
      switch (read_available(stream.pipe, stream.sink, error)) {
        case ReadStep::Data:
          progressed = true;
          open = true;
          break;
        case ReadStep::Idle:
          open = true;
          break;
        case ReadStep::End:
          close_handle(stream.pipe);
          break;
        case ReadStep::Failed:
          return std::unexpected(error);
      }
    }
    if (!open) break;
    if (abandon.load()) return output;
    if (!progressed) ::Sleep(POLL_INTERVAL_MS);
  }

  HANDLE process = as_handle(process_);
  for (;;) {
    DWORD waited = ::WaitForSingleObject(process, 10);
    if (waited == WAIT_OBJECT_0) break;
    if (waited == WAIT_FAILED) return std::unexpected(last_error());
    if (abandon.load()) return output;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return std::unexpected(last_error());
  output.exit_code = static_cast<int>(code);
  return output;
}

void Child::release() {
  if (released_) return;
  released_ = true;
  close_handle(out_);
  close_handle(err_);
  if (process_ != -1) {
    // A failed wait (an invalid handle) only ends the wait early; the handle is closed either way.
    ::WaitForSingleObject(as_handle(process_), INFINITE);
    close_handle(process_);
  }
}

}  // namespace vyn::platform
