#include "document/Options.h"

#include <QFontDatabase>

#include <algorithm>

namespace kelvaro {

// Apart from the rest of the options: the font database needs Qt GUI, which
// a program without a desktop (the agent) does not link.
QStringList InstalledFontFamilies()
{
    QStringList families;
    for (const QString& family : QFontDatabase::families()) {
        if (!QFontDatabase::isPrivateFamily(family))
            families.append(family);
    }
    families.removeDuplicates();
    std::sort(families.begin(), families.end(), [](const QString& a, const QString& b) {
        const int c = QString::compare(a, b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    return families;
}

} // namespace kelvaro
