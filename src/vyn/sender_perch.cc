/*
 * Makes a sender's mailbox in a fixed order, directory, then record, then spool, and returns the
 * first error it meets.
 */
#include "vyn/sender_perch.h"

#include "common/home.h"
#include "common/id_case.h"
#include "common/path_probe.h"
#include "common/perch_record.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/file_mode.h"

namespace vyn {

Result<void> ensure_sender_perch(const Invocation& invocation, const Perch& perch) {
  const Home& home = invocation.home;
  // Asked before the directory is looked for: where the file system ignores case, a twin's
  // directory would pass for this id's own.
  if (auto allowed = refuse_case_twin(home, perch.id); !allowed) return allowed;
  if (path_exists(perch.dir)) return {};
  ensure_layout(home);
  if (auto ec = platform::create_private_directories(perch.dir)) {
    return std::unexpected(
        Error::io("cannot create the perch of " + perch.id + ": " + ec.message()));
  }
  auto recorded = write_info_json(
      perch.dir, own_perch_record(perch.id, RING_MODE, perch.dir, invocation.session_id));
  if (!recorded) return recorded;
  auto spool = open_spool(perch.dir);
  if (!spool) return std::unexpected(spool.error());
  return {};
}

}  // namespace vyn
