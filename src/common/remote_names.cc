/*
 * Turns machine and agent names into the subjects, filters, consumer names and presence keys used
 * on the engine, and turns subjects and keys back into names. Every builder goes through
 * subject_token, which leaves no dot inside a token, so the parsers can cut at dots first and
 * decode each piece with name_of_token afterwards. Consumer names get one more substitution and
 * have no decoder here. Text that does not parse gives nothing rather than an error.
 */
#include "common/remote_names.h"

#include <array>
#include <vector>

#include "common/perch_path.h"

namespace vyn {
namespace {

constexpr char HEX[] = "0123456789ABCDEF";

bool plain_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Lower-case digits give -1, so `=2e` is refused although `=2E` is a dot.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The pieces are views into `text` and must not outlive it. Empty pieces are kept: `a..b` gives
// three, and name_of_token later refuses the empty one.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // For the last piece `dot` is npos, and substr cuts the huge count at the end of the text.
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Works on the finished token, where `=` is the one character left to replace: `a.b` becomes
// `a=2Eb`, then `a__2Eb`.
std::string consumer_token(std::string_view machine) {
  std::string token;
  for (char c : subject_token(machine)) token += c == '=' ? std::string("__") : std::string(1, c);
  return token;
}

}  // namespace

std::string subject_token(std::string_view name) {
  if (name.empty()) return "=";
  std::string token;
  for (char c : name) {
    if (plain_token_char(c)) {
      token += c;
      continue;
    }
    // Unsigned first: where char is signed, 0xC3 would be negative and the shift would index
    // outside HEX. As a byte it gives 12 and 3, so `=C3`.
    const auto byte = static_cast<unsigned char>(c);
    token += '=';
    token += HEX[byte >> 4];
    token += HEX[byte & 0xF];
  }
  return token;
}

std::optional<std::string> name_of_token(std::string_view token) {
  if (token == "=") return std::string();
  if (token.empty()) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (plain_token_char(token[i])) {
      name += token[i];
      continue;
    }
    // Both digits must lie inside the token: in `a=2` the `=` is at 1, and 1 + 2 reaches the size
    // 3, so it is refused.
    if (token[i] != '=' || i + 2 >= token.size()) return std::nullopt;
    const int high = hex_value(token[i + 1]);
    const int low = hex_value(token[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return name;
}

std::string message_subject(std::string_view to_machine, std::string_view to_id,
                            std::string_view from_machine, std::string_view from_id) {
  return "vyn.msg." + subject_token(to_machine) + "." + subject_token(to_id) + "." +
         subject_token(from_machine) + "." + subject_token(from_id);
}

std::string message_filter(std::string_view machine) {
  return "vyn.msg." + subject_token(machine) + ".>";
}

std::string receipt_subject(std::string_view sender_machine, std::string_view receiver_machine) {
  return "vyn.rcpt." + subject_token(sender_machine) + "." + subject_token(receiver_machine);
}

std::string receipt_filter(std::string_view sender_machine) {
  return "vyn.rcpt." + subject_token(sender_machine) + ".>";
}

std::string message_consumer(std::string_view machine) { return "msg-" + consumer_token(machine); }

std::string receipt_consumer(std::string_view machine) { return "rcpt-" + consumer_token(machine); }

std::string presence_key(std::string_view machine, std::string_view id) {
  return subject_token(machine) + "." + subject_token(id);
}

std::optional<MessageRoute> parse_message_subject(std::string_view subject) {
  auto parts = split_dots(subject);
  if (parts.size() != 6 || parts[0] != "vyn" || parts[1] != "msg") return std::nullopt;
  std::array<std::optional<std::string>, 4> names{name_of_token(parts[2]), name_of_token(parts[3]),
                                                  name_of_token(parts[4]), name_of_token(parts[5])};
  for (const auto& name : names) {
    if (!name) return std::nullopt;
  }
  return MessageRoute{*names[0], *names[1], *names[2], *names[3]};
}

std::optional<std::pair<std::string, std::string>> parse_presence_key(std::string_view key) {
  auto parts = split_dots(key);
  if (parts.size() != 2) return std::nullopt;
  auto machine = name_of_token(parts[0]);
  auto id = name_of_token(parts[1]);
  if (!machine || !id) return std::nullopt;
  return std::pair{std::move(*machine), std::move(*id)};
}

bool is_valid_machine_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  for (char c : name) {
    if (!plain_token_char(c) && c != '.') return false;
  }
  return true;
}

std::optional<RemoteAddress> parse_remote_address(std::string_view text) {
  // A machine name cannot hold an `@`, so only the last one can be the separator; earlier ones
  // stay in the id for is_valid_perch_id to judge.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view id = text.substr(0, at);
  std::string_view machine = text.substr(at + 1);
  if (!is_valid_perch_id(id) || !is_valid_machine_name(machine)) return std::nullopt;
  return RemoteAddress{std::string(id), std::string(machine)};
}

}  // namespace vyn
