// Removing perch directories, for stop and the doctor's repairs, without losing a message
// that was not delivered or reaching outside the mailbox root. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vyn {

// What became of a perch directory that was to be removed. Only a real directory at
// <root>/<id> or <root>/<id>/nested/<id>, reached without passing a link, is ever removed, and
// never while its spool still holds a message that was not delivered.
enum class PerchRemoval {
  Removed,
  Failed,           // the removal went wrong; part of the directory may remain
  NotAPerch,        // not a real directory in its place under the root (a file, a link)
  HoldsMessages,    // its spool, or a nested perch's, holds pending messages
  SpoolUnreadable,  // it has a spool.db whose pending messages could not be counted
};

struct PerchRemovalResult {
  PerchRemoval outcome;
  std::int64_t pending = 0;  // the count, for HoldsMessages
};

// Removes `perch_dir`, under the mailbox root `root`, with everything in it unless the rules
// above keep it. The messages counted are those of the perch and of the perches in its
// `nested` folder, which would go with it. A perch without a spool.db holds nothing; none is
// created to find out (one is made only to be closed, when the perch is removed). The count and the
// decision are one step against senders: each spool is counted under its write lock and closed
// before the lock is let go (see SpoolHold), so a later append reports the perch as gone, and the
// perch is moved aside before its tree is deleted.
PerchRemovalResult remove_perch_dir(const std::filesystem::path& perch_dir,
                                    const std::filesystem::path& root);
// The same for a perch whose own pending messages are to be kept elsewhere (those of the
// perches nested in it still keep it): its spools are closed whatever they hold, so that a
// sender from then on finds the perch gone, and `keep_messages` runs on the closed perch to
// move its messages away (into its archive, say). When it returns false the spools are opened
// again and nothing is removed (Failed).
PerchRemovalResult remove_perch_dir_after(const std::filesystem::path& perch_dir,
                                          const std::filesystem::path& root,
                                          const std::function<bool()>& keep_messages);
// What remove_perch_dir would answer, touching nothing: Removed means it would be removed.
PerchRemovalResult removal_verdict(const std::filesystem::path& perch_dir,
                                   const std::filesystem::path& root);

// Clears a perch that stays: removes ready, poison, .idle-ready, .has-messages and
// inbox/*.msg, ignoring every failure.
void clear_perch_markers(const std::filesystem::path& perch_dir);

}  // namespace vyn
