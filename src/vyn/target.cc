/*
 * Reads a perch's directory, `ready` and record once and settles liveness and acknowledgement from
 * that reading, leaving only the registry row to be fetched on demand.
 */
#include "vyn/target.h"

#include "common/liveness.h"
#include "common/path_probe.h"
#include "common/perch_files.h"
#include "common/vynery.h"

namespace vyn {
namespace {

bool written_by_vyns_listener(const PerchRecordRead& read) {
  if (!read.record) return false;
  const std::string& mode = read.record->mode;
  return mode == LISTEN_MODE || mode == MCP_MODE || mode == RING_MODE;
}

}  // namespace

// An id that names no perch returns before ensure_vynery, so it creates nothing and keeps the
// false defaults.
Target Target::load(const Home& home, std::string_view id) {
  Target target;
  target.id_ = std::string(id);
  target.vynery_ = home.vynery;
  target.perch_ = resolve_perch(home, id);
  if (!target.perch_) return target;
  ensure_vynery(home);
  const std::filesystem::path& dir = target.perch_->dir;
  target.perch_exists_ = path_exists(dir);
  target.ready_ = path_exists(ready_path(dir));
  target.record_ = read_perch_record(dir);
  target.live_ = accepts_messages(target.ready_, target.record_);
  target.acknowledges_ = written_by_vyns_listener(target.record_);
  return target;
}

bool Target::links_answers() const {
  return !live_ || (record_.record && record_.record->mode == LISTEN_MODE);
}

const std::optional<ListenerRow>& Target::listener() const {
  if (!listener_) {
    // Even a miss fills the outer optional, with an empty inner one, so the dereference below
    // holds and the lookup runs once.
    listener_ = perch_ ? lookup_listener(id_, vynery_) : std::nullopt;
  }
  return *listener_;
}

}  // namespace vyn
