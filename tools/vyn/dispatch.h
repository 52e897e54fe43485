#pragma once

#include <string>
#include <vector>

namespace vyn::cli {

// Runs the tool on its arguments (the program's name first) and returns its exit status.
int run(const std::vector<std::string>& args);

}  // namespace vyn::cli
