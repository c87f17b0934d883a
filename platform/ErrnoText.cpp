#include "platform/ErrnoText.h"

#include <cstring>

namespace kelvaro {

QString ErrnoText(int error)
{
    // strerror_r, not strerror (nor std::error_category::message, which calls
    // it): strerror may share one buffer between threads, and the history's
    // writer, the mail and the engine's pools all report errors. The GNU form
    // returns the text, in the buffer or a constant string of its own.
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

} // namespace kelvaro
