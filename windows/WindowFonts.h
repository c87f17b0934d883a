#pragma once
// Fonts by name and pixel height. The program's designed fonts (Courier New,
// Tahoma) are often missing on Linux, where fontconfig would silently hand out
// a proportional font; a missing family gives the system's fixed or UI font.
#include <QFont>
#include <QString>

namespace kelvaro {

enum class TFontFallback { Fixed, General };

QFont FontByName(const QString& family, int pixelSize, TFontFallback fallback, bool bold = false);

inline QFont CourierNew(int pixelSize, bool bold = false)
{
    return FontByName(QStringLiteral("Courier New"), pixelSize, TFontFallback::Fixed, bold);
}

inline QFont Tahoma(int pixelSize)
{
    return FontByName(QStringLiteral("Tahoma"), pixelSize, TFontFallback::General);
}

} // namespace kelvaro
