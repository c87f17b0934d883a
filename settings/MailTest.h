#pragma once
// The mail options of an options value, and the options dialog's "Send test
// mail" button: one mail with the options as they stand in the dialog, sent
// from a worker thread so that the dialog stays live, and the server's answer
// or the error in a message box.
#include "board/MailOptions.h"

namespace kelvaro {

class TfrmOptions;

// Main thread only. Starts the test mail with what the dialog's controls
// hold, confirmed or not; the button stays disabled until the box with the
// result has been shown.
void StartTestMail(TfrmOptions& dialog);

} // namespace kelvaro
