// Puts vyn's entries into a host's configuration file, or takes them out, leaving every other
// entry, key and value as it was.
//
// Putting them in first takes out vyn's old entries (its hooks from an older path or an older
// form), then writes its server under the name "vyn" and its hooks as one matcher group of
// their own per event, where its old group stood or else last. Taking them out removes the
// server "vyn" and vyn's hooks; a matcher group, an event or a servers or hooks table that only
// vyn's entries filled goes with them. Other entries are never touched, whatever their shape
// or program (a server "vyn2" that runs vyn is the user's).
//
// JSON keeps its key order and is written with an indent of 2 and a final line feed; a file
// whose host allows comments in it is refused rather than rewritten without them. TOML is
// edited as text: vyn's own tables are added, replaced or cut out and every other byte stays
// (toml_edit.cc). Either refuses a file nested deeper than MAX_CONFIG_DEPTH before parsing it.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "setup/host_config.h"

namespace vyn::cli::setup {

enum class EditMode { Install, Remove };

struct Edited {
  std::string text;  // the file's new contents
  bool changed;      // false: the file's contents mean the same as before; leave it alone
};

// `file` with vyn's entries put in or taken out. `old_text` is the file's contents, nothing
// when there is no file (taking out from no file changes nothing); `original` is its backup,
// the file as it was before vyn first changed it: a JSON edit whose document is the original's
// gives back the original's bytes, and so does a TOML edit that differs from them only by the
// final line end that adding vyn's tables gave it. Corrupt when the old text does not parse, nests
// too deep, holds a comment it would lose, or a table that vyn's entries go into is not one (TOML:
// or vyn's entries cannot be cut out of the text alone); the message says where and is written to
// follow the file's name (" is not valid JSON (...)", ": \"hooks\" is not an object").
Result<Edited> edit_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                           EditMode mode, const std::optional<std::string>& original = {});

// The same for each format.
Result<Edited> edit_json_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                                EditMode mode, const std::optional<std::string>& original);
Result<Edited> edit_toml_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                                EditMode mode, const std::optional<std::string>& original);

}  // namespace vyn::cli::setup
