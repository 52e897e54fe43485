// `vyn home`: where the suite home is, as the library locates it.
#include "command.h"
#include "commands/table.h"
#include "output.h"
#include "vyn/console.h"

namespace vyn::cli {

namespace {

Runner setup_home(CLI::App&) {
  return [](const Context& context) {
    write_out(suite_home_text(context.home()) + "\n");
    return EXIT_OK;
  };
}

}  // namespace

Command home_command() {
  return {"home",
          "Print where the suite home is",
          false,
          setup_home,
          "0 printed; 2 a usage error, or no base for the home is set.",
          "$ vyn home\n"};
}

}  // namespace vyn::cli
