// Editing Codex's TOML configuration as text. toml++ parses the file, and the edit is first
// made on its document, as the JSON one is: that says what the file must mean afterwards.
// The text is then changed only where vyn's own tables stand: the table [mcp_servers.vyn]
// (with its sub-tables) and each matcher group [[hooks.EVENT]] (with its [[hooks.EVENT.hooks]])
// whose hooks are all vyn's are replaced where they stand or cut out, with the blank line
// before them; new ones are added at the end, each after a blank line. Every other byte stays,
// comments and layout included. When the changed text does not mean what the document says
// (vyn's hook shares a matcher group or an inline table with the user's), the file is refused
// with the line to change by hand.
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "setup/config_edit.h"
#include "setup/config_scan.h"

namespace vyn::cli::setup {
// A namespace of its own: a unity build compiles the JSON and the TOML editor together.
namespace toml_form {
namespace {

// ---- The document: what the file means before and after.

// vyn's entries hold only texts, whole numbers, booleans, arrays and objects.
toml::table toml_table(const Json& object);

toml::array toml_array(const Json& values) {
  toml::array array;
  for (const Json& value : values) {
    if (value.is_object()) {
      array.push_back(toml_table(value));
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

toml::table toml_table(const Json& object) {
  toml::table table;
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      table.insert_or_assign(key, toml_table(value));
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
  return table;
}

Result<toml::table> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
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

bool is_vyn_entry(const toml::node& node) {
  const toml::table* entry = node.as_table();
  if (!entry) return false;
  auto command = (*entry)["command"].value_exact<std::string>();
  if (!command) return false;
  std::optional<std::vector<std::string>> args;
  if (const toml::node* list = entry->get("args")) {
    args.emplace();
    const toml::array* array = list->as_array();
    for (std::size_t i = 0; array && i < array->size(); ++i) {
      auto word = (*array)[i].value_exact<std::string>();
      if (!word) {
        args->clear();
        break;
      }
      args->push_back(*word);
    }
  }
  return is_vyn_hook(*command, args);
}

// The edit of the document, which also notes the lines where vyn's entries stood.
struct DocumentEdit {
  std::vector<std::size_t> vyn_lines;

  Result<void> servers(toml::table& root, const ConfigFile& file, EditMode mode) {
    const std::string_view key = servers_key(Format::Toml);
    toml::node* found = root.get(key);
    if (mode == EditMode::Remove) {
      toml::table* servers = found ? found->as_table() : nullptr;
      if (!servers || !servers->contains(SERVER_NAME)) return {};
      vyn_lines.push_back(servers->get(SERVER_NAME)->source().begin.line);
      servers->erase(SERVER_NAME);
      return {};
    }
    if (found && !found->is_table()) return std::unexpected(not_a("a table", key));
    if (!found) found = &root.insert_or_assign(key, toml::table()).first->second;
    toml::table& servers = *found->as_table();
    if (const toml::node* old = servers.get(SERVER_NAME)) {
      vyn_lines.push_back(old->source().begin.line);
    }
    servers.insert_or_assign(SERVER_NAME, toml_table(*file.server));
    return {};
  }

  // Takes vyn's hooks out of one event's matcher groups. Returns where vyn's group belongs:
  // the place of the first group that held one of its hooks, or nothing when none did.
  std::optional<std::size_t> drop_hooks(toml::array& groups) {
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
        if (!is_vyn_entry((*hooks)[h])) continue;
        vyn_lines.push_back((*hooks)[h].source().begin.line);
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

  Result<void> hooks(toml::table& root, const ConfigFile& file, EditMode mode) {
    toml::node* found = root.get("hooks");
    const bool install = mode == EditMode::Install;
    if (!found || !found->is_table()) {
      if (!install) return {};
      if (found) return std::unexpected(not_a("a table", "hooks"));
      found = &root.insert_or_assign("hooks", toml::table()).first->second;
    }
    toml::table& events = *found->as_table();

    OldHookPlaces places;
    std::vector<std::string> emptied;
    for (auto&& [event, node] : events) {
      toml::array* groups = node.as_array();
      if (!groups) continue;
      auto place = drop_hooks(*groups);
      places.emplace_back(std::string(event.str()), place);
      if (place && groups->empty()) emptied.emplace_back(event.str());
    }
    for (const auto& event : emptied) {
      if (!install || !has_vyn_hooks_under(file, event)) events.erase(event);
    }
    if (!install) return {};

    for (const auto& [event, hooks] : file.hooks) {
      toml::node* node = events.get(event);
      if (node && !node->is_array()) return std::unexpected(not_a("an array", "hooks." + event));
      if (!node) node = &events.insert_or_assign(event, toml::array()).first->second;
      toml::array& groups = *node->as_array();
      const std::size_t at = new_group_place(places, event, groups.size());
      groups.insert(groups.cbegin() + static_cast<std::ptrdiff_t>(at),
                    toml::table{{"hooks", toml_array(hooks)}});
    }
    return {};
  }
};

// `table` without the tables that hold nothing, at any depth: the text edit leaves out a
// [hooks] or [mcp_servers] that vyn's tables alone made, and keeps one that the user wrote.
void prune_empty_tables(toml::table& table) {
  std::vector<std::string> empty;
  for (auto&& [key, node] : table) {
    if (toml::table* inner = node.as_table()) {
      prune_empty_tables(*inner);
      if (inner->empty()) empty.emplace_back(key.str());
    }
  }
  for (const auto& key : empty) table.erase(key);
}

bool same_meaning(toml::table a, toml::table b) {
  prune_empty_tables(a);
  prune_empty_tables(b);
  return a == b;
}

// ---- The text: its lines, its tables, and vyn's among them.

enum class LineKind { Blank, Comment, Header, Content };

struct Line {
  std::size_t begin;  // offset of its first byte
  std::size_t end;    // offset past its line feed (or the end of the text)
  LineKind kind;
  std::vector<std::string> name;  // a header's table name, part by part
  bool array_header = false;      // [[...]]
};

// A table name's parts, their quotes taken off (a basic string's escapes other than \" and
// \\ are left as written: such a name is none of vyn's).
std::vector<std::string> name_parts(std::string_view text) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (c == '"' && text[i] == '\\' && i + 1 < text.size()) ++i;
        parts.back() += text[i];
      }
    } else if (c == '.') {
      parts.emplace_back();
    } else if (c != ' ' && c != '\t') {
      parts.back() += c;
    }
  }
  return parts;
}

// Reads the header line `text` (from its '['): its name and whether it is an array's.
void read_header(std::string_view text, Line& line) {
  line.array_header = text.starts_with("[[");
  std::size_t open = line.array_header ? 2 : 1;
  std::size_t close = open;
  for (char quote = 0; close < text.size(); ++close) {
    const char c = text[close];
    if (quote) {
      if (c == '\\' && quote == '"') {
        ++close;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ']') {
      break;
    }
  }
  line.name = name_parts(text.substr(open, close - open));
}

// Splits the text into lines and tells what each is: a header counts only outside an open
// multi-line string or array, which its lines continue.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  std::vector<Line> read() {
    std::vector<Line> lines;
    for (std::size_t begin = 0; begin < text_.size();) {
      std::size_t end = text_.find('\n', begin);
      end = end == std::string_view::npos ? text_.size() : end + 1;
      lines.push_back(classify(begin, end));
      begin = end;
    }
    return lines;
  }

 private:
  Line classify(std::size_t begin, std::size_t end) {
    Line line{begin, end, LineKind::Content, {}, false};
    std::string_view text = text_.substr(begin, end - begin);
    if (!open_quote_ && depth_ == 0) {
      const auto first = text.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos) {
        line.kind = LineKind::Blank;
        return line;
      }
      if (text[first] == '#') {
        line.kind = LineKind::Comment;
        return line;
      }
      if (text[first] == '[') {
        line.kind = LineKind::Header;
        read_header(text.substr(first), line);
        return line;
      }
    }
    scan(text);
    return line;
  }

  // Follows strings and brackets through one line of a value.
  void scan(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (open_quote_) {
        i = close_multi_line(text, i);
        continue;
      }
      const char c = text[i];
      if (c == '#') return;
      if (c == '"' || c == '\'') {
        if (text.substr(i, 3) == std::string(3, c)) {
          open_quote_ = c;
          i = close_multi_line(text, i + 3);
        } else {
          for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i) {
            if (c == '"' && text[i] == '\\') ++i;
          }
        }
      } else if (c == '[' || c == '{') {
        ++depth_;
      } else if ((c == ']' || c == '}') && depth_ > 0) {
        --depth_;
      }
    }
  }

  // Looks for the end of the open multi-line string from `i`; returns where the scan goes on.
  std::size_t close_multi_line(std::string_view text, std::size_t i) {
    const std::string closing(3, open_quote_);
    for (; i < text.size(); ++i) {
      if (open_quote_ == '"' && text[i] == '\\') {
        ++i;
        continue;
      }
      if (text.substr(i, 3) == closing) {
        i += 2;
        while (i + 1 < text.size() && text[i + 1] == open_quote_) ++i;
        open_quote_ = 0;
        return i;
      }
    }
    return text.size();
  }

  std::string_view text_;
  char open_quote_ = 0;
  int depth_ = 0;
};

// One of vyn's tables in the text, with the tables inside it that follow it.
struct Unit {
  std::size_t begin;  // the header line's first byte
  std::size_t end;    // past the line feed of its last line of content
  std::size_t first_line;
  std::size_t last_line;
  std::string event;  // a hook group's event; empty for the server
};

bool is_server_name(const std::vector<std::string>& name) {
  return name.size() >= 2 && name[0] == servers_key(Format::Toml) && name[1] == SERVER_NAME;
}

bool is_group_name(const std::vector<std::string>& name) {
  return name.size() == 2 && name[0] == "hooks";
}

bool is_inside_group(const std::vector<std::string>& name, const std::string& event) {
  return name.size() > 2 && name[0] == "hooks" && name[1] == event;
}

// Whether the hook group written in `text` (its [[hooks.EVENT]] and what follows) holds hooks
// and only vyn's.
bool holds_only_vyn_hooks(std::string_view text, const std::string& event) {
  auto parsed = parse_document(text);
  if (!parsed) return false;
  const toml::array* groups = (*parsed)["hooks"][event].as_array();
  if (!groups || groups->size() != 1) return false;
  const toml::table* group = (*groups)[0].as_table();
  const toml::array* hooks = group ? (*group)["hooks"].as_array() : nullptr;
  return hooks && !hooks->empty() && std::all_of(hooks->begin(), hooks->end(), is_vyn_entry);
}

// vyn's tables in the text, in their order.
std::vector<Unit> vyn_units(std::string_view text, const std::vector<Line>& lines) {
  std::vector<Unit> units;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& header = lines[i];
    if (header.kind != LineKind::Header) continue;
    const bool server = !header.array_header && is_server_name(header.name);
    const bool group = header.array_header && is_group_name(header.name);
    if (!server && !group) continue;
    const std::string event = group ? header.name[1] : std::string();
    // The unit runs to its last line of content before the header of another table: the
    // comments and blank lines just before that header are the next table's.
    std::size_t last = i;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].kind == LineKind::Header) {
        const bool inside = server ? is_server_name(lines[j].name) && !lines[j].array_header
                                   : is_inside_group(lines[j].name, event);
        if (!inside) break;
      }
      if (lines[j].kind == LineKind::Content || lines[j].kind == LineKind::Header) last = j;
    }
    Unit unit{header.begin, lines[last].end, i + 1, last + 1, event};
    if (group && !holds_only_vyn_hooks(text.substr(unit.begin, unit.end - unit.begin), event)) {
      continue;
    }
    units.push_back(unit);
    i = last;
  }
  return units;
}

// ---- Writing vyn's tables.

std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string key_text(const std::string& key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
  return bare ? key : basic_string(key);
}

std::string value_text(const Json& value) {
  if (value.is_string()) return basic_string(value.get_ref<const std::string&>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  std::string out;
  if (value.is_array()) {
    for (const Json& item : value) out += (out.empty() ? "" : ", ") + value_text(item);
    return "[" + out + "]";
  }
  for (const auto& [key, item] : value.items()) {
    out += (out.empty() ? "" : ", ") + key_text(key) + " = " + value_text(item);
  }
  return "{ " + out + " }";
}

std::string server_text(const Json& server) {
  std::string text =
      "[" + std::string(servers_key(Format::Toml)) + "." + std::string(SERVER_NAME) + "]\n";
  for (const auto& [key, value] : server.items()) {
    text += key_text(key) + " = " + value_text(value) + "\n";
  }
  return text;
}

std::string group_text(const std::string& event, const Json& hooks) {
  return "[[hooks." + key_text(event) + "]]\nhooks = " + value_text(hooks) + "\n";
}

// ---- The text edit.

struct Splice {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

// Where cutting out the unit begins: with the blank line before it, which set it apart.
std::size_t cut_begin(std::string_view text, const Unit& unit) {
  if (unit.begin == 0) return 0;
  std::size_t start = 0;  // of the line whose line feed is just before the unit
  if (unit.begin >= 2) {
    const std::size_t feed = text.rfind('\n', unit.begin - 2);
    start = feed == std::string_view::npos ? 0 : feed + 1;
  }
  const std::string_view line = text.substr(start, unit.begin - start);
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos ? start : unit.begin;
}

class TextEdit {
 public:
  TextEdit(std::string_view text, const ConfigFile& file, EditMode mode)
      : text_(text), file_(file), mode_(mode), crlf_(text.find("\r\n") != std::string_view::npos) {
    lines_ = LineReader(text).read();
    units_ = vyn_units(text, lines_);
  }

  std::string run() {
    if (file_.server) place_unit("", server_text(*file_.server));
    for (const auto& [event, hooks] : file_.hooks) place_unit(event, group_text(event, hooks));
    for (const Unit& unit : units_) {  // the units no new table took the place of
      if (!used(unit)) splices_.push_back({cut_begin(text_, unit), unit.end, ""});
    }
    std::sort(splices_.begin(), splices_.end(),
              [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t at = 0;
    for (const Splice& splice : splices_) {
      out.append(text_.substr(at, splice.begin - at));
      out += splice.text;
      at = splice.end;
    }
    out.append(text_.substr(at));
    for (const std::string& added : appended_) {
      if (!out.empty() && out.back() != '\n') out += line_end();
      if (!out.empty()) out += line_end();
      out += added;
    }
    return out;
  }

  // Where vyn's entries stood outside its own tables: the first such line, or 0.
  std::size_t stray_line(const std::vector<std::size_t>& vyn_lines) const {
    for (std::size_t line : vyn_lines) {
      const bool in_unit = std::any_of(units_.begin(), units_.end(), [&](const Unit& unit) {
        return line >= unit.first_line && line <= unit.last_line;
      });
      if (!in_unit) return line;
    }
    return 0;
  }

 private:
  // A new table of vyn's where the first old one of its kind stood, or at the end.
  void place_unit(const std::string& event, std::string text) {
    if (mode_ == EditMode::Remove) return;
    if (crlf_) text = with_crlf(text);
    for (std::size_t i = 0; i < units_.size(); ++i) {
      if (units_[i].event != event) continue;
      used_.push_back(i);
      splices_.push_back({units_[i].begin, units_[i].end, std::move(text)});
      return;
    }
    appended_.push_back(std::move(text));
  }

  bool used(const Unit& unit) const {
    const std::size_t index = static_cast<std::size_t>(&unit - units_.data());
    return std::find(used_.begin(), used_.end(), index) != used_.end();
  }

  std::string line_end() const { return crlf_ ? "\r\n" : "\n"; }

  static std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }

  std::string_view text_;
  const ConfigFile& file_;
  EditMode mode_;
  bool crlf_;
  std::vector<Line> lines_;
  std::vector<Unit> units_;
  std::vector<std::size_t> used_;
  std::vector<Splice> splices_;
  std::vector<std::string> appended_;
};

Error cannot_edit_in_place(std::size_t line) {
  if (line == 0) {
    return Error::corrupt(
        " cannot be changed without rewriting it: change vyn's entries in it "
        "by hand");
  }
  return Error::corrupt(": vyn's entry on line " + std::to_string(line) +
                        " shares a table with entries of yours, and setup changes only its own "
                        "tables: change that entry by hand and run setup again");
}

}  // namespace
}  // namespace toml_form

Result<Edited> edit_toml_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                                EditMode mode, const std::optional<std::string>& original) {
  using namespace toml_form;
  if (!old_text && mode == EditMode::Remove) return Edited{"", false};
  const std::string text = old_text.value_or("");
  if (auto shape = scan_toml_text(text); shape.too_deep_line) {
    return std::unexpected(too_deep_error(shape.too_deep_line));
  }
  auto old_root = parse_document(text);
  if (!old_root) return std::unexpected(old_root.error());
  // Parsed again rather than copied: a copy loses where each value stood in the text.
  toml::table root = std::move(*parse_document(text));
  DocumentEdit edit;
  if (file.server) {
    if (auto done = edit.servers(root, file, mode); !done) return std::unexpected(done.error());
  }
  if (!file.hooks.empty()) {
    if (auto done = edit.hooks(root, file, mode); !done) return std::unexpected(done.error());
  }
  if (old_text && same_meaning(root, *old_root)) return Edited{*old_text, false};

  TextEdit text_edit(text, file, mode);
  std::string edited = text_edit.run();
  auto meant = parse_document(edited);
  if (!meant || !same_meaning(*meant, root)) {
    return std::unexpected(cannot_edit_in_place(text_edit.stray_line(edit.vyn_lines)));
  }
  // Adding vyn's tables gave a file without a final line end one; taking them out again gives
  // back the file as it was before setup.
  if (original && (edited == *original + "\n" || edited == *original + "\r\n")) {
    edited = *original;
  }
  return Edited{std::move(edited), true};
}

Result<Edited> edit_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                           EditMode mode, const std::optional<std::string>& original) {
  if (file.format == Format::Toml) return edit_toml_config(file, old_text, mode, original);
  return edit_json_config(file, old_text, mode, original);
}

}  // namespace vyn::cli::setup
