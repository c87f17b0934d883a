#pragma once
// The system's words for an errno value, for the messages the user sees and
// the log. Any thread.
#include <QString>

namespace kelvaro {

QString ErrnoText(int error);

} // namespace kelvaro
