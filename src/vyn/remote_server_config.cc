/*
 * Turns a list of users and machines into the text of a nats-server configuration in which each
 * user's rights are bound to one machine. Control starts in server_config, which refuses repeats,
 * gets one password per user from disk and hashes it; server_config_text then writes the text,
 * asking engine_permissions for each machine's subjects. Users and hashes are paired by position,
 * so both lists must keep the same order. The text is returned, not written to disk.
 */
#include "vyn/remote_server_config.h"

#include <set>

#include "common/remote_names.h"
#include "platform/file_io.h"
#include "platform/file_mode.h"
#include "platform/password_hash.h"
#include "platform/random.h"

namespace vyn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PASSWORD_BYTES = 24;  // 48 hex digits, 192 bits
constexpr std::size_t MAX_PASSWORD_FILE = 4096;
// JetStream keeps a key-value bucket in a stream named KV_ plus the bucket name, so API subjects
// need this name while the keys themselves lie under $KV and the plain bucket name.
const std::string PRESENCE_STREAM = "KV_" + std::string(PRESENCE_BUCKET);

// The name becomes part of a file name and of a `#` line in the configuration, both without
// escaping, so slashes, dots and line feeds must not pass here.
bool is_valid_user_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// A string as the configuration's double-quoted form, which takes JSON's escapes.
std::string config_string(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a byte of UTF-8 text such as 0xC3 would be negative and pass the test
    // below 0x20; as unsigned it is copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string config_string_list(const std::vector<std::string>& items, std::string_view indent) {
  std::string text = "[\n";
  for (const auto& item : items) text += std::string(indent) + "  " + config_string(item) + "\n";
  return text + std::string(indent) + "]";
}

// The password in `path`, made first when the file is missing. A password is one line; a
// line feed at its end is not part of it.
Result<std::pair<std::string, bool>> password_from(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    auto password = platform::random_hex(PASSWORD_BYTES);
    // The line feed is only in the file: the returned password lacks it, as does one read back
    // later, so both runs hash the same text.
    if (auto error = platform::write_file_no_follow(path, password + "\n")) {
      return std::unexpected(Error::io("cannot write " + path.string() + ": " + error.message()));
    }
    return std::pair{password, true};
  }
  auto text = platform::read_regular_file(path, MAX_PASSWORD_FILE);
  if (!text) {
    return std::unexpected(
        Error::io("cannot read " + path.string() + ": " + text.error().message()));
  }
  std::string password = *text;
  // Takes off any run of line ends, so a file edited by hand that ends in \r\n works too; spaces
  // stay part of the password.
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  if (password.empty()) return std::unexpected(Error::usage(path.string() + " holds no password"));
  return std::pair{password, false};
}

}  // namespace

std::string remote_inbox_prefix(std::string_view machine) {
  return "_INBOX." + subject_token(machine);
}

Result<EngineUser> parse_engine_user(std::string_view text) {
  // Splits at the first colon: `ann:box:1` gives user `ann` and machine `box:1`, and `:box` gives
  // an empty user name, which is refused below.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(Error::usage("'" + std::string(text) + "' is not USER:MACHINE"));
  }
  EngineUser user{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (!is_valid_user_name(user.user)) {
    return std::unexpected(
        Error::usage("'" + user.user + "' is no user name: use ASCII letters, digits, - and _"));
  }
  if (!is_valid_machine_name(user.machine)) {
    return std::unexpected(Error::usage(
        "'" + user.machine + "' is no machine name: use ASCII letters, digits, -, _ and ."));
  }
  return user;
}

// Builds allow lists, so a subject that matches no entry is denied. In the patterns `*` stands for
// one token and `>` for one or more at the end.
EnginePermissions engine_permissions(std::string_view machine) {
  // Machine names may hold dots, which separate tokens in a subject, so the patterns take the
  // token form and not the raw name.
  const std::string self = subject_token(machine);
  const std::string stream(REMOTE_STREAM);
  const std::string api = "$JS.API.";
  EnginePermissions permissions;
  auto& publish = permissions.publish;
  publish.push_back("vyn.msg.*.*." + self + ".*");
  publish.push_back("vyn.rcpt.*." + self);
  publish.push_back(api + "INFO");
  publish.push_back(api + "STREAM.NAMES");  // the client finds a subject's stream by it
  for (const auto& name : {stream, PRESENCE_STREAM}) {
    publish.push_back(api + "STREAM.INFO." + name);
    publish.push_back(api + "STREAM.CREATE." + name);
  }
  const std::pair<std::string, std::string> consumers[] = {
      {message_consumer(machine), message_filter(machine)},
      {receipt_consumer(machine), receipt_filter(machine)}};
  for (const auto& [consumer, filter] : consumers) {
    publish.push_back(api + "CONSUMER.CREATE." + stream + "." + consumer + "." + filter);
    publish.push_back(api + "CONSUMER.INFO." + stream + "." + consumer);
    publish.push_back(api + "CONSUMER.MSG.NEXT." + stream + "." + consumer);
    publish.push_back("$JS.ACK." + stream + "." + consumer + ".>");
  }
  // Presence: its own agents' keys; every machine's may be read.
  publish.push_back("$KV." + std::string(PRESENCE_BUCKET) + "." + self + ".*");
  // Both forms are needed: `>` must match at least one token, so the entry after this one does not
  // cover the bare subject.
  publish.push_back(api + "CONSUMER.CREATE." + PRESENCE_STREAM);
  publish.push_back(api + "CONSUMER.CREATE." + PRESENCE_STREAM + ".>");
  publish.push_back(api + "CONSUMER.DELETE." + PRESENCE_STREAM + ".>");
  publish.push_back(api + "STREAM.MSG.GET." + PRESENCE_STREAM);
  publish.push_back(api + "DIRECT.GET." + PRESENCE_STREAM + ".>");
  publish.push_back("$JS.FC." + PRESENCE_STREAM + ".>");
  permissions.subscribe.push_back(remote_inbox_prefix(machine) + ".>");
  return permissions;
}

std::string server_config_text(const std::vector<EngineUser>& users,
                               const std::vector<std::string>& password_hashes,
                               const std::optional<fs::path>& jetstream_dir) {
  std::string text =
      "# nats-server configuration for vyn: one user a machine, who may send only as that\n"
      "# machine and read only its messages and receipts. Passwords are bcrypt hashes.\n"
      "# Add `listen`, and `tls { cert_file, key_file }` for connections from other machines.\n";
  if (jetstream_dir) {
    text += "jetstream {\n  store_dir: " + config_string(jetstream_dir->string()) + "\n}\n";
  } else {
    text += "jetstream: enabled\n";
  }
  text += "authorization {\n  users: [\n";
  for (std::size_t i = 0; i < users.size(); ++i) {
    const auto permissions = engine_permissions(users[i].machine);
    text += "    # " + users[i].user + " speaks for machine " + users[i].machine + "\n";
    text += "    {\n      user: " + config_string(users[i].user) + "\n";
    // at() throws when there are fewer hashes than users, so a short list never yields a partial
    // configuration.
    text += "      password: " + config_string(password_hashes.at(i)) + "\n";
    text += "      permissions: {\n";
    text +=
        "        publish: { allow: " + config_string_list(permissions.publish, "        ") + " }\n";
    text += "        subscribe: { allow: " + config_string_list(permissions.subscribe, "        ") +
            " }\n";
    text += "      }\n    }\n";
  }
  return text + "  ]\n}\n";
}

Result<ServerConfig> server_config(const std::vector<EngineUser>& users,
                                   const fs::path& password_dir,
                                   const std::optional<fs::path>& jetstream_dir) {
  if (users.empty()) return std::unexpected(Error::usage("name at least one USER:MACHINE"));
  std::set<std::string> user_names;
  std::set<std::string> machines;
  // Runs over the whole list before anything touches the disk, so a refused list leaves no files.
  // Two users for one machine would share its consumers and reply prefix.
  for (const auto& user : users) {
    if (!user_names.insert(user.user).second) {
      return std::unexpected(Error::usage("user " + user.user + " is named twice"));
    }
    if (!machines.insert(user.machine).second) {
      return std::unexpected(Error::usage("machine " + user.machine + " is named twice"));
    }
  }
  if (auto error = platform::create_private_directories(password_dir)) {
    return std::unexpected(
        Error::io("cannot make " + password_dir.string() + ": " + error.message()));
  }
  ServerConfig config;
  std::vector<std::string> hashes;
  for (const auto& user : users) {
    const auto path = password_dir / (user.user + ".password");
    auto password = password_from(path);
    if (!password) return std::unexpected(password.error());
    // The files made stay on disk if a later user fails; the next run then reads them and no
    // longer counts them as made.
    if (password->second) config.made.push_back(path);
    auto hash = platform::bcrypt_hash(password->first);
    if (!hash) {
      return std::unexpected(Error::failed("cannot hash the password of " + user.user + ": " +
                                           hash.error().message()));
    }
    hashes.push_back(std::move(*hash));
  }
  config.text = server_config_text(users, hashes, jetstream_dir);
  return config;
}

}  // namespace vyn
