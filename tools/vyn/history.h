// The history command: an agent's delivered messages, read again from its perch's archive.
#pragma once

#include "command.h"

namespace vyn::cli {

Command history_command();

}  // namespace vyn::cli
