/*
 * Reads whole numbers from text in two layers: a strict 64-bit parse, and on top of it a version
 * that limits the result to int.
 */
#include "platform/WholeNumber.h"

#include <limits>

namespace kelvaro {

bool ParseWholeNumber(const QString& text, qint64& value)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    // Only plain decimal with one optional sign (toLongLong would also take blanks inside).
    for (qsizetype i = 0; i < t.size(); ++i) {
        const QChar c = t.at(i);
        const bool sign = i == 0 && (c == QLatin1Char('+') || c == QLatin1Char('-'));
        if (!sign && (c < QLatin1Char('0') || c > QLatin1Char('9')))
            return false;
    }
    bool ok = false;
    // A lone sign passes the loop and is refused here, as is a number beyond 64 bits.
    const qint64 v = t.toLongLong(&ok, 10);
    if (!ok)
        return false;
    value = v;
    return true;
}

int WholeNumberValue(const QString& text, int fallback)
{
    qint64 v = 0;
    if (!ParseWholeNumber(text, v))
        return fallback;
    // "3000000000" gives 2147483647, but twenty nines already fail the parse and give fallback.
    if (v > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

} // namespace kelvaro
