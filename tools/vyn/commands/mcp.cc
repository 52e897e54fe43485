// `vyn mcp [--id ID]`: the Model Context Protocol server a coding-agent host starts (mcp/).
#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "commands/table.h"
#include "mcp/server.h"
#include "vyn/console.h"
#include "vyn/remote.h"

#ifndef VYN_VERSION
// The fallback for a build that does not define the version, so that the file still compiles and
// the server has some text to report.
#define VYN_VERSION "unknown"
#endif

namespace vyn::cli {
namespace {

Runner setup_mcp(CLI::App& app) {
  auto id = std::make_shared<std::optional<std::string>>();
  app.add_option("--id", *id,
                 "The agent this server is (default: $VYN, else the id the host's session-start "
                 "hook recorded)")
      ->type_name("ID");
  return [id](const Context& context) {
    // A person who typed `vyn mcp` sees a server waiting for JSON-RPC lines: say so, once.
    if (input_is_terminal()) {
      print_error(
          "mcp is started by a coding-agent host, which talks to it on standard input "
          "and output: register it with vyn setup HOST (or claude mcp add --scope user "
          "vyn -- vyn mcp); Ctrl-D ends it");
    }
    start_bridge_on_demand(context.home());
    mcp::ServerOptions options;
    options.id = *id;
    options.version = VYN_VERSION;
    return mcp::serve_stdio(context.invocation(), options);
  };
}

}  // namespace

Command mcp_command() {
  return {"mcp",
          "Serve the Model Context Protocol on standard input and output",
          false,
          setup_mcp,
          "0 at the end of input; 2 a usage error.",
          "$ claude mcp add --scope user vyn -- vyn mcp\n"};
}

}  // namespace vyn::cli
