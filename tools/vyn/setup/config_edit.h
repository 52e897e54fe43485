// Puts vyn's entries into a host's configuration file, or takes them out, leaving every other
// entry, key and value as it was.
//
// Putting them in first takes out vyn's old entries (an older path, another server name), then
// writes its server under the name "vyn" and its hooks as one matcher group of their own per
// event, where its old group stood or else last. Taking them out removes vyn's servers and
// hooks; a matcher group, an event or a servers or hooks table that only vyn's entries filled
// goes with them. Entries that are not vyn's are never touched, whatever their shape.
//
// JSON keeps its key order and is written with an indent of 2 and a final line feed. TOML goes
// through toml++, which writes the whole document anew: keys sorted, comments dropped, values
// kept. Pure functions; any thread.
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
// when there is no file (taking out from no file changes nothing). Corrupt when the old text
// does not parse, or a table that vyn's entries go into is not one; the message says where and
// is written to follow the file's name (" is not valid JSON (...)", ": \"hooks\" is not an
// object").
Result<Edited> edit_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                           EditMode mode);

// The same for each format.
Result<Edited> edit_json_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                                EditMode mode);
Result<Edited> edit_toml_config(const ConfigFile& file, const std::optional<std::string>& old_text,
                                EditMode mode);

}  // namespace vyn::cli::setup
