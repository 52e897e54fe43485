// `vyn doctor`: the home's health checks, one row each; --fix repairs what it can.
#include <memory>

#include "command.h"
#include "commands/table.h"
#include "output.h"
#include "render.h"
#include "vyn/console.h"
#include "vyn/doctor/doctor.h"

namespace vyn::cli {

namespace {

// Runs every health check in one call while a progress line shows, then writes the notices and
// last the outcome, as JSON or as rows. The exit status depends on the count of failed checks
// alone, so warnings by themselves still give 0. The flags live in shared storage because parsing
// fills them in only after setup_doctor has returned.
struct DoctorArgs {
  bool fix = false;
  bool problems = false;
};

Runner setup_doctor(CLI::App& app) {
  auto options = std::make_shared<DoctorArgs>();
  app.add_flag("--fix", options->fix, "Repair what can be repaired");
  app.add_flag("--problems,--quiet", options->problems,
               "Show only the warn and fail rows, and the summary (--json keeps every row)");
  return [options](const Context& context) {
    ProgressLine progress("checking", !context.json && context.terminal().progress);
    auto outcome = doctor_result(context.home(), options->fix, progress.callback());
    // Cleared before the first notice or row is written, so that no output lands on the progress
    // line's remains.
    progress.clear();
    const bool notice_colour = context.terminal().notice_colour;
    for (const auto& notice : outcome.notices) write_notice(notice, notice_colour);
    bool colour = !context.json && context.terminal().colour;
    return print(context, serialize(outcome),
                 render_doctor(outcome, options->fix, colour, options->problems),
                 outcome.fail_count > 0 ? EXIT_PROBLEM : EXIT_OK);
  };
}

}  // namespace

Command doctor_command() {
  return {"doctor",
          "Check the health of the vyn home",
          true,
          setup_doctor,
          "0 no check failed; 1 a check failed; 2 a usage error.",
          "$ vyn doctor --problems\n$ vyn doctor --fix\n"};
}

}  // namespace vyn::cli
