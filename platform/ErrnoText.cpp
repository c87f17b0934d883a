#include "platform/ErrnoText.h"

#include <system_error>

namespace kelvaro {

QString ErrnoText(int error)
{
    return QString::fromStdString(std::system_category().message(error));
}

} // namespace kelvaro
