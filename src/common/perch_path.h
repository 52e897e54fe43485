// Perch paths: which kind of perch an id names, and so which directory holds it.
//
// Flat perches live directly in the mailbox root; a vethra's and a worker's perch live in
// their parent's `nested` folder. Nothing here touches the perch itself; only the home and
// the mailbox root are ensured. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyn {

enum class PerchKind { Self_, Vethra, Worker, Spine, Touch };

// "Self_", "Vethra", "Worker", "Spine", "Touch".
const char* kind_display(PerchKind kind);

PerchKind infer_kind(std::string_view id);
bool is_nested(PerchKind kind);
std::optional<std::string> infer_parent(std::string_view id, PerchKind kind);

// The perch directory of `id`, or nothing for an invalid id (or parent id).
std::optional<std::filesystem::path> perch_dir(std::string_view id,
                                               std::optional<std::string_view> parent = std::nullopt);
std::optional<std::filesystem::path> perch_ready_path(
    std::string_view id, std::optional<std::string_view> parent = std::nullopt);

}  // namespace vyn
