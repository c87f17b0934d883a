#pragma once
// The mail options as the options dialog holds them, and its "Send test
// mail" button: one mail with the options as they stand, sent from a worker
// thread so that the dialog stays live, and the server's answer or the error
// in a message box.
#include "probe/EmailAlert.h"

namespace kelvaro {

class TfrmOptions;

// Main thread only: the mail options from the controls, ticked or not.
TAlertOptions ReadMailOptions(const TfrmOptions& options);

// Main thread only. Starts the test mail; the button stays disabled until
// the box with the result has been shown.
void StartTestMail(TfrmOptions& options);

} // namespace kelvaro
