#include "support/cli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "platform/child_process.h"
#include "platform/system.h"
#include "support/build_paths.h"

namespace vyn::test {

namespace {

// A Windows console program ends its lines with CR LF; the cases compare plain LF lines.
std::string console_text(std::string text) {
  if (!platform::is_windows()) return text;
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);
  }
  return text;
}

CliResult run_child(const std::string& program, const std::vector<std::string>& args) {
  static const std::atomic<bool> never{false};
  auto child = platform::Child::spawn(program, args, true);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto output = child->collect(never);
  child->release();
  EXPECT_TRUE(output.has_value());
  if (!output) return {};
  return {console_text(output->out), console_text(output->err), output->exit_code};
}

}  // namespace

CliResult vyn_cli(const std::vector<std::string>& args) { return run_child(VYN_CLI, args); }

CliResult vyn_shell(const std::string& script) {
  return run_child("sh", {"-c", "VYN=\"$0\"; " + script, VYN_CLI});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vyn::test
