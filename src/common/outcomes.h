// Outcome records: what every operation of vyn hands back, and their one external form.
//
// The records are plain aggregates built by filling every field. Each serialises to one
// compact JSON object whose keys follow the declaration order below; every field is always
// written, an absent optional text is `null`. Serialising cannot fail: text that is not
// valid UTF-8 is written with U+FFFD in place of the bad bytes. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace vyn {

enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };
enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage };
enum class StopMode { Single, All };
enum class CheckStatus { Pass, Warn, Fail };
// Deleted: --remove took out a file that setup had made and that held nothing else.
enum class FileChange { Created, Updated, Unchanged, Removed, Deleted };

struct SendOutcome {
  std::string target;
  SendStatus status;
  bool queued;
  // With NoPerch: the perch whose id differs from the target's only in case (where file names
  // ignore case, the one the send did not reach; elsewhere the one likely meant). For the
  // tool's text; not in the JSON form.
  std::optional<std::string> case_twin = std::nullopt;
  // With Queued: the target is ringing the sender (vyn ring), whose wait takes this message
  // at once. For the tool's text; not in the JSON form.
  bool ring_waits = false;
  // For a target on another machine: what its Sent or Queued means there ("stored by the
  // engine", or why it waits in the outbox). For the tool's text; not in the JSON form.
  std::optional<std::string> remote_detail = std::nullopt;
};

// The outcome of a send to `target` with `status`, `queued` set as the status says (true for
// Queued alone); every outcome vyn makes is built here, and the optional notes added after.
SendOutcome send_outcome(std::string target, SendStatus status);

// Whether the front ends show a send as done: the message was stored, sent or queued. Anything
// else (no perch, an empty body) is a problem they report.
bool is_delivered(const SendOutcome& outcome);

struct RingOutcome {
  std::string target;
  RingStatus status;
  std::optional<std::string> reply;
};

struct WhoamiOutcome {
  std::string vyn_id;
  bool is_live;  // the perch is listening: `ready`, its record and a running pid
  // Whether the id names a perch here at all. For the tool's text and exit status; not in the
  // JSON form.
  bool has_perch = true;
};

struct PerchInfo {
  std::string id;
  std::uint64_t pending;
  // The state its record names; nothing when the record cannot be read ("unknown").
  std::optional<PerchState> state;
  bool online;
  bool is_live;
  // An agent on another machine (`ID@MACHINE`), as its bridge last saw it: its state shows as
  // "remote", its pending count is 0 (its spool is there).
  bool remote = false;
};

struct ListOutcome {
  std::vector<PerchInfo> online;
  std::vector<PerchInfo> offline;
  // Links found where a perch or a `nested` folder would be ("bob", "alice/nested"), which
  // list does not follow; a problem for the front end to name. Not part of the JSON form.
  std::vector<std::string> linked = {};
};

struct StopOutcome {
  std::vector<std::string> stopped;
  StopMode mode;
};

struct DoctorCheck {
  std::string name;
  CheckStatus status;
  std::string detail;
  // Whether `vyn doctor --fix` would repair what the row reports; not part of the JSON form.
  bool fixable = false;
};

struct DoctorOutcome {
  std::vector<DoctorCheck> checks;
  std::uint32_t pass_count;
  std::uint32_t warn_count;
  std::uint32_t fail_count;
  // The repairs' notices ("CLEANED:x (orphan top-level — dir removed)"), for the caller to
  // show on standard error; not part of the JSON form.
  std::vector<std::string> notices = {};
};

// What `vyn setup` did to one of a coding-agent host's configuration files, or would do in a
// dry run.
struct SetupFile {
  std::string path;  // as given to the user: relative to the working directory for a project
  FileChange change;
  std::optional<std::string> backup;  // the copy of the old file written beside it
  std::optional<std::string> diff;    // a dry run's unified diff of the change
};

struct SetupOutcome {
  std::string host;   // as `vyn setup HOST` names it
  std::string scope;  // "project", "user"
  bool dry_run;
  std::vector<SetupFile> files;
};

// The JSON word of each enumerator ("sent", "no_perch", "single", ...).
const char* word(SendStatus status);
const char* word(RingStatus status);
const char* word(StopMode mode);
// "pass", "warn", "fail".
const char* word(CheckStatus status);
// "created", "updated", "unchanged", "removed".
const char* word(FileChange change);
// The entry's state as its JSON form writes it: state_word of it, or "unknown".
const char* state_text(const PerchInfo& info);

// Compact JSON text of a record or of an enumeration value (a JSON string).
std::string serialize(SendStatus value);
std::string serialize(RingStatus value);
std::string serialize(StopMode value);
std::string serialize(const SendOutcome& value);
std::string serialize(const RingOutcome& value);
std::string serialize(const WhoamiOutcome& value);
std::string serialize(const PerchInfo& value);
std::string serialize(const ListOutcome& value);
std::string serialize(const StopOutcome& value);
std::string serialize(const DoctorCheck& value);
std::string serialize(const DoctorOutcome& value);
std::string serialize(const SetupOutcome& value);

}  // namespace vyn
