// Shutdown requests on Windows: a console control handler.
//
// Windows runs the handler on a thread of its own. For Ctrl-C and Ctrl-Break it sets the
// flag and returns: the program goes on and ends when it is ready. For a closing console,
// log-off and shut-down the system ends the process as soon as the handler returns, so the
// handler waits there (up to SHUTDOWN_GRACE) for the program to call shutdown_finished()
// after its clean-up.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include "platform/shutdown.h"
#include "platform/shutdown_state.h"

namespace vyn::platform {
namespace {

// Windows allows about 5 s for a closing console before it ends the process regardless.
constexpr DWORD SHUTDOWN_GRACE_MS = 4000;

std::atomic<bool> installed{false};
HANDLE finished = nullptr;  // manual reset; set by shutdown_finished

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: note_shutdown_request(); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      note_shutdown_request();
      if (finished != nullptr) ::WaitForSingleObject(finished, SHUTDOWN_GRACE_MS);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

void catch_shutdown_requests() {
  if (installed.exchange(true)) return;
  finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Without a console there is nothing to handle; the call then fails harmlessly.
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void shutdown_finished() {
  if (finished != nullptr) ::SetEvent(finished);
}

}  // namespace vyn::platform
