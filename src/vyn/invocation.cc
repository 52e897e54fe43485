#include "vyn/invocation.h"

#include "platform/env.h"

namespace vyn {
namespace {

std::optional<std::string> non_empty_env(const char* name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

Invocation Invocation::from_environment() {
  return Invocation(Home::locate(), non_empty_env("VYN"), non_empty_env("VYN_SESSION_ID"));
}

}  // namespace vyn
