// Perch paths: which kind of perch an id names, and so which directory holds it.
//
// Flat perches live directly in the mailbox root; a vethra's and a worker's perch live in
// their parent's `nested` folder. These functions compute paths only, in the Home they are
// given. Nothing here touches the perch itself. Any thread.
//
// The words, as the agent side uses them and vyn reads them from ids and records:
//   vethra   a perch the agent side keeps for an agent, named "<parent>-vethra" and nested in
//            its parent's perch. `vyn list` shows vethras only when asked (--include-vethra).
//   worker   one of an agent's numbered workers, named "<parent>-w<digits>"; nested like a
//            vethra, and the test comes first (a-vethra-w2 is a worker of a-vethra).
//   spine, touch
//            flat perches named "<agent>-spine" and "<agent>-touch"; `vyn list` leaves out the
//            perches whose record says state "spine", "touch" or "working".
//   capsule  a state an agent may record in its info.json; vyn carries and shows it, and the
//            doctor's self check passes over an offline perch in it. Liveness never reads
//            the state.
//   Self_    the kind of every other id: an agent's own flat perch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/home.h"

namespace vyn {

enum class PerchKind { Self_, Vethra, Worker, Spine, Touch };

// "Self_", "Vethra", "Worker", "Spine", "Touch".
const char* kind_display(PerchKind kind);

PerchKind infer_kind(std::string_view id);
bool is_nested(PerchKind kind);
std::optional<std::string> infer_parent(std::string_view id, PerchKind kind);

// A valid perch id is non-empty, does not start with '.' (so it is neither "." nor "..", nor
// one of the mailbox root's own files such as ".registry" and ".session-cache", nor a
// directory a removal has moved aside), and holds none of '\\', '/' and ':', nor any other
// character a Windows file name cannot hold ('*', '?', '"', '<', '>', '|').
bool is_valid_perch_id(std::string_view id);

// A perch id resolved to its directory in a home: flat in the mailbox root, or in its
// parent's `nested` folder for a vethra or a worker.
struct Perch {
  std::string id;
  std::filesystem::path dir;
  PerchKind kind;
  // "perch_path: inference failed for id=<id> kind=<kind>, falling back to flat", for a
  // caller to show on standard error, when the id's kind says nested but no parent could be
  // inferred. (infer_kind gives a nested kind only to ids infer_parent can split, so no id
  // reaches this today; the fallback guards a change to either rule.)
  std::optional<std::string> notice;
};

// The perch of `id` (with its parent given, or inferred from the id), or nothing for an
// invalid id or parent id. An id whose kind says nested but whose parent cannot be inferred
// falls back to the flat directory, with the notice above. Creates nothing; prints nothing.
std::optional<Perch> resolve_perch(const Home& home, std::string_view id,
                                   std::optional<std::string_view> parent = std::nullopt);

// <vynery>/<id>, or nothing for an invalid id.
std::optional<std::filesystem::path> flat_perch_dir(const Home& home, std::string_view id);
// <vynery>/<parent>/nested/<id>, or nothing when either id is invalid.
std::optional<std::filesystem::path> nested_perch_dir(const Home& home, std::string_view parent,
                                                      std::string_view id);

}  // namespace vyn
