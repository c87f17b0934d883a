#include "platform/FormatText.h"

#include <algorithm>
#include <cstring>

namespace kelvaro {

namespace {

void AppendUtf8(QString& out, const char* text, qsizetype size)
{
    if (std::all_of(text, text + size, [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }))
        out += QLatin1StringView(text, size);
    else
        out += QString::fromUtf8(text, size);
}

} // namespace

QString FillFormat(const char* format, const QStringList& args)
{
    // Once per echo of every run: the text between the fields is copied in
    // runs, not character by character.
    const qsizetype length = qsizetype(std::strlen(format));
    qsizetype size = length;
    for (const QString& arg : args)
        size += arg.size();
    QString out;
    out.reserve(size);
    qsizetype next = 0;
    qsizetype from = 0;
    for (qsizetype i = 0; i + 1 < length; ++i) {
        const char kind = format[i + 1];
        if (format[i] != '%' || (kind != 's' && kind != 'S' && kind != 'd'))
            continue;
        AppendUtf8(out, format + from, i - from);
        out += args.value(next++);
        from = i + 2;
        ++i;
    }
    AppendUtf8(out, format + from, length - from);
    return out;
}

} // namespace kelvaro
