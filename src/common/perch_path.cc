/*
 * Works out where a perch lives from the text of its id. The suffix gives the kind, and the kind
 * decides between a flat directory and one in a parent's folder; the parent is cut from the id
 * unless the caller names one. Ids are validated only where a directory is built, so the inference
 * steps accept text that resolve_perch then turns down.
 */
#include "common/perch_path.h"

#include "common/perch_files.h"
#include "common/text.h"
#include "common/vynery.h"
#include "platform/paths.h"

namespace vyn {
namespace {

// True when `id` ends with `suffix` and has at least one byte before it.
bool has_suffix_after_something(std::string_view id, std::string_view suffix) {
  // The strict comparison keeps a bare "-vethra", which names no parent, a Self_ id.
  return id.size() > suffix.size() && id.ends_with(suffix);
}

std::string fallback_notice(std::string_view id, PerchKind kind) {
  return "perch_path: inference failed for id=" + to_valid_utf8(id) +
         " kind=" + kind_display(kind) + ", falling back to flat";
}

}  // namespace

const char* kind_display(PerchKind kind) {
  switch (kind) {
    case PerchKind::Self_: return "Self_";
    case PerchKind::Vethra: return "Vethra";
    case PerchKind::Worker: return "Worker";
    case PerchKind::Spine: return "Spine";
    case PerchKind::Touch: return "Touch";
  }
  return "Self_";
}

PerchKind infer_kind(std::string_view id) {
  if (is_worker_id(id)) return PerchKind::Worker;
  // No id can end in two of these suffixes, so their order among themselves does not matter.
  if (has_suffix_after_something(id, "-vethra")) return PerchKind::Vethra;
  if (has_suffix_after_something(id, "-spine")) return PerchKind::Spine;
  if (has_suffix_after_something(id, "-touch")) return PerchKind::Touch;
  return PerchKind::Self_;
}

bool is_nested(PerchKind kind) { return kind == PerchKind::Vethra || kind == PerchKind::Worker; }

std::optional<std::string> infer_parent(std::string_view id, PerchKind kind) {
  switch (kind) {
    case PerchKind::Vethra:
      if (!id.ends_with("-vethra")) return std::nullopt;
      // 7 is the length of "-vethra": "a-vethra" has 8 bytes, so the first 1, "a", is kept.
      return std::string(id.substr(0, id.size() - 7));
    case PerchKind::Worker:
      if (!is_worker_id(id)) return std::nullopt;
      // The last "-w" starts the number: "my-web-w3" gives "my-web", where the first "-w" would
      // give "my".
      return std::string(id.substr(0, id.rfind("-w")));
    default: return std::nullopt;
  }
}

// The path separators, and what else no Windows file name holds: a home moves between systems.
constexpr std::string_view NOT_IN_IDS = "\\/:*?\"<>|";

bool is_valid_perch_id(std::string_view id) {
  return !id.empty() && id.front() != '.' && id.find_first_of(NOT_IN_IDS) == std::string_view::npos;
}

std::optional<std::filesystem::path> flat_perch_dir(const Home& home, std::string_view id) {
  if (!is_valid_perch_id(id)) return std::nullopt;
  // Validation comes first because joining an absolute path would discard the mailbox root.
  return home.vynery / platform::path_from_utf8(id);
}

std::optional<std::filesystem::path> nested_perch_dir(const Home& home, std::string_view parent,
                                                      std::string_view id) {
  if (!is_valid_perch_id(parent) || !is_valid_perch_id(id)) return std::nullopt;
  return nested_folder(home.vynery / platform::path_from_utf8(parent)) /
         platform::path_from_utf8(id);
}

std::optional<Perch> resolve_perch(const Home& home, std::string_view id,
                                   std::optional<std::string_view> parent) {
  PerchKind kind = infer_kind(id);
  std::optional<std::filesystem::path> dir;
  std::optional<std::string> notice;
  if (!is_nested(kind)) {
    dir = flat_perch_dir(home, id);
  } else if (parent) {
    dir = nested_perch_dir(home, *parent, id);
  } else if (auto inferred = infer_parent(id, kind)) {
    // The parent is placed straight under the root even when its own id is a nested one:
    // "a-vethra-w2" goes to a-vethra/nested/a-vethra-w2, not below the perch of "a".
    dir = nested_perch_dir(home, *inferred, id);
  } else {
    notice = fallback_notice(id, kind);
    dir = flat_perch_dir(home, id);
  }
  if (!dir) return std::nullopt;
  return Perch{std::string(id), std::move(*dir), kind, std::move(notice)};
}

}  // namespace vyn
