// Editing Codex's TOML configuration through toml++ (header-only). vyn's entries arrive as
// JSON values and are converted: the server and each hook become tables of their own
// ([mcp_servers.vyn], [[hooks.EVENT.hooks]]), tables inside them inline ones (env).
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string_view>
#include <vector>

#include "setup/config_edit.h"

namespace vyn::cli::setup {
// A namespace of its own: a unity build compiles the JSON and the TOML editor together.
namespace toml_form {
namespace {

// vyn's entries hold only texts, whole numbers, booleans, arrays and objects.
toml::table toml_table(const Json& object, bool is_inline);

toml::array toml_array(const Json& values) {
  toml::array array;
  for (const Json& value : values) {
    if (value.is_object()) {
      array.push_back(toml_table(value, true));
    } else if (value.is_array()) {
      array.push_back(toml_array(value));
    } else if (value.is_string()) {
      array.push_back(value.get<std::string>());
    } else if (value.is_boolean()) {
      array.push_back(value.get<bool>());
    } else if (value.is_number_integer()) {
      array.push_back(value.get<std::int64_t>());
    }
  }
  return array;
}

toml::table toml_table(const Json& object, bool is_inline) {
  toml::table table;
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      table.insert_or_assign(key, toml_table(value, true));
    } else if (value.is_array()) {
      table.insert_or_assign(key, toml_array(value));
    } else if (value.is_string()) {
      table.insert_or_assign(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      table.insert_or_assign(key, value.get<bool>());
    } else if (value.is_number_integer()) {
      table.insert_or_assign(key, value.get<std::int64_t>());
    }
  }
  table.is_inline(is_inline);
  return table;
}

Result<toml::table> parse_document(const std::string& text) {
  try {
    return toml::parse(std::string_view(text));
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return std::unexpected(Error::corrupt(" is not valid TOML (line " + std::to_string(where.line) +
                                          ", column " + std::to_string(where.column) + ": " +
                                          std::string(error.description()) + ")"));
  }
}

Error not_a(std::string_view what, std::string_view key) {
  return Error::corrupt(": \"" + std::string(key) + "\" is not " + std::string(what));
}

bool is_vyn_entry(const toml::node& node, std::string_view verb) {
  const toml::table* entry = node.as_table();
  if (!entry) return false;
  auto command = (*entry)["command"].value_exact<std::string>();
  if (!command) return false;
  std::optional<std::string> first;
  if (const toml::array* args = (*entry)["args"].as_array(); args && !args->empty()) {
    first = (*args)[0].value_exact<std::string>().value_or("");
  }
  return runs_vyn(*command, first ? std::optional<std::string_view>(*first) : std::nullopt, verb);
}

// Takes vyn's servers out of `servers`, except the one named `keep`. True when any went.
bool drop_vyn_servers(toml::table& servers, std::string_view keep) {
  std::vector<std::string> names;
  for (auto&& [name, server] : servers) {
    if (name.str() != keep && is_vyn_entry(server, "mcp")) names.emplace_back(name.str());
  }
  for (const auto& name : names) servers.erase(name);
  return !names.empty();
}

Result<void> edit_servers(toml::table& root, const ConfigFile& file, EditMode mode) {
  const std::string_view key = servers_key(Format::Toml);
  toml::node* found = root.get(key);
  if (mode == EditMode::Remove) {
    toml::table* servers = found ? found->as_table() : nullptr;
    if (servers && drop_vyn_servers(*servers, "") && servers->empty()) root.erase(key);
    return {};
  }
  if (found && !found->is_table()) return std::unexpected(not_a("a table", key));
  if (!found) found = &root.insert_or_assign(key, toml::table()).first->second;
  toml::table& servers = *found->as_table();
  drop_vyn_servers(servers, "vyn");
  servers.insert_or_assign("vyn", toml_table(*file.server, false));
  return {};
}

// Takes vyn's hooks out of one event's matcher groups. Returns where vyn's group belongs: the
// place of the first group that held one of its hooks, or nothing when none did.
std::optional<std::size_t> drop_vyn_hooks(toml::array& groups) {
  std::optional<std::size_t> place;
  for (std::size_t i = 0; i < groups.size();) {
    toml::table* group = groups[i].as_table();
    toml::array* hooks = group ? (*group)["hooks"].as_array() : nullptr;
    if (!hooks) {
      ++i;
      continue;
    }
    const std::size_t before = hooks->size();
    for (std::size_t h = hooks->size(); h-- > 0;) {
      if (is_vyn_entry((*hooks)[h], "hook"))
        hooks->erase(hooks->cbegin() + static_cast<std::ptrdiff_t>(h));
    }
    if (hooks->size() == before) {
      ++i;
    } else if (hooks->empty()) {
      groups.erase(groups.cbegin() + static_cast<std::ptrdiff_t>(i));
      place = place.value_or(i);
    } else {
      place = place.value_or(i + 1);
      ++i;
    }
  }
  return place;
}

toml::table hook_group(const Json& hooks) {
  toml::array list;
  for (const Json& hook : hooks) list.push_back(toml_table(hook, false));
  return toml::table{{"hooks", std::move(list)}};
}

Result<void> edit_hooks(toml::table& root, const ConfigFile& file, EditMode mode) {
  toml::node* found = root.get("hooks");
  const bool install = mode == EditMode::Install;
  if (!found || !found->is_table()) {
    if (!install) return {};
    if (found) return std::unexpected(not_a("a table", "hooks"));
    found = &root.insert_or_assign("hooks", toml::table()).first->second;
  }
  toml::table& events = *found->as_table();

  // vyn's old hooks go from every event; an event they alone filled goes too, unless vyn's new
  // group takes its place.
  OldHookPlaces places;
  std::vector<std::string> emptied;
  for (auto&& [event, node] : events) {
    toml::array* groups = node.as_array();
    if (!groups) continue;
    auto place = drop_vyn_hooks(*groups);
    places.emplace_back(std::string(event.str()), place);
    if (place && groups->empty()) emptied.emplace_back(event.str());
  }
  for (const auto& event : emptied) {
    if (!install || !has_vyn_hooks_under(file, event)) events.erase(event);
  }
  if (!install) {
    if (!emptied.empty() && events.empty()) root.erase("hooks");
    return {};
  }

  for (const auto& [event, hooks] : file.hooks) {
    toml::node* node = events.get(event);
    if (node && !node->is_array()) return std::unexpected(not_a("an array", "hooks." + event));
    if (!node) node = &events.insert_or_assign(event, toml::array()).first->second;
    toml::array& groups = *node->as_array();
    const std::size_t at = new_group_place(places, event, groups.size());
    groups.insert(groups.cbegin() + static_cast<std::ptrdiff_t>(at), hook_group(hooks));
  }
  return {};
}

// Every value keeps its form (hexadecimal integers stay hexadecimal); no indentation, so that
// nested tables read like the rest of the file.
std::string document_text(const toml::table& root) {
  std::ostringstream out;
  out << toml::toml_formatter(
      root, toml::toml_formatter::default_flags & ~toml::format_flags::indentation);
  std::string text = out.str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace
}  // namespace toml_form

Result<Edited> edit_toml_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                                EditMode mode) {
  using namespace toml_form;
  if (!old_text && mode == EditMode::Remove) return Edited{"", false};
  // Parsed twice rather than copied: a copied value loses the form it was written in (0x1F
  // would be written back as 31).
  toml::table old_root;
  toml::table root;
  if (old_text) {
    auto parsed = parse_document(*old_text);
    if (!parsed) return std::unexpected(parsed.error());
    old_root = std::move(*parsed);
    root = std::move(*parse_document(*old_text));
  }
  if (file.server) {
    if (auto done = edit_servers(root, file, mode); !done) return std::unexpected(done.error());
  }
  if (!file.hooks.empty()) {
    if (auto done = edit_hooks(root, file, mode); !done) return std::unexpected(done.error());
  }
  const bool changed = !old_text || root != old_root;
  return Edited{changed ? document_text(root) : *old_text, changed};
}

Result<Edited> edit_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                           EditMode mode) {
  if (file.format == Format::Toml) return edit_toml_config(file, old_text, mode);
  return edit_json_config(file, old_text, mode);
}

}  // namespace vyn::cli::setup
