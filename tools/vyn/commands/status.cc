// `vyn status [TEXT] [--clear] [--from ID]`: sets, clears or shows this agent's one-line
// status, which `vyn list`, the hooks' context and the MCP `list` tool show beside it.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "commands/table.h"
#include "vyn/display.h"
#include "vyn/status.h"

namespace vyn::cli {

namespace {

struct StatusArgs {
  // A status typed without quotes arrives as one entry a word; joined_words makes them one text
  // before it is stored.
  std::vector<std::string> text;
  bool clear = false;
  std::optional<std::string> from;
};

// The object holds the status key either way, as null when the agent has none, so a reader can
// tell no status from a missing field.
std::string serialized(const std::string& id, const std::optional<std::string>& status) {
  nlohmann::json out{{"id", id}, {"status", nullptr}};
  if (status) out["status"] = *status;
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default one
  // would throw; -1 keeps the output on one line.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string rendered(const std::string& id, const std::optional<std::string>& status) {
  if (!status) return terminal_safe(id) + " has no status\n";
  return terminal_safe(id) + ": " + terminal_safe(*status) + "\n";
}

Runner setup_status(CLI::App& app) {
  auto options = std::make_shared<StatusArgs>();
  app.add_option("TEXT", options->text,
                 "The status, one line of at most 200 characters, its words joined by spaces; "
                 "without it the status is shown");
  app.add_flag("--clear", options->clear, "Take the status away");
  app.add_option("--from", options->from, "The agent's id (default: $VYN)")->type_name("ID");
  return [options](const Context& context) {
    // --from wins over the invocation's own id.
    const std::string id = options->from.value_or(context.invocation().agent_id.value_or(""));
    if (options->clear && !options->text.empty()) {
      return report(Error::usage("status takes a TEXT or --clear, not both"));
    }
    if (options->clear || !options->text.empty()) {
      const std::string text = options->clear ? std::string() : joined_words(options->text);
      // A single empty word in quotes gets this far, since the list then holds one entry; without
      // this check it would hand set_status the same empty text as --clear does.
      if (!options->clear && text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return report(Error::usage("the status is empty: to take it away, use --clear"));
      }
      if (auto set = set_status(context.home(), id, text); !set) return report(set.error());
    }
    // Setting and clearing also end here, so what is printed is read back from the home rather
    // than taken from the arguments.
    auto shown = agent_status(context.home(), id);
    if (!shown) return report(shown.error());
    return print(context, serialized(id, *shown), rendered(id, *shown), EXIT_OK);
  };
}

}  // namespace

Command status_command() {
  return {"status",
          "Set, clear or show this agent's one-line status",
          true,
          setup_status,
          "0 set, cleared or shown; 1 the agent has no perch; 2 a usage error (no id, a status "
          "too long or with control characters), or it could not be written.",
          "$ vyn status \"working on the parser\"\n$ vyn status --clear\n"};
}

}  // namespace vyn::cli
