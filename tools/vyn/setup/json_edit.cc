// Editing a JSON configuration file (Claude Code, Gemini CLI) as an ordered_json document, so
// that every key keeps its place.
#include <algorithm>
#include <string_view>
#include <vector>

#include "setup/config_edit.h"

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

// The document in `text`; an empty file counts as an empty object.
Result<Json> parse_document(const std::string& text) {
  if (is_blank_text(text)) return Json::object();
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& error) {
    return std::unexpected(Error::corrupt(" is not valid JSON (" + parse_message(error) + ")"));
  }
  if (!root.is_object()) return std::unexpected(Error::corrupt(" does not hold a JSON object"));
  return root;
}

Error not_an(std::string_view what, std::string_view key) {
  return Error::corrupt(": \"" + std::string(key) + "\" is not " + std::string(what));
}

// The entry's first argument when it has an argument list.
std::optional<std::string_view> first_argument(const Json& entry) {
  auto args = entry.find("args");
  if (args == entry.end() || !args->is_array() || args->empty()) return std::nullopt;
  const Json& first = args->front();
  if (!first.is_string()) return std::string_view();
  return std::string_view(first.get_ref<const std::string&>());
}

bool is_vyn_entry(const Json& entry, std::string_view verb) {
  if (!entry.is_object()) return false;
  auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return false;
  return runs_vyn(command->get_ref<const std::string&>(), first_argument(entry), verb);
}

// Takes vyn's servers out of `servers`, except the one named `keep`. True when any went.
bool drop_vyn_servers(Json& servers, std::string_view keep) {
  std::vector<std::string> names;
  for (const auto& [name, server] : servers.items()) {
    if (name != keep && is_vyn_entry(server, "mcp")) names.push_back(name);
  }
  for (const auto& name : names) servers.erase(name);
  return !names.empty();
}

Result<void> edit_servers(Json& root, const ConfigFile& file, EditMode mode) {
  const std::string key(servers_key(Format::Json));
  auto found = root.find(key);
  if (mode == EditMode::Remove) {
    if (found == root.end() || !found->is_object()) return {};
    if (drop_vyn_servers(*found, "") && found->empty()) root.erase(key);
    return {};
  }
  if (found != root.end() && !found->is_object()) {
    return std::unexpected(not_an("an object", key));
  }
  Json& servers = root[key];
  if (servers.is_null()) servers = Json::object();
  drop_vyn_servers(servers, "vyn");
  servers["vyn"] = *file.server;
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
    std::erase_if(list, [](const Json& hook) { return is_vyn_entry(hook, "hook"); });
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

}  // namespace
}  // namespace json_form

Result<Edited> edit_json_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                                EditMode mode) {
  using namespace json_form;
  if (!old_text && mode == EditMode::Remove) return Edited{"", false};
  Json old_root = Json::object();
  if (old_text) {
    auto parsed = parse_document(*old_text);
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
  return Edited{changed ? document_text(root) : *old_text, changed};
}

}  // namespace vyn::cli::setup
