#include "windows/WindowFonts.h"

#include <QFontDatabase>

namespace kelvaro {

QFont FontByName(const QString& family, int pixelSize, TFontFallback fallback, bool bold)
{
    QFont font;
    if (QFontDatabase::hasFamily(family))
        font = QFont(family);
    else
        font = QFontDatabase::systemFont(fallback == TFontFallback::Fixed ? QFontDatabase::FixedFont
                                                                          : QFontDatabase::GeneralFont);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

} // namespace kelvaro
