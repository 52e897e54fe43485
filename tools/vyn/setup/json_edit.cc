// Editing a JSON configuration file (Claude Code, Gemini CLI) as an ordered_json document, so
// that every key keeps its place.
#include <algorithm>
#include <string_view>
#include <vector>

#include "setup/config_edit.h"
#include "setup/config_scan.h"

namespace vyn::cli::setup {
// A namespace of its own: a unity build compiles the JSON and the TOML editor together.
namespace json_form {
namespace {

bool is_blank_text(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string parse_message(const Json::parse_error& error) {
  std::string_view message = error.what();
  if (auto tag_end = message.find("] "); tag_end != std::string_view::npos) {
    message.remove_prefix(tag_end + 2);
  }
  return std::string(message);
}

// The document in `text`; an empty file counts as an empty object. Comments are read past
// when the host allows them; the text was scanned for its depth before.
Result<Json> parse_document(const std::string& text, bool comments) {
  if (is_blank_text(text)) return Json::object();
  Json root;
  try {
    root = Json::parse(text, nullptr, true, comments);
  } catch (const Json::parse_error& error) {
    return std::unexpected(Error::corrupt(" is not valid JSON (" + parse_message(error) + ")"));
  }
  if (!root.is_object()) return std::unexpected(Error::corrupt(" does not hold a JSON object"));
  return root;
}

Error not_an(std::string_view what, std::string_view key) {
  return Error::corrupt(": \"" + std::string(key) + "\" is not " + std::string(what));
}

// The entry's argument list, when it has one of texts; an empty one when it has another.
std::optional<std::vector<std::string>> arguments(const Json& entry) {
  auto args = entry.find("args");
  if (args == entry.end()) return std::nullopt;
  std::vector<std::string> words;
  if (!args->is_array()) return words;
  for (const Json& arg : *args) {
    if (!arg.is_string()) return std::vector<std::string>{};
    words.push_back(arg.get<std::string>());
  }
  return words;
}

bool is_vyn_entry(const Json& hook) {
  if (!hook.is_object()) return false;
  auto command = hook.find("command");
  if (command == hook.end() || !command->is_string()) return false;
  return is_vyn_hook(command->get_ref<const std::string&>(), arguments(hook));
}

Result<void> edit_servers(Json& root, const ConfigFile& file, EditMode mode) {
  const std::string key(servers_key(Format::Json));
  const std::string name(SERVER_NAME);
  auto found = root.find(key);
  if (mode == EditMode::Remove) {
    if (found == root.end() || !found->is_object() || !found->contains(name)) return {};
    found->erase(name);
    if (found->empty()) root.erase(key);
    return {};
  }
  if (found != root.end() && !found->is_object()) {
    return std::unexpected(not_an("an object", key));
  }
  Json& servers = root[key];
  if (servers.is_null()) servers = Json::object();
  servers[name] = *file.server;
  return {};
}

// Takes vyn's hooks out of one event's matcher groups. Returns where vyn's group belongs: the
// place of the first group that held one of its hooks, or nothing when none did.
std::optional<std::size_t> drop_vyn_hooks(Json& groups) {
  std::optional<std::size_t> place;
  for (std::size_t i = 0; i < groups.size();) {
    Json& group = groups[i];
    auto hooks = group.find("hooks");  // end() for anything but an object
    if (hooks == group.end() || !hooks->is_array()) {
      ++i;
      continue;
    }
    const std::size_t before = hooks->size();
    auto& list = hooks->get_ref<Json::array_t&>();
    std::erase_if(list, is_vyn_entry);
    if (list.size() == before) {
      ++i;
    } else if (list.empty()) {
      groups.erase(i);
      place = place.value_or(i);
    } else {
      place = place.value_or(i + 1);
      ++i;
    }
  }
  return place;
}

Result<void> edit_hooks(Json& root, const ConfigFile& file, EditMode mode) {
  auto found = root.find("hooks");
  if (found == root.end() || !found->is_object()) {
    if (mode == EditMode::Remove) return {};
    if (found != root.end()) return std::unexpected(not_an("an object", "hooks"));
    root["hooks"] = Json::object();
    found = root.find("hooks");
  }
  Json& events = *found;

  // vyn's old hooks go from every event; an event they alone filled goes too, unless vyn's new
  // group takes its place.
  OldHookPlaces places;
  std::vector<std::string> emptied;
  for (auto& [event, groups] : events.items()) {
    if (!groups.is_array()) continue;
    auto place = drop_vyn_hooks(groups);
    places.emplace_back(event, place);
    if (place && groups.empty()) emptied.push_back(event);
  }
  const bool install = mode == EditMode::Install;
  for (const auto& event : emptied) {
    if (!install || !has_vyn_hooks_under(file, event)) events.erase(event);
  }
  if (!install) {
    if (!emptied.empty() && events.empty()) root.erase("hooks");
    return {};
  }

  for (const auto& [event, hooks] : file.hooks) {
    Json& groups = events[event];
    if (groups.is_null()) groups = Json::array();
    if (!groups.is_array()) return std::unexpected(not_an("an array", "hooks." + event));
    const std::size_t at = new_group_place(places, event, groups.size());
    groups.insert(groups.begin() + static_cast<std::ptrdiff_t>(at), Json{{"hooks", hooks}});
  }
  return {};
}

std::string document_text(const Json& root) {
  return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Whether `text` holds the same document as `root`, keys in the same order.
bool holds(const std::optional<std::string>& text, const Json& root, bool comments) {
  if (!text || scan_json_text(*text).too_deep_line) return false;
  auto parsed = parse_document(*text, comments);
  return parsed && *parsed == root;
}

Error comment_error(std::size_t line) {
  return Error::corrupt(" has a comment on line " + std::to_string(line) +
                        ", which setup would lose: add vyn's entries by hand, or take the "
                        "comments out and run setup again");
}

}  // namespace
}  // namespace json_form

Result<Edited> edit_json_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                                EditMode mode, const std::optional<std::string>& original) {
  using namespace json_form;
  if (!old_text && mode == EditMode::Remove) return Edited{"", false};
  Json old_root = Json::object();
  TextShape shape;
  if (old_text) {
    shape = scan_json_text(*old_text);
    if (shape.too_deep_line) return std::unexpected(too_deep_error(shape.too_deep_line));
    auto parsed = parse_document(*old_text, file.comments_allowed);
    if (!parsed) return std::unexpected(parsed.error());
    old_root = std::move(*parsed);
  }
  Json root = old_root;
  if (file.server) {
    if (auto done = edit_servers(root, file, mode); !done) return std::unexpected(done.error());
  }
  if (!file.hooks.empty()) {
    if (auto done = edit_hooks(root, file, mode); !done) return std::unexpected(done.error());
  }
  const bool changed = !old_text || root != old_root;
  if (!changed) return Edited{*old_text, false};
  if (shape.comment_line) return std::unexpected(comment_error(shape.comment_line));
  // Taking vyn's entries out again gives back the file's own bytes, when it means what its
  // backup from before setup meant.
  if (holds(original, root, file.comments_allowed)) return Edited{*original, true};
  return Edited{document_text(root), true};
}

}  // namespace vyn::cli::setup
