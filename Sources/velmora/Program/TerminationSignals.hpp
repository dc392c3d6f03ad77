#pragma once
// SIGINT and SIGTERM end a render as a cancel: the first sets the process-wide cancel flag, so
// that the render unwinds through its writers (their temporary files removed, whatever stood at
// the outputs kept) and the program exits 128 + the signal's number. A second signal ends the
// program at once, the way it would have ended without the first being caught.
#include <functional>

namespace velmora::TerminationSignals {

// Installs the handlers and starts the thread that turns a signal into a cancel; `onSignal`
// runs on that thread after the flag is set (the worker stops taking jobs there). Blocking
// calls of the thread the signal lands on return early (no automatic restart), so that a
// render waiting on a pipe notices the cancel.
void install(std::function<void()> onSignal = {});
// Replaces the hook of install.
void onSignal(std::function<void()> hook);
// The signal that asked the program to stop, 0 before any.
int received();
// 128 + received().
int exitStatus();

}  // namespace velmora::TerminationSignals
