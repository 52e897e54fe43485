#include "platform/shutdown.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "platform/dir_watch.h"
#include "platform/system.h"
#include "support/home.h"

namespace vyn::platform {
namespace {

using namespace std::chrono_literals;

// The flag lasts for the life of the process, so the request is made in a child (a death
// test), never in the test process that other tests share.
void raise_terminate_and_check(const std::filesystem::path& dir) {
  catch_shutdown_requests();
  auto registered = DirectoryWatch::open(dir);
  auto unregistered = DirectoryWatch::open(dir);
  wake_on_shutdown(&registered);
  wake_on_shutdown(&unregistered);
  stop_waking(&unregistered);
  if (shutdown_requested()) std::_Exit(10);
  std::raise(SIGTERM);  // this process only
  if (!shutdown_requested()) std::_Exit(11);
  if (!registered.wait(0ms)) std::_Exit(12);
  if (unregistered.wait(50ms)) std::_Exit(13);
  // A watch registered after the request is woken at once.
  auto late = DirectoryWatch::open(dir);
  wake_on_shutdown(&late);
  if (!late.wait(0ms)) std::_Exit(14);
  stop_waking(&late);
  stop_waking(&registered);
  shutdown_finished();
  std::_Exit(0);
}

TEST(Shutdown, TerminateSignalSetsTheFlagAndWakesRegisteredWatches) {
  if (is_windows()) GTEST_SKIP() << "a console control event would reach the whole console";
  test::TempDir dir;
  EXPECT_EXIT(raise_terminate_and_check(dir.path()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vyn::platform
