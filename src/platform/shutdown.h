// Turning a request to end the process (Ctrl-C, a termination signal, a closing console) into
// a flag the program looks at when it is ready to stop.
//
// The handlers installed here do nothing but set the flag and wake the registered directory
// watches, so a program blocked in DirectoryWatch::wait notices at once. POSIX: SIGINT,
// SIGTERM and SIGHUP, installed without SA_RESTART so blocking calls return EINTR. Windows:
// a console control handler for Ctrl-C, Ctrl-Break, console close, log-off and shut-down.
// All functions are thread-safe.
#pragma once

namespace vyn::platform {

class DirectoryWatch;

// Installs the handlers; later calls do nothing.
void catch_shutdown_requests();

// True once a request to end has arrived.
bool shutdown_requested();

// Registers a watch to be woken when a request arrives (at most a few at once; a watch
// beyond that is not registered and is then only seen at its next wait limit). A watch
// registered after the request is woken at once.
void wake_on_shutdown(DirectoryWatch* watch);

// Unregisters the watch; call before destroying or moving it.
void stop_waking(DirectoryWatch* watch);

// Tells the handler that the clean-up after a request is done. On Windows, the system ends
// the process as soon as the handler for a closing console returns, so that handler waits
// (up to about 4 s) for this call. Nothing on POSIX.
void shutdown_finished();

}  // namespace vyn::platform
