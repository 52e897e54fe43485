// The target of a send or a ring, read once: its perch, that perch's `ready` and record, the
// decisions send takes from them, and the registry row of its listener. Every rule that
// decides about a target within one operation (is it listening, does its listener acknowledge
// what it stores, does it link its answers, where does the message go) judges this one value,
// so no two of them decide from two versions of its files; a file changed after the load
// counts from the next operation on.
//
// One operation's own value, for its own thread: the listener row is looked up when first
// asked for and kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/home.h"
#include "common/perch_path.h"
#include "common/registry.h"
#include "common/types.h"

namespace vyn {

class Target {
 public:
  // Resolves `id` in `home` and reads what its perch holds: whether the directory and `ready`
  // exist, and `info.json` (one open and one parse). A valid id ensures the home and the
  // mailbox root, as its spool and the registry live there; an invalid one creates nothing
  // and names no perch.
  static Target load(const Home& home, std::string_view id);

  // The id as the caller gave it.
  const std::string& id() const { return id_; }
  // Nothing for an id that names no perch.
  const std::optional<Perch>& perch() const { return perch_; }
  bool perch_exists() const { return perch_exists_; }
  bool ready() const { return ready_; }
  const PerchRecordRead& record() const { return record_; }
  const std::filesystem::path& vynery() const { return vynery_; }

  // Send's liveness rule (common/liveness.h's accepts_messages) on the read above, judged
  // once at the load.
  bool live() const { return live_; }
  // Whether the record says vyn's own listener (`vyn listen`, a host's `vyn mcp`, or ring,
  // waiting on its spool) wrote it: such a target acknowledges what it stores, and nothing
  // short of that counts.
  bool acknowledges() const { return acknowledges_; }
  // Whether its answers are linked to their requests: nobody listens, or vyn's `listen` does
  // (which answers through `--exec` with the request's token). Ring asks it.
  bool links_answers() const;

  // The registry row of the target's listener; nothing when there is none or no perch.
  const std::optional<ListenerRow>& listener() const;

 private:
  std::string id_;
  std::optional<Perch> perch_;
  bool perch_exists_ = false;
  bool ready_ = false;
  PerchRecordRead record_;
  std::filesystem::path vynery_;
  bool live_ = false;
  bool acknowledges_ = false;
  mutable std::optional<std::optional<ListenerRow>> listener_;
};

}  // namespace vyn
