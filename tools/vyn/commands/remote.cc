// `vyn remote add|status|remove|serve`: the engine this home sends through to agents on other
// machines, and its bridge; `vyn remote server-config USER:MACHINE...`: prints a nats-server
// configuration in which each person (or machine) is a user of its own that may send only as
// its machine and read only its machine's messages, with its password kept as a bcrypt hash
// and the password itself in a file of its own, never printed.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "commands/table.h"
#include "output.h"
#include "vyn/remote.h"
#include "vyn/remote_server_config.h"

namespace vyn::cli {

namespace {

using json = nlohmann::json;

// How long `remote add` gives the bridge to connect and find or make its stream.
constexpr std::chrono::seconds CHECK_LIMIT{15};

// One set of options serves all the actions, and each action reads only its own: --creds given
// with status, for instance, is parsed and then has no effect.
struct RemoteArgs {
  std::string action;
  std::vector<std::string> words;  // add: the URLs; server-config: USER:MACHINE each
  std::optional<std::string> creds;
  std::optional<std::string> user;
  std::optional<std::string> password_file;
  std::optional<std::string> tls_ca;
  std::optional<std::string> machine;
  std::string password_dir = "vyn-passwords";
  std::optional<std::string> jetstream_dir;
};

int run_server_config(const RemoteArgs& args) {
  std::vector<EngineUser> users;
  // Every word is parsed before server_config is called, so a malformed USER:MACHINE at the end of
  // the list stops the command before that call makes any password file.
  for (const auto& text : args.words) {
    auto user = parse_engine_user(text);
    if (!user) return report(user.error());
    users.push_back(std::move(*user));
  }
  std::optional<std::filesystem::path> jetstream_dir;
  if (args.jetstream_dir) jetstream_dir = *args.jetstream_dir;
  auto config = server_config(users, args.password_dir, jetstream_dir);
  if (!config) return report(config.error());
  // These notices go to standard error because standard output is the configuration itself,
  // usually redirected into a file, and must hold nothing else.
  for (const auto& made : config->made) {
    print_error("made a password in " + made.string() + " (for its user; it is not shown)");
  }
  write_out(config->text);
  return EXIT_OK;
}

// Splits at commas and drops empty pieces: "a,,b" gives a and b, and "," gives an empty list,
// which add refuses. Spaces are kept as part of a URL.
std::vector<std::string> split_urls(const std::string& text) {
  std::vector<std::string> urls;
  std::stringstream in(text);
  std::string url;
  while (std::getline(in, url, ',')) {
    if (!url.empty()) urls.push_back(url);
  }
  return urls;
}

int add(const RemoteArgs& args, const Context& context) {
  // Exactly one word is taken, so URLs separated by spaces instead of commas are refused rather
  // than partly used.
  if (args.words.size() != 1) {
    return report(Error::usage(
        "remote add: give the engine's URL (nats://HOST:PORT), or several separated by commas"));
  }
  // All the checks on the options come before save_remote_settings, so a usage error leaves the
  // settings of the home as they were.
  if (args.creds && args.user) {
    return report(Error::usage("remote add: give --creds or --user, not both"));
  }
  if (args.password_file && !args.user) {
    return report(Error::usage("remote add: --password-file goes with --user"));
  }
  RemoteSettings settings;
  settings.servers = split_urls(args.words.front());
  // A word such as "," passes the count above and still holds no URL.
  if (settings.servers.empty()) return report(Error::usage("remote add: no URL given"));
  settings.creds_file = args.creds;
  settings.user = args.user;
  settings.password_file = args.password_file;
  settings.tls_ca = args.tls_ca;
  settings.machine = args.machine ? *args.machine : default_machine_name();
  // The default name goes through the same check as one given with --machine, so a host name with
  // other characters is refused here and the user has to choose a name.
  if (!is_valid_machine_name(settings.machine)) {
    return report(Error::usage(
        "remote add: --machine takes a name of letters, digits, '-', '_' and '.' (up to 64)"));
  }
  // Saved before the check, since check_remote is given only the home and not these settings.
  if (auto saved = save_remote_settings(context.home(), settings); !saved) {
    return report(saved.error());
  }
  // A failed check does not undo the save: the command ends with the error, and its text says that
  // the settings are kept, so an engine that is merely down need not be added again.
  auto checked = check_remote(context.home(), CHECK_LIMIT);
  if (!checked) {
    return report(
        in_context("remote add: the settings are saved, but the bridge says: ", checked.error()));
  }
  const std::string human = "engine recorded for machine " + settings.machine + "; " + *checked;
  return print(
      context,
      json{{"machine", settings.machine}, {"servers", settings.servers}, {"checked", *checked}}
          .dump(),
      human + "\n", EXIT_OK);
}

// Builds the bridge's part of the status line by line of evidence: a bridge that runs but has made
// no report is just "running", while one with a report reads like "running, pid 42, not connected
// (timed out)". When it is not running, any report is ignored.
std::string bridge_words(const RemoteStatus& status) {
  if (!status.running) return "not running";
  std::string words = "running";
  if (status.bridge) {
    words += ", pid " + std::to_string(status.bridge->pid);
    words += status.bridge->connected ? ", connected" : ", not connected";
    if (!status.bridge->error.empty()) words += " (" + status.bridge->error + ")";
  }
  return words;
}

int status(const Context& context) {
  auto found = remote_status(context.home());
  if (!found) return report(found.error());
  // Having no engine is a normal state and not an error: it exits with EXIT_OK, and its JSON has
  // the single key engine, set to null, so a reader must test that before looking for the others.
  if (!found->settings) {
    return print(context, R"({"engine":null})",
                 "no engine configured: every agent is on this machine\n", EXIT_OK);
  }
  const RemoteSettings& settings = *found->settings;
  std::string servers;
  // Joins the URLs with commas, the form that add accepts.
  for (const auto& url : settings.servers) servers += (servers.empty() ? "" : ",") + url;
  // The bridge's report may be absent; an empty stream name and a count of 0 then stand in for it.
  // The text shows the empty name as "unknown", while the JSON keeps the empty string.
  const std::string stream = found->bridge ? found->bridge->stream : "";
  const std::int64_t incoming = found->bridge ? found->bridge->incoming : 0;
  // The undeliverable count appears in the text only when it is not zero; the JSON below carries
  // it every time.
  std::string human = "engine   " + servers + "\n" + "machine  " + settings.machine + "\n" +
                      "bridge   " + bridge_words(*found) + "\n" + "stream   " +
                      (stream.empty() ? "unknown" : stream) + "\n" + "outgoing " +
                      std::to_string(found->outgoing_queued) + " queued, " +
                      std::to_string(found->outgoing_stored) + " stored by the engine, " +
                      std::to_string(found->outgoing_delivered) + " delivered" +
                      (found->outgoing_undeliverable
                           ? ", " + std::to_string(found->outgoing_undeliverable) + " undeliverable"
                           : "") +
                      "\n" + "incoming " + std::to_string(incoming) + " waiting at the engine\n";
  // The pid and connected fields look at running first, so a report left by a bridge that has
  // ended gives pid 0 and false instead of old values. The stream and incoming fields are taken
  // from the report whether the bridge runs or not.
  json out = {{"engine", settings.servers},
              {"machine", settings.machine},
              {"bridge",
               {{"running", found->running},
                {"pid", found->running && found->bridge ? found->bridge->pid : 0},
                {"connected", found->running && found->bridge && found->bridge->connected}}},
              {"stream", stream},
              {"outgoing",
               {{"queued", found->outgoing_queued},
                {"stored", found->outgoing_stored},
                {"delivered", found->outgoing_delivered},
                {"undeliverable", found->outgoing_undeliverable}}},
              {"incoming", incoming}};
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw instead and no status would be printed.
  return print(context, out.dump(-1, ' ', false, json::error_handler_t::replace), human, EXIT_OK);
}

int remove(const Context& context) {
  auto found = load_remote_settings(context.home());
  // Only settings that were read and found absent end here. When reading them failed, the code
  // goes on to remove them, so a settings file that cannot be understood can still be cleared.
  if (found && !*found) {
    return print(context, R"({"removed":false})", "no engine configured: nothing to remove\n",
                 EXIT_OK);
  }
  if (auto removed = remove_remote_settings(context.home()); !removed) {
    return report(removed.error());
  }
  return print(context, R"({"removed":true})",
               "engine forgotten: every agent is on this machine again (a running bridge ends "
               "within a second; what its outbox holds stays there)\n",
               EXIT_OK);
}

int serve(const Context& context) {
  auto found = load_remote_settings(context.home());
  // Unlike remove, serve needs settings it can read, so a failed load and a home with no engine
  // are separate errors.
  if (!found) return report(found.error());
  if (!*found)
    return report(Error::usage("remote serve: no engine configured (vyn remote add URL)"));
  return report(serve_remote(context.home()));
}

Runner setup_remote(CLI::App& app) {
  auto args = std::make_shared<RemoteArgs>();
  // The list of names checked here must match the tests in the runner below: a name added here
  // alone would end up in serve, the last case.
  app.add_option("ACTION", args->action, "add, status, remove, serve or server-config")
      ->required()
      ->check(CLI::IsMember({"add", "status", "remove", "serve", "server-config"}))
      ->type_name("ACTION");
  // Not required by the parser, because status, remove and serve take no words; add checks the
  // count itself.
  app.add_option("WORDS", args->words,
                 "add: the engine's URL, or several separated by commas (nats://HOST:PORT); "
                 "server-config: USER:MACHINE for each user on the engine and the machine it "
                 "speaks for (alice:laptop)")
      ->type_name("WORDS");
  app.add_option("--creds", args->creds, "For add: a NATS credentials file")->type_name("FILE");
  app.add_option("--user", args->user, "For add: the engine's user name")->type_name("NAME");
  app.add_option("--password-file", args->password_file,
                 "For add: the file that holds the user's password (read by the bridge when it "
                 "connects; never shown or stored elsewhere)")
      ->type_name("FILE");
  app.add_option("--tls-ca", args->tls_ca,
                 "For add: the certificate authority that signed the engine's certificate (TLS)")
      ->type_name("FILE");
  app.add_option("--machine", args->machine,
                 "For add: this machine's name on the engine (default: its host name)")
      ->type_name("NAME");
  app.add_option("--password-dir", args->password_dir,
                 "For server-config: where each user's password file (USER.password) is, or is "
                 "made (default vyn-passwords)")
      ->type_name("DIR");
  app.add_option("--jetstream-dir", args->jetstream_dir,
                 "For server-config: where the server stores its streams")
      ->type_name("DIR");
  return [args](const Context& context) {
    // The configuration is for the engine's machine, and needs no bridge here.
    if (args->action == "server-config") return run_server_config(*args);
    // From here on the actions need the bridge in this build, even status and remove. The test
    // stands after server-config so that a build without it can still write a configuration.
    if (!bridge_built()) return report(Error::usage(std::string(NO_BRIDGE_HERE)));
    if (args->action == "add") return add(*args, context);
    if (args->action == "status") return status(context);
    if (args->action == "remove") return remove(context);
    // The parser has let through only five names and four are dealt with above, so this is serve.
    return serve(context);
  };
}

}  // namespace

Command remote_command() {
  return {"remote",
          "Send to agents on other machines through an engine (NATS JetStream)",
          true,
          setup_remote,
          "0 done; 2 a usage error, settings that cannot be written, a bridge that cannot reach "
          "the engine, a build without the bridge, or a password file that cannot be read or "
          "made.",
          "$ vyn remote server-config alice:laptop bob:buildbox > nats-server.conf\n"
          "$ vyn remote add nats://build.example:4222 --user alice --password-file "
          "vyn-passwords/alice.password\n"};
}

}  // namespace vyn::cli
