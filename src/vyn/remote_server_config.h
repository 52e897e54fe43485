// The engine's side of agents on several machines: a nats-server configuration for a list of
// people (or machines), each a user of its own who may send only as its own machine and read
// only its own machine's messages and receipts.
//
// Each user may publish the messages that name its machine as the sender
// (`vyn.msg.*.*.<machine>.*`), the receipts its machine gives (`vyn.rcpt.*.<machine>`), its
// own agents' presence keys, and the JetStream API calls its bridge makes: find or create the
// stream and the presence bucket, create, look up and pull its own two durable consumers
// (created only with the filter in the subject, which the server checks against the
// consumer's), and acknowledge what they deliver. It may subscribe only under its own reply
// prefix, `_INBOX.<machine>`, where the replies to its requests (pulled messages among them)
// arrive, so no user reads another's replies. Passwords are kept as bcrypt hashes; each
// user's password lies in a file of its own (0600), made with a random password when missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vyn {

// The reply prefix a machine's bridge gives its connection (natsOptions_SetCustomInboxPrefix):
// `_INBOX.<machine token>`.
std::string remote_inbox_prefix(std::string_view machine);

struct EngineUser {
  std::string user;     // the user name on the engine: ASCII letters, digits, `-`, `_`
  std::string machine;  // the machine it speaks for (a valid machine name)
};

// "USER:MACHINE"; a usage error with the reason otherwise.
Result<EngineUser> parse_engine_user(std::string_view text);

struct EnginePermissions {
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
};
EnginePermissions engine_permissions(std::string_view machine);

// The configuration text for `users` with their password hashes (one each, in order): JetStream
// (storing in `jetstream_dir` when given) and the users' permissions.
std::string server_config_text(const std::vector<EngineUser>& users,
                               const std::vector<std::string>& password_hashes,
                               const std::optional<std::filesystem::path>& jetstream_dir);

struct ServerConfig {
  std::string text;
  std::vector<std::filesystem::path> made;  // the password files made now (the others existed)
};

// The configuration for `users` (no user or machine twice), reading each password from
// `password_dir`/USER.password and making that file first (0600, a random password) when
// it is missing.
Result<ServerConfig> server_config(const std::vector<EngineUser>& users,
                                   const std::filesystem::path& password_dir,
                                   const std::optional<std::filesystem::path>& jetstream_dir);

}  // namespace vyn
