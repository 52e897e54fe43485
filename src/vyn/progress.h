// Progress of a long operation, for a caller that shows it to a person: called on the
// operation's own thread as each step begins, with the steps done so far and the steps in
// all. An empty function is never called. It must not throw and should return quickly.
#pragma once

#include <cstddef>
#include <functional>

namespace vyn {

using Progress = std::function<void(std::size_t done, std::size_t total)>;

}  // namespace vyn
