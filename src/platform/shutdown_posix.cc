// Shutdown requests on POSIX: SIGINT, SIGTERM and SIGHUP set the flag.
//
// The handlers are installed without SA_RESTART, so a blocking call the signal interrupts
// returns EINTR and its caller gets to look at the flag.
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "platform/shutdown.h"
#include "platform/shutdown_state.h"

namespace vyn::platform {
namespace {

std::atomic<bool> installed{false};

// Keeps errno as it was: the wake's write must not change what the interrupted code sees.
void on_signal(int) {
  int saved = errno;
  note_shutdown_request();
  errno = saved;
}

}  // namespace

void catch_shutdown_requests() {
  if (installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    // sigaction fails only for invalid signal numbers, which these are not.
    ::sigaction(signal_number, &action, nullptr);
  }
}

void shutdown_finished() {}

}  // namespace vyn::platform
