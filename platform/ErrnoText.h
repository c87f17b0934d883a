#pragma once
// The system's words for an errno value, for the messages the user sees.
#include <QString>

namespace kelvaro {

QString ErrnoText(int error);

} // namespace kelvaro
