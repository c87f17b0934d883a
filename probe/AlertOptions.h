#pragma once
// The monitor's side of the e-mail alert: the options are read from the
// options dialog in the main thread, the mail goes out from the worker's
// thread, and a failure is shown in the error box by the main thread.
#include "probe/EmailAlert.h"

#include <QString>
#include <optional>

namespace kelvaro {

class TForm3;

// Main thread only. The mail options when the e-mail alert is ticked now;
// nothing when it is not, or when there is no options dialog.
std::optional<TAlertOptions> ReadAlertOptions();

// Main thread only. The window's last lines as shown and its grid row's
// figures and trend; empty parts for a window that is gone.
TAlertEvidence ReadAlertEvidence(const TForm3* window);

// Worker thread: sends the alert for the monitored address and reports its
// failure in the error box, shown by the main thread while this thread
// waits. Raises nothing; true when the mail went out. During the program's
// shutdown the box is left out, so that no worker waits for a main thread
// that no longer serves it.
bool SendAlert(const TAlertOptions& options, const QString& monitoredAddress,
               const TAlertEvidence& evidence = {});
// The same for the recovery mail.
bool SendRecovery(const TAlertOptions& options, const QString& monitoredAddress, const TOutage& outage);

} // namespace kelvaro
