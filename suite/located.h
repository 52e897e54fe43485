// The operations the cases call, in the suite home this environment selects: each function
// locates the home (DWY_HOME, else the default home; see common/home.h) at every call and
// calls the library's function of the same name with it, so that nothing is kept between
// cases. Errors come back as their text, which a failed case reports as it is. LayoutError,
// as ever, when the home cannot be located or created. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcomes.h"

namespace vyn::suite {

// The flat perch directory of `id`, with the mailbox root ensured; nothing for an invalid id.
std::optional<std::filesystem::path> flat_perch_dir(std::string_view id);

std::expected<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                                    std::string_view body);
ListOutcome list_result(bool online_only, bool live_only, bool include_vethra);
// "stop requires an ID or --all", without locating the home, when neither is given.
std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all);
DoctorOutcome doctor_result(bool fix);

}  // namespace vyn::suite
