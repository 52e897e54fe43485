#include "support/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/build_paths.h"

namespace vyn::test {

namespace {

// A Windows console program ends its lines with CR LF; the cases compare plain LF lines.
std::string console_text(std::string text) {
  if (!platform::is_windows()) return text;
  // In "a\r\nb" the CR at index 1 goes and the search resumes there, on the LF. A CR with no LF
  // after it stays.
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);
  }
  return text;
}

// Waits for the child to end and returns what it printed.
CliResult finish(platform::Child& child) {
  auto output = child.wait();
  child.release();
  EXPECT_TRUE(output.has_value());
  if (!output) return {};
  return {console_text(output->out), console_text(output->err), output->exit_code, child.usage()};
}

// Throws on failure because a RunningCli needs a started child to initialise its member.
platform::Child spawn(const std::string& program, const std::vector<std::string>& args,
                      platform::ChildSetup setup = {}) {
  setup.error_stream = platform::ErrorStream::Capture;
  auto child = platform::Child::start(platform::Command::program(program, args), std::move(setup));
  if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error().message());
  return std::move(*child);
}

CliResult run_child(const std::string& program, const std::vector<std::string>& args) {
  auto child = platform::Child::start(platform::Command::program(program, args),
                                      {.error_stream = platform::ErrorStream::Capture});
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  return finish(*child);
}

}  // namespace

CliResult vyn_cli(const std::vector<std::string>& args) { return run_child(VYN_CLI, args); }

CliResult vyn_cli_fed(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  platform::Child child = spawn(VYN_CLI, args, {.input = input, .extra_env = env});
  return finish(child);
}

CliResult vyn_cli_measured(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> measured{"measure", VYN_CLI};
  measured.insert(measured.end(), args.begin(), args.end());
  platform::Child child = spawn(VYN_TEST_CHILD, measured, {.input = input});
  CliResult result = finish(child);
  const auto at = result.err.rfind("measured cpu_us=");
  if (at == std::string::npos) return result;
  long long cpu_us = -1;
  unsigned long long peak = 0;
  if (std::sscanf(result.err.c_str() + at, "measured cpu_us=%lld peak_bytes=%llu", &cpu_us,
                  &peak) == 2 &&
      cpu_us >= 0) {
    result.usage =
        platform::ChildUsage{std::chrono::microseconds(cpu_us),
                             peak > 0 ? std::optional<std::uint64_t>(peak) : std::nullopt};
  } else {
    result.usage.reset();
  }
  result.err.erase(at);
  return result;
}

CliResult vyn_cli_at(const std::string& program, const std::vector<std::string>& args) {
  return run_child(program, args);
}

CliResult vyn_shell(const std::string& script) {
  // With -c, sh takes the argument after the script as $0, so the tool's path needs no quoting
  // inside the script text.
  return run_child("sh", {"-c", "VYN=\"$0\"; " + script, VYN_CLI});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line feed adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

RunningCli::RunningCli(const std::vector<std::string>& args) : child_(spawn(VYN_CLI, args)) {
  pid_ = child_.pid();
  // Started last, once every member exists and the pid is copied, since the thread uses the child
  // and writes the result.
  reader_ = std::thread([this] { result_ = finish(child_); });
}

RunningCli::RunningCli(const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::pair<std::string, std::string>>& env)
    : child_(spawn(VYN_CLI, args, {.input = input, .extra_env = env})) {
  pid_ = child_.pid();
  reader_ = std::thread([this] { result_ = finish(child_); });
}

RunningCli::RunningCli(const std::vector<std::string>& args, OpenInput)
    : child_(spawn(VYN_CLI, args, {.open_input = true})) {
  pid_ = child_.pid();
  input_ = child_.take_input();
  reader_ = std::thread([this] { result_ = finish(child_); });
}

RunningCli::~RunningCli() {
  input_.close();
  if (reader_.joinable()) {
    platform::terminate_pid(pid_);
    reader_.join();
  }
}

CliResult RunningCli::wait() {
  // A second call skips the join and returns the stored result again.
  if (reader_.joinable()) reader_.join();
  return result_;
}

CliResult RunningCli::kill() {
  platform::terminate_pid(pid_);
  return wait();
}

}  // namespace vyn::test
