// `vyn remote server-config USER:MACHINE... [--password-dir DIR] [--jetstream-dir DIR]`: prints
// a nats-server configuration in which each person (or machine) is a user of its own that may
// send only as its machine and read only its machine's messages, with its password kept as a
// bcrypt hash and the password itself in a file of its own, never printed.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "commands/table.h"
#include "output.h"
#include "vyn/remote_server_config.h"

namespace vyn::cli {
namespace {

struct ServerConfigArgs {
  std::vector<std::string> users;
  std::string password_dir = "vyn-passwords";
  std::optional<std::string> jetstream_dir;
};

int run_server_config(const ServerConfigArgs& args) {
  std::vector<EngineUser> users;
  for (const auto& text : args.users) {
    auto user = parse_engine_user(text);
    if (!user) return report(user.error());
    users.push_back(std::move(*user));
  }
  std::optional<std::filesystem::path> jetstream_dir;
  if (args.jetstream_dir) jetstream_dir = *args.jetstream_dir;
  auto config = server_config(users, args.password_dir, jetstream_dir);
  if (!config) return report(config.error());
  for (const auto& made : config->made) {
    print_error("made a password in " + made.string() + " (for its user; it is not shown)");
  }
  write_out(config->text);
  return EXIT_OK;
}

Runner setup_remote(CLI::App& app) {
  auto action = std::make_shared<std::string>();
  auto args = std::make_shared<ServerConfigArgs>();
  app.add_option("ACTION", *action, "What to do: server-config")->required()->type_name("ACTION");
  app.add_option("USER", args->users,
                 "server-config: USER:MACHINE, a user on the engine and the machine it speaks "
                 "for (alice:laptop)")
      ->type_name("USER");
  app.add_option("--password-dir", args->password_dir,
                 "server-config: where each user's password file (USER.password) is, or is made")
      ->type_name("DIR");
  app.add_option("--jetstream-dir", args->jetstream_dir,
                 "server-config: where the server stores its streams")
      ->type_name("DIR");
  return [action, args](const Context&) {
    if (*action == "server-config") return run_server_config(*args);
    return report(Error::usage("remote: '" + *action + "' is no action; use server-config"));
  };
}

}  // namespace

Command remote_command() {
  return {"remote",
          "Set up the engine that carries messages to agents on other machines",
          false,
          setup_remote,
          "0 done; 2 a usage error, or a password file that cannot be read or made.",
          "$ vyn remote server-config alice:laptop bob:buildbox > nats-server.conf\n"};
}

}  // namespace vyn::cli
