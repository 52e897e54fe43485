// Running the vyn command-line tool as a child process, for the tests of the tool. The child
// inherits this process's environment, DWY_HOME included; its standard input is the null
// device unless the case runs it through a POSIX shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_process.h"

namespace vyn::test {

struct CliResult {
  std::string out;
  std::string err;
  int code = -1;
  std::optional<platform::ChildUsage> usage;  // what the child used, when the system told
};

// Runs the tool with `args`; Windows line ends in its output are read as plain line feeds.
CliResult vyn_cli(const std::vector<std::string>& args);

// Runs the tool with `args`, `input` on its standard input and `env` added to its environment.
CliResult vyn_cli_fed(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& env = {});

// vyn_cli_fed run from the small test child, which measures it: `usage` is the tool's own
// (a child's peak memory on Linux includes the memory of the process that started it).
CliResult vyn_cli_measured(const std::vector<std::string>& args, const std::string& input);

// The same for the tool at `program`: a copy of it elsewhere, or the tool by a full path for a
// case that works in another directory (under Wine the build's paths name the drive of the
// directory the test started in).
CliResult vyn_cli_at(const std::string& program, const std::vector<std::string>& args);

// Runs `script` with /bin/sh, where "$VYN" names the tool (POSIX only: for pipes, redirections
// and devices such as /dev/full).
CliResult vyn_shell(const std::string& script);

std::vector<std::string> lines_of(const std::string& text);

// A `vyn` running beside the test, its output read all along so that a listener printing
// many messages never blocks on a full pipe. The child inherits DWY_HOME and VYN. Ended at
// once, should it still run, when this goes.
class RunningCli {
 public:
  explicit RunningCli(const std::vector<std::string>& args);
  // With `input` on its standard input and `env` added to its environment.
  RunningCli(const std::vector<std::string>& args, const std::string& input,
             const std::vector<std::pair<std::string, std::string>>& env);
  // With its standard input open for write_input(), until close_input(): for a conversation
  // with a server such as `vyn mcp`.
  struct OpenInput {};
  RunningCli(const std::vector<std::string>& args, OpenInput);
  ~RunningCli();
  RunningCli(const RunningCli&) = delete;
  RunningCli& operator=(const RunningCli&) = delete;

  std::uint32_t pid() const { return pid_; }
  // Writes to its open input; false when it no longer reads it (it has ended).
  bool write_input(const std::string& text) { return input_.write(text); }
  void close_input() { input_.close(); }
  // Waits for it to end by itself.
  CliResult wait();
  // Ends it at once (as SIGKILL does) and returns what it printed before.
  CliResult kill();

 private:
  platform::Child child_;
  platform::InputPipe input_;
  std::uint32_t pid_ = 0;
  std::thread reader_;
  CliResult result_;
};

}  // namespace vyn::test
