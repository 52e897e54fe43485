// Keeping the mailbox private: narrowing what vyn made there to its owner. No link is
// followed and failures are ignored. Any thread.
#pragma once

#include <filesystem>

#include "common/home.h"

namespace vyn {

// Takes the group's and others' permissions from the perch directory `perch_dir` and from
// the files vyn writes there: its record and markers, its locks, the spool and the archive
// with their WAL files. Whatever else lies in the perch keeps its mode; no link is followed
// and failures are ignored.
void narrow_perch(const std::filesystem::path& perch_dir);
// The same for all vyn made in the mailbox: each real directory in the root and in its
// perches' `nested` folders, the registry and the session cache, the home's root when it is
// the suite's own folder (Home::default_root), and the mailbox root itself last. For a home
// made by an earlier version, which left all of it open to the group and others.
void narrow_mailbox(const Home& home);
// Narrows the mailbox (narrow_mailbox) when its root is open to the group or others; one
// metadata read of the root when it is not, so every writer can afford it.
void keep_mailbox_private(const Home& home);

}  // namespace vyn
