// The receiving side's commands: listen, recv, ring and whoami.
//
// add_receive_commands registers the four subcommands and their options on the tool's
// CLI11 application; run_receive_command runs the one that was parsed. Errors go to standard
// error starting with "vyn: "; messages and outcomes go to standard output, flushed after
// each one. Main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vyn::cli {

struct ReceiveOptions {
  bool json = false;
  std::string id;  // listen, recv: the agent (default $VYN)
  // listen
  bool once = false;
  std::optional<int> timeout_secs;
  std::optional<std::string> exec;
  // recv
  std::optional<long long> max;
  bool peek = false;
  // ring
  std::string target;
  std::string body;
  std::optional<std::string> from;
  int wait_secs = 60;
};

struct ReceiveCommands {
  CLI::App* listen = nullptr;
  CLI::App* recv = nullptr;
  CLI::App* ring = nullptr;
  CLI::App* whoami = nullptr;
  std::shared_ptr<ReceiveOptions> options;
};

ReceiveCommands add_receive_commands(CLI::App& app);

// The exit status of the command that was parsed, or nothing when none of the four was.
std::optional<int> run_receive_command(const ReceiveCommands& commands);

}  // namespace vyn::cli
