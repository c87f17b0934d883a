#pragma once
// The program's texts keep C-style fields ("%s", "%d"); they are filled here
// with texts inserted as they are, never read as formats themselves.
#include <QString>
#include <QStringList>

#include <concepts>

namespace kelvaro {

// Fills the "%s", "%S" and "%d" places of a format in order with texts that
// are inserted as they are: a "%" in an address or an error text stays text.
QString FillFormat(const char* format, const QStringList& args);

inline QString FormatArg(const QString& text)
{
    return text;
}
template <std::integral T> QString FormatArg(T value)
{
    return QString::number(value);
}

template <class... TArgs> QString Format(const char* format, const TArgs&... args)
{
    return FillFormat(format, QStringList{FormatArg(args)...});
}

} // namespace kelvaro
