// A small program the tests start as a real child process.
//
//   vyn_test_child exit CODE       exits with CODE at once
//   vyn_test_child sleep SECONDS [READY_FILE]
//                                  writes READY_FILE (when given), sleeps, then exits 0
//   vyn_test_child echo TEXT       writes TEXT to standard output, then exits 0
//   vyn_test_child both OUT ERR    writes OUT to standard output and ERR to standard error
//   vyn_test_child big BYTES       writes BYTES bytes to each of standard output and error
//   vyn_test_child parent          writes its parent's pid (as the platform layer sees it)
//   vyn_test_child cat             copies standard input to standard output
//   vyn_test_child connect PORT    connects to 127.0.0.1:PORT, sends "hello", then waits up to
//                                  10 s for the other side to close; exit 0 when connected
//   vyn_test_child listen PORT_FILE
//                                  listens on 127.0.0.1, writes the port to PORT_FILE, serves
//                                  one connection (within 20 s) to its end; exit 0 when it
//                                  received nothing, 1 when it received bytes, 2 without one
//   vyn_test_child hold-lock PATH READY_FILE
//                                  takes the FileLock on PATH, writes READY_FILE, sleeps 30 s
//   vyn_test_child linger SECONDS PID_FILE
//                                  copies standard input to standard output, then starts
//                                  `vyn_test_child sleep SECONDS` on the null device, with
//                                  every other handle of ours that can be inherited, writes
//                                  its pid to PID_FILE and exits 0 while it runs on
//   vyn_test_child measure PROGRAM [ARGS...]
//                                  runs PROGRAM with our standard input as its input, writes its
//                                  output, and then to standard error the line
//                                  "measured cpu_us=N peak_bytes=M" (M 0 when unknown); exits
//                                  with its exit code. From this small process the peak is
//                                  PROGRAM's own (on Linux a child's peak includes its parent's)
//   vyn_test_child run PROGRAM [ARGS...]
//                                  runs PROGRAM as the platform layer starts a child, then
//                                  writes its output and exits with its exit code (1 when it
//                                  did not start or was killed). Started without a console, as
//                                  Wine starts a program from a shell, it gives PROGRAM a
//                                  console of its own to share with what PROGRAM starts
//
// Copied under the name `git` (git.exe) it plays git for the runner's tests; its behaviour
// then comes from the variable FAKE_GIT_MODE:
//   print-args       each argument on its own line; exit code from FAKE_GIT_EXIT (default 0)
//   sleep            sleeps 10 s (writing its pid to FAKE_GIT_PID_FILE first, when set)
//   fork-grandchild  leaves a process that sleeps 10 s holding standard output, exits 0
//   invalid-utf8     writes the bytes "ok\xff\xfe", exits 0
//   stderr-fail      writes "fatal: bad thing\n" to standard error, exits 128
// Copied under the name `hostname` it prints "fake-host" and a line break; with FAKE_HOSTNAME_MODE
// set to "slow" it prints "slow-host" and a line break, then sleeps 10 s before it exits 0.
// Plain C++ and the platform layer, apart from the one POSIX-only mode and the start of
// linger's process, which the platform layer would not let outlive us (nor inherit
// anything), so that it builds for Windows too.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/socket.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#define getpid _getpid
#else
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void sleep_seconds(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void write_pid_file() {
  std::string path = env_or("FAKE_GIT_PID_FILE", "");
  if (path.empty()) return;
  std::ofstream(path) << getpid();
}

// POSIX only: the Windows test run skips the case that asks for it.
int fork_grandchild() {
#if defined(_WIN32)
  return 2;
#else
  if (fork() == 0) {
    sleep_seconds(10);
    _exit(0);
  }
#endif
  return 0;
}

int connect_and_send(const char* port) {
  using namespace std::chrono_literals;
  auto address = vyn::platform::parse_socket_address(std::string("127.0.0.1:") + port);
  if (!address) return 2;
  auto stream = vyn::platform::TcpStream::connect(*address, 5s);
  if (!stream) return 1;
  std::string_view hello = "hello";
  if (!stream->write_all(hello)) return 1;
  (void)stream->wait_for_peer_end(10s);
  return 0;
}

int copy_input() {
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    if (std::fwrite(buffer, 1, got, stdout) != got) return 1;
  }
  return 0;
}

int play_git(int argc, char** argv) {
  std::string mode = env_or("FAKE_GIT_MODE", "print-args");
  if (mode == "print-args") {
    for (int i = 1; i < argc; ++i) std::printf("%s\n", argv[i]);
    return std::atoi(env_or("FAKE_GIT_EXIT", "0").c_str());
  }
  if (mode == "sleep") {
    write_pid_file();
    sleep_seconds(10);
    return 0;
  }
  if (mode == "fork-grandchild") return fork_grandchild();
  if (mode == "invalid-utf8") {
    std::fwrite("ok\xff\xfe", 1, 4, stdout);
    return 0;
  }
  if (mode == "stderr-fail") {
    std::fputs("fatal: bad thing\n", stderr);
    return 128;
  }
  return 2;
}

int listen_once(const char* port_file) {
  auto listener = vyn::platform::TcpListener::listen_loopback();
  if (!listener) return 2;
  std::ofstream(std::filesystem::path(port_file)) << listener->port();
  auto accepted = listener->accept(std::chrono::seconds(20));
  if (!accepted) return 2;
  std::size_t received = 0;
  char buffer[4096];
  for (;;) {
    auto got = accepted->read_some(buffer, std::chrono::seconds(10));
    if (!got || *got == 0) break;
    received += *got;
  }
  return received == 0 ? 0 : 1;
}

// Starts `vyn_test_child sleep SECONDS` to outlive us, inheriting what a careless program
// would hand on: every inheritable handle (Windows) or descriptor without close-on-exec
// (POSIX) but our standard ones, which are the pipes of whoever started us. Its pid, or 0.
#if defined(_WIN32)
std::uint32_t start_lingering_sleeper(const char* seconds) {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE ours = ::GetStdHandle(which);
    if (ours != nullptr && ours != INVALID_HANDLE_VALUE) {
      ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    }
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE null_in =
      ::CreateFileW(L"NUL", GENERIC_READ, SHARE, &inheritable, OPEN_EXISTING, 0, nullptr);
  HANDLE null_out =
      ::CreateFileW(L"NUL", GENERIC_WRITE, SHARE, &inheritable, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = null_out;
  startup.hStdError = null_out;
  wchar_t self[MAX_PATH];
  DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line =
      L"\"" + std::wstring(self, length) + L"\" sleep " + std::filesystem::path(seconds).wstring();
  PROCESS_INFORMATION info{};
  BOOL started = ::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &info);
  ::CloseHandle(null_in);
  ::CloseHandle(null_out);
  if (!started) return 0;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}
#else
std::uint32_t start_lingering_sleeper(const char* seconds) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string mode = "sleep";
  std::string time = seconds;
  char* args[] = {self.data(), mode.data(), time.data(), nullptr};
  pid_t pid = 0;
  int failed = posix_spawn(&pid, self.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? 0 : static_cast<std::uint32_t>(pid);
}
#endif

int linger(const char* seconds, const char* pid_file) {
  if (copy_input() != 0 || std::fflush(stdout) != 0) return 1;
  std::uint32_t pid = start_lingering_sleeper(seconds);
  if (pid == 0) return 1;
  std::ofstream(std::filesystem::path(pid_file)) << pid;
  return 0;
}

int run_program(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vyn::platform::ChildSetup setup;
  setup.error_stream = vyn::platform::ErrorStream::Inherit;
  auto ran = vyn::platform::run_child(vyn::platform::Command::program(argv[0], std::move(args)),
                                      std::move(setup));
  if (!ran) {
    std::fprintf(stderr, "vyn_test_child: cannot run %s: %s\n", argv[0],
                 ran.error().message().c_str());
    return 1;
  }
  std::fwrite(ran->out.data(), 1, ran->out.size(), stdout);
  return ran->exit_code < 0 ? 1 : ran->exit_code;
}

int measure_program(int argc, char** argv) {
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::string input;
  char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    input.append(buffer, got);
  }
  auto child = vyn::platform::Child::start(
      vyn::platform::Command::program(argv[0], std::vector<std::string>(argv + 1, argv + argc)),
      {.input = std::move(input), .error_stream = vyn::platform::ErrorStream::Inherit});
  if (!child) {
    std::fprintf(stderr, "vyn_test_child: cannot run %s: %s\n", argv[0],
                 child.error().message().c_str());
    return 1;
  }
  auto ran = child->wait();
  child->release();
  if (!ran) return 1;
  std::fwrite(ran->out.data(), 1, ran->out.size(), stdout);
  std::fflush(stdout);
  const auto& usage = child->usage();
  std::fprintf(stderr, "measured cpu_us=%lld peak_bytes=%llu\n",
               usage ? static_cast<long long>(usage->cpu.count()) : -1LL,
               usage ? static_cast<unsigned long long>(usage->peak_memory.value_or(0)) : 0ULL);
  return ran->exit_code < 0 ? 1 : ran->exit_code;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Text mode would write every "\n" as "\r\n"; git writes plain line feeds.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  auto name = argc > 0 ? std::filesystem::path(argv[0]).stem().string() : std::string();
  if (name == "git") return play_git(argc, argv);
  if (name == "hostname") {
    if (env_or("FAKE_HOSTNAME_MODE", "") == "slow") {
      std::fputs("slow-host\n", stdout);
      std::fflush(stdout);
      sleep_seconds(10);
      return 0;
    }
    std::fputs("fake-host\n", stdout);
    return 0;
  }

  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "sleep" && argc > 2) {
    if (argc > 3) std::ofstream(std::filesystem::path(argv[3])) << "running";
    sleep_seconds(std::atoi(argv[2]));
    return 0;
  }
  if (mode == "echo" && argc > 2) {
    std::fputs(argv[2], stdout);
    return 0;
  }
  if (mode == "both" && argc > 3) {
    std::fputs(argv[2], stdout);
    std::fputs(argv[3], stderr);
    return 0;
  }
  if (mode == "big" && argc > 2) {
    std::string chunk(std::strtoul(argv[2], nullptr, 10), 'x');
    std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    return 0;
  }
  if (mode == "parent") {
    auto parent = vyn::platform::parent_pid();
    std::printf("%s", parent ? std::to_string(*parent).c_str() : "none");
    return 0;
  }
  if (mode == "connect" && argc > 2) return connect_and_send(argv[2]);
  if (mode == "cat") return copy_input();
  if (mode == "listen" && argc > 2) return listen_once(argv[2]);
  if (mode == "run" && argc > 2) return run_program(argc - 2, argv + 2);
  if (mode == "linger" && argc > 3) return linger(argv[2], argv[3]);
  if (mode == "measure" && argc > 2) return measure_program(argc - 2, argv + 2);
  if (mode == "hold-lock" && argc > 3) {
    auto lock = vyn::platform::FileLock::acquire(argv[2], std::chrono::seconds(5));
    if (!lock || !*lock) return 3;
    std::ofstream(std::filesystem::path(argv[3])) << "locked";
    sleep_seconds(30);
    return 0;
  }
  return 0;
}
