#pragma once
// The mail options of an options value, for the alerts and the test mail.
#include "document/Options.h"
#include "probe/EmailAlert.h"

namespace kelvaro {

// The mail options of the value, ticked or not.
TAlertOptions ReadMailOptions(const TOptions& options);

} // namespace kelvaro
