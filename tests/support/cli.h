// Running the vyn command-line tool as a child process, for the tests of the tool. The child
// inherits this process's environment, DWY_HOME included; its standard input is the null
// device unless the case runs it through a POSIX shell.
#pragma once

#include <string>
#include <vector>

namespace vyn::test {

struct CliResult {
  std::string out;
  std::string err;
  int code = -1;
};

// Runs the tool with `args`; Windows line ends in its output are read as plain line feeds.
CliResult vyn_cli(const std::vector<std::string>& args);

// Runs `script` with /bin/sh, where "$VYN" names the tool (POSIX only: for pipes, redirections
// and devices such as /dev/full).
CliResult vyn_shell(const std::string& script);

std::vector<std::string> lines_of(const std::string& text);

}  // namespace vyn::test
