// `vyn hook EVENT [--host HOST]`: what a coding-agent host runs at its hook events (hooks/).
#include <filesystem>
#include <memory>
#include <string>

#include "command.h"
#include "commands/table.h"
#include "help.h"
#include "hooks/hooks.h"
#include "vyn/console.h"

namespace vyn::cli {
namespace {

// Accepts one of `names`; the help names them in the option's description, not in its value.
CLI::Validator one_of(std::vector<std::string> names, std::string what) {
  // CLI11 takes an empty result as accepted and any other text as the error to show. The names are
  // captured by copy because the validator outlives this call.
  return CLI::Validator(
      [names, what](std::string& value) -> std::string {
        for (const auto& name : names) {
          if (value == name) return "";
        }
        // For a value x and the names a and b, with "host" as the kind, the error reads: no host x
        // (one of: a, b).
        std::string list;
        for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
        return "no " + what + " " + value + " (one of: " + list + ")";
      },
      "");
}

// The host starts as the default one, so --host may be left out; an empty home means that the
// environment decides.
struct HookArgs {
  std::string event;
  std::string host{host_name(DEFAULT_HOOK_HOST)};
  std::string home;
  hooks::HookOptions options;
};

Runner setup_hook(CLI::App& app) {
  auto args = std::make_shared<HookArgs>();
  app.add_option("EVENT", args->event, hook_events_in_words())
      ->required()
      ->type_name("EVENT")
      ->check(one_of(hooks::event_names(), "hook event"));
  app.add_option("--host", args->host, "The host that runs the hook: " + host_names_in_words(true))
      ->type_name("HOST")
      ->check(one_of(host_names(), "host"));
  app.add_option("--home", args->home,
                 "The suite home to act in instead of DWY_HOME's (vyn setup writes it)")
      ->type_name("DIR");
  // The default in the help is read from idle_limit here, before parsing can change it.
  add_whole_number(app, "--timeout", args->options.idle_limit, "SECS",
                   "idle: wait at most SECS (default: " +
                       std::to_string(args->options.idle_limit.count()) + ")");
  return [args](const Context& context) {
    // Dereferenced without a test: the name either passed the check against host_names() or is the
    // default. Every name in that list must therefore be known to host_named.
    args->options.host = *host_named(args->host);
    auto input = read_standard_input();
    if (!input) return report(input.error());
    // The context's invocation is read only on this path, so a hook given --home does not fail for
    // want of a home in the environment.
    if (args->home.empty()) {
      return hooks::run_hook(context.invocation(), args->event, *input, args->options);
    }
    args->options.home = args->home;
    // Built from char8_t so that the path's bytes are read as UTF-8 on every platform, not in the
    // local narrow encoding.
    const std::filesystem::path home(std::u8string(args->home.begin(), args->home.end()));
    return hooks::run_hook(Invocation::from_environment_in(Home::at(home)), args->event, *input,
                           args->options);
  };
}

}  // namespace

Command hook_command() {
  return {"hook",
          "Run a coding-agent host's hook (the host runs it; see vyn setup)",
          false,
          setup_hook,
          "0 done (with the host's JSON on standard output, or nothing); 1 an error that does not "
          "stop the agent; 2 (idle) a message is pending: the host wakes the agent.",
          "$ echo '{\"session_id\":\"7f3c\",\"cwd\":\"/home/me/api\"}' | vyn hook session-start\n"};
}

}  // namespace vyn::cli
