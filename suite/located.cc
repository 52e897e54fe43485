#include "suite/located.h"

#include "common/home.h"
#include "common/perch_path.h"
#include "vyn/doctor/doctor.h"
#include "vyn/list.h"
#include "vyn/send.h"
#include "vyn/stop.h"

namespace vyn::suite {
namespace fs = std::filesystem;

std::optional<fs::path> flat_perch_dir(std::string_view id) {
  Home home = Home::locate();
  auto dir = vyn::flat_perch_dir(home, id);
  if (dir) ensure_vynery(home);
  return dir;
}

std::expected<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                                    std::string_view body) {
  auto sent = vyn::send_result(Home::locate(), target, from, body);
  if (!sent) return std::unexpected(std::move(sent.error().message));
  return std::move(*sent);
}

ListOutcome list_result(bool online_only, bool live_only, bool include_vethra) {
  return vyn::list_result(Home::locate(), online_only, live_only, include_vethra);
}

std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all) {
  if (!all && !id) return std::unexpected(std::string("stop requires an ID or --all"));
  auto stopped = vyn::stop_result(Home::locate(), id, all);
  if (!stopped) return std::unexpected(std::move(stopped.error().message));
  return std::move(*stopped);
}

DoctorOutcome doctor_result(bool fix) { return vyn::doctor_result(Home::locate(), fix); }

}  // namespace vyn::suite
