#include "document/Options.h"

#include "platform/Smtp.h"
#include "platform/WholeNumber.h"

#include "InstallSettings.h"

#include <QDomText>
#include <algorithm>
#include <array>

namespace kelvaro {

namespace {

// How an element's text maps to its option.
enum class TOptionKind {
    Number,      // value in decimal, set clamped; empty ends the load
    TypedNumber, // stored as typed; read as a number, set clamped; empty leaves the option
    Flag,        // "true"/"false"; empty ends the load
    ColorIndex,  // position in the colour list; empty ends the load
    SizeIndex,   // position in the size list; empty ends the load
    FontName,    // family name; empty leaves the load's default
    Text,        // empty leaves the option
    Password,    // scrambled text; empty leaves the option
    EntryText,   // the entry's text; a text not in the list leaves the option
};

// One element and the option it holds: the member of its kind, and the range
// or the list where the kind has one.
struct TOptionElement {
    const char* name;
    TOptionKind kind;
    int TOptions::*number = nullptr;     // Number, ColorIndex, SizeIndex, EntryText
    bool TOptions::*flag = nullptr;      // Flag
    QString TOptions::*text = nullptr;   // TypedNumber, FontName, Text, Password
    const TOptionRange* range = nullptr; // Number, TypedNumber
    QStringList (*entries)() = nullptr;  // EntryText
};

using K = TOptionKind;
using O = TOptions;

// The section's elements in the order the store writes them.
const std::array<TOptionElement, 22> kOptionElements{{
    {.name = "Packets", .kind = K::Number, .number = &O::Packets, .range = &kPacketsRange},
    {.name = "Interval", .kind = K::Number, .number = &O::PacketInterval, .range = &kPacketIntervalRange},
    {.name = "Alert", .kind = K::Text, .text = &O::AlertAddress},
    {.name = "Email", .kind = K::Flag, .flag = &O::EmailAlert},
    {.name = "Errors", .kind = K::Number, .number = &O::ErrorCount, .range = &kErrorCountRange},
    {.name = "SlowTime", .kind = K::Number, .number = &O::SlowTime, .range = &kSlowTimeRange},
    {.name = "Errorcolor", .kind = K::ColorIndex, .number = &O::ErrorColor},
    {.name = "Slowcolor", .kind = K::ColorIndex, .number = &O::SlowColor},
    {.name = "Buffer", .kind = K::Number, .number = &O::BufferSize, .range = &kBufferSizeRange},
    {.name = "Font", .kind = K::FontName, .text = &O::Font},
    {.name = "FontSize", .kind = K::SizeIndex, .number = &O::FontSize},
    {.name = "Forecolor", .kind = K::ColorIndex, .number = &O::ForeColor},
    {.name = "Backcolor", .kind = K::ColorIndex, .number = &O::BackColor},
    {.name = "Resolve", .kind = K::Flag, .flag = &O::ResolveHost},
    {.name = "Server", .kind = K::Text, .text = &O::SMTPServer},
    {.name = "Login", .kind = K::Flag, .flag = &O::Authentication},
    {.name = "Username", .kind = K::Text, .text = &O::Username},
    {.name = "Password", .kind = K::Password, .text = &O::Password},
    {.name = "Port", .kind = K::Text, .text = &O::ServerPort},
    {.name = "AlertFrom", .kind = K::Text, .text = &O::FromEmail},
    {.name = "AlertSubject", .kind = K::Text, .text = &O::EmailSubject},
    {.name = "TimeOut", .kind = K::TypedNumber, .text = &O::ReceiveTimeout, .range = &kReceiveTimeoutRange},
}};

// Options added since, stored after the 22. Each is read on its own: a file
// written before them, or an element that cannot be read, leaves the option
// as it is and stops nothing.
const std::array<TOptionElement, 4> kAddedElements{{
    {.name = "Security", .kind = K::EntryText, .number = &O::Security, .entries = &SecurityNames},
    {.name = "RecoveryMail", .kind = K::Flag, .flag = &O::RecoveryMail},
    {.name = "History", .kind = K::Flag, .flag = &O::History},
    {.name = "AddressFamily",
     .kind = K::EntryText,
     .number = &O::AddressFamily,
     .entries = &AddressFamilyNames},
}};

uint16_t InstallSetting(const char* variable, uint16_t compiledIn)
{
    bool ok = false;
    const uint value = qEnvironmentVariable(variable).trimmed().toUInt(&ok, 0);
    return ok && value <= 0xFFFF ? uint16_t(value) : compiledIn;
}

// The running key, fed by the scrambled byte in both directions so that both produce
// the same key sequence. All arithmetic wraps at 16 bits.
class TScrambleKey {
public:
    explicit TScrambleKey(uint16_t startKey)
        : key_(startKey), multiplier_(ScrambleMultiplier()), addend_(ScrambleAddend())
    {
    }
    uint8_t HighByte() const { return uint8_t(key_ >> 8); }
    void Feed(uint8_t scrambled)
    {
        key_ = uint16_t(uint16_t(key_ + scrambled) * uint32_t(multiplier_) + addend_);
    }

private:
    uint16_t key_;
    uint16_t multiplier_;
    uint16_t addend_;
};

bool ReadFlag(const QString& text, bool& value)
{
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        value = true;
        return true;
    }
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        value = false;
        return true;
    }
    qint64 n = 0;
    if (!ParseWholeNumber(t, n))
        return false;
    value = n != 0;
    return true;
}

// The position of name in list, compared without regard to case; -1 when absent.
int FindEntry(const QStringList& list, const QString& name)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    }
    return -1;
}

// A position outside [0, count) picks nothing.
int PositionOrNone(qint64 position, int count)
{
    return position >= 0 && position < count ? int(position) : -1;
}

int Clamped(qint64 value, const TOptionRange& range)
{
    return int(std::clamp<qint64>(value, range.Min, range.Max));
}

// Sets one option from its element's text; false ends the load.
bool ReadElement(TOptions& options, const TOptionElement& e, const QString& text, const QStringList& families)
{
    qint64 n = 0;
    switch (e.kind) {
    case TOptionKind::Number:
        if (!ParseWholeNumber(text, n))
            return false;
        options.*e.number = Clamped(n, *e.range);
        return true;
    case TOptionKind::TypedNumber:
        if (text.isEmpty())
            return true;
        if (!ParseWholeNumber(text, n))
            return false;
        options.*e.text = QString::number(Clamped(n, *e.range));
        return true;
    case TOptionKind::Flag:
        return ReadFlag(text, options.*e.flag);
    case TOptionKind::ColorIndex:
        if (!ParseWholeNumber(text, n))
            return false;
        options.*e.number = PositionOrNone(n, kColorListSize);
        return true;
    case TOptionKind::SizeIndex:
        if (!ParseWholeNumber(text, n))
            return false;
        options.*e.number = PositionOrNone(n, int(FontSizeNames().size()));
        return true;
    case TOptionKind::FontName: {
        if (text.isEmpty())
            return true;
        const QString family = FindFontFamily(families, text);
        options.*e.text = family.isEmpty() ? FindFontFamily(families, kCourierNew) : family;
        return true;
    }
    case TOptionKind::Text:
        if (!text.isEmpty())
            options.*e.text = text;
        return true;
    case TOptionKind::Password:
        if (!text.isEmpty())
            options.*e.text = UnscramblePassword(text, ScrambleStartKey());
        return true;
    case TOptionKind::EntryText: {
        const int entry = FindEntry(e.entries(), text.trimmed());
        if (entry < 0)
            return false;
        options.*e.number = entry;
        return true;
    }
    }
    return false;
}

QString StoredText(const TOptions& options, const TOptionElement& e)
{
    switch (e.kind) {
    case TOptionKind::Number:
        return QString::number(options.*e.number);
    case TOptionKind::TypedNumber:
    case TOptionKind::FontName:
    case TOptionKind::Text:
        return options.*e.text;
    case TOptionKind::Flag:
        return options.*e.flag ? QStringLiteral("true") : QStringLiteral("false");
    case TOptionKind::ColorIndex:
        return QString::number(PositionOrNone(options.*e.number, kColorListSize));
    case TOptionKind::SizeIndex:
        return QString::number(PositionOrNone(options.*e.number, int(FontSizeNames().size())));
    case TOptionKind::Password:
        return ScramblePassword(options.*e.text, ScrambleStartKey());
    case TOptionKind::EntryText:
        return e.entries().value(options.*e.number);
    }
    return {};
}

} // namespace

int TOptions::ReceiveTimeoutMs() const
{
    return WholeNumberValue(ReceiveTimeout, kReceiveTimeoutRange.Min);
}

QString TOptions::FontSizeText() const
{
    return FontSizeNames().value(FontSize);
}

QStringList FontSizeNames()
{
    return {QStringLiteral("8"),  QStringLiteral("9"),  QStringLiteral("10"), QStringLiteral("11"),
            QStringLiteral("12"), QStringLiteral("14"), QStringLiteral("16"), QStringLiteral("18"),
            QStringLiteral("20"), QStringLiteral("22"), QStringLiteral("24"), QStringLiteral("26"),
            QStringLiteral("28"), QStringLiteral("36"), QStringLiteral("48"), QStringLiteral("72")};
}

// In the order of the probe engine's address families.
QStringList AddressFamilyNames()
{
    return {QStringLiteral("Automatic"), QStringLiteral("IPv4 only"), QStringLiteral("IPv6 only")};
}

QString FindFontFamily(const QStringList& families, const QString& name)
{
    return families.value(FindEntry(families, name));
}

void ReadOptionsSection(const QDomElement& section, TOptions& options, const QStringList& families)
{
    for (const TOptionElement& e : kOptionElements) {
        const QDomElement element = section.firstChildElement(QString::fromLatin1(e.name));
        if (element.isNull() || !ReadElement(options, e, element.text(), families))
            break;
    }
    for (const TOptionElement& e : kAddedElements) {
        const QDomElement element = section.firstChildElement(QString::fromLatin1(e.name));
        if (!element.isNull())
            ReadElement(options, e, element.text(), families);
    }
}

void WriteOptionsSection(QDomDocument& document, QDomElement& section, const TOptions& options)
{
    const auto append = [&](const auto& elements) {
        for (const TOptionElement& e : elements) {
            QDomElement element = document.createElement(QString::fromLatin1(e.name));
            const QString text = StoredText(options, e);
            if (!text.isEmpty())
                element.appendChild(document.createTextNode(text));
            section.appendChild(element);
        }
    };
    append(kOptionElements);
    append(kAddedElements);
}

uint16_t ScrambleStartKey()
{
    return InstallSetting("KELVARO_SCRAMBLE_KEY", KELVARO_DEFAULT_SCRAMBLE_KEY);
}

uint16_t ScrambleMultiplier()
{
    return InstallSetting("KELVARO_SCRAMBLE_MULT", KELVARO_DEFAULT_SCRAMBLE_MULT);
}

uint16_t ScrambleAddend()
{
    return InstallSetting("KELVARO_SCRAMBLE_ADD", KELVARO_DEFAULT_SCRAMBLE_ADD);
}

QString ScramblePassword(const QString& text, uint16_t startKey)
{
    QByteArray bytes = text.toUtf8();
    TScrambleKey key(startKey);
    for (char& c : bytes) {
        const auto s = uint8_t(uint8_t(c) ^ key.HighByte());
        key.Feed(s);
        c = char(s);
    }
    return QString::fromLatin1(bytes.toBase64());
}

QString UnscramblePassword(const QString& stored, uint16_t startKey)
{
    for (const QChar c : stored) {
        if (c.unicode() > 0x7F)
            return {};
    }
    auto decoded = QByteArray::fromBase64Encoding(stored.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    QByteArray bytes = *decoded;
    TScrambleKey key(startKey);
    for (char& c : bytes) {
        const auto s = uint8_t(c);
        c = char(s ^ key.HighByte());
        key.Feed(s);
    }
    return QString::fromUtf8(bytes);
}

} // namespace kelvaro
