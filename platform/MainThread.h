#pragma once
// The one way from other threads into the main thread: a queued call that
// the caller never waits for. Background work (the probe engine's loop and
// pools, mail jobs, history questions) posts its results here.
//
// Once the program shuts down (EndMainThreadCalls, also run when the event
// loop ends or the application object goes), posts are dropped: what they
// captured is released on whichever thread drops it.
#include <QLoggingCategory>
#include <QString>

#include <functional>

namespace kelvaro {

// Errors of background work that no window can show (standard error by default).
Q_DECLARE_LOGGING_CATEGORY(lcThread)

// The text of the error being handled, for a log line; call inside a catch.
QString CurrentErrorText();

// Queues a call for the main thread and returns at once. False, and dropped
// without running, once the program shuts down or when there is no
// application object.
bool PostToMainThread(std::function<void()> call);
// Main thread, once the application object exists: sets up the main thread's
// own wake-up for PostToMainThread. Without it posts go through Qt's queue.
void PrepareMainThreadCalls();

// Program exit: later posts are dropped, and those waiting are released
// unrun. Idempotent.
void EndMainThreadCalls();
bool IsShuttingDown();

} // namespace kelvaro
