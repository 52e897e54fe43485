// Child processes started from an argument vector, with their output collected.
//
// The program is looked up on the search path and started directly, never through a shell,
// so no argument can change what runs. Standard input comes from the null device; standard
// output, and standard error when asked for, go to pipes that `collect` drains together so
// that neither can stall the child. A Child belongs to one thread, except pid(), which a
// watchdog may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace vyn::platform {

struct ChildOutput {
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error (empty when not captured)
  int exit_code = -1;  // the exit code; -1 when the child ended by a signal
};

class Child {
 public:
  // Starts `program` with `args` (not including the program name). When `capture_stderr`
  // is false, standard error goes to the null device. On Windows the child gets no console
  // window (CREATE_NO_WINDOW).
  static std::expected<Child, std::error_code> spawn(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     bool capture_stderr);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills a child that is still running and releases it.
  ~Child();

  std::uint32_t pid() const { return pid_; }

  // Reads both pipes to their end and waits for the child to exit, but does not release it:
  // on POSIX the exited child stays a zombie (so its pid cannot be reused) until release().
  // Returns early, with whatever was read, once `abandon` becomes true (checked at least
  // every few milliseconds); the caller then reports a time-out and ignores the output. This
  // keeps a grandchild that inherited the pipes from holding the caller.
  std::expected<ChildOutput, std::error_code> collect(const std::atomic<bool>& abandon);

  // Releases the exited child (reaps it on POSIX, closes its handle on Windows). Waits for it
  // to end first if it has not.
  void release();

 private:
  Child() = default;
  std::uint32_t pid_ = 0;
  std::intptr_t process_ = -1;  // Windows process handle
  std::intptr_t out_ = -1;      // read ends of the pipes
  std::intptr_t err_ = -1;
  bool released_ = false;
};

}  // namespace vyn::platform
