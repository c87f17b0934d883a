#include "settings/OptionsStorage.h"

#include "document/SettingsDocument.h"
#include "settings/TfrmOptions.h"

#include "InstallSettings.h"

#include <QDomElement>
#include <QDomText>
#include <array>
#include <exception>

namespace kelvaro {

namespace {

const QString kCourierNew = QStringLiteral("Courier New");

// How an element's text maps to its control.
enum class TOptionKind {
    Number,      // TSpinEdit: value in decimal; empty ends the load
    TypedNumber, // TSpinEdit: stored as typed; read as a number; empty leaves the field
    Flag,        // QCheckBox: "true"/"false"; empty ends the load
    ColorIndex,  // TColorBox: position in the colour list; empty ends the load
    SizeIndex,   // QComboBox: position in the size list; empty ends the load
    FontName,    // QComboBox: family name; empty leaves the load's default
    Text,        // QLineEdit: empty leaves the field
    Password,    // QLineEdit: scrambled text; empty leaves the field
    EntryText,   // QComboBox: the picked entry's text; a text not in the list leaves the field
};

struct TOptionElement {
    const char* name;
    TOptionKind kind;
    QWidget* (*control)(TfrmOptions&);
};

#define KELVARO_CONTROL(member) [](TfrmOptions& f) -> QWidget* { return f.member; }

// The section's elements in the order the store writes them.
const std::array<TOptionElement, 22> kOptionElements{{
    {"Packets", TOptionKind::Number, KELVARO_CONTROL(sePackets)},
    {"Interval", TOptionKind::Number, KELVARO_CONTROL(sePacketInterval)},
    {"Alert", TOptionKind::Text, KELVARO_CONTROL(edAlertAddress)},
    {"Email", TOptionKind::Flag, KELVARO_CONTROL(cbxEmailAlert)},
    {"Errors", TOptionKind::Number, KELVARO_CONTROL(seErrorCount)},
    {"SlowTime", TOptionKind::Number, KELVARO_CONTROL(seSlowTime)},
    {"Errorcolor", TOptionKind::ColorIndex, KELVARO_CONTROL(cbErrorColor)},
    {"Slowcolor", TOptionKind::ColorIndex, KELVARO_CONTROL(cbSlowColor)},
    {"Buffer", TOptionKind::Number, KELVARO_CONTROL(seBufferSize)},
    {"Font", TOptionKind::FontName, KELVARO_CONTROL(cbxFont)},
    {"FontSize", TOptionKind::SizeIndex, KELVARO_CONTROL(cbFontSize)},
    {"Forecolor", TOptionKind::ColorIndex, KELVARO_CONTROL(cbForeColor)},
    {"Backcolor", TOptionKind::ColorIndex, KELVARO_CONTROL(cbBackColor)},
    {"Resolve", TOptionKind::Flag, KELVARO_CONTROL(cbxResolveHost)},
    {"Server", TOptionKind::Text, KELVARO_CONTROL(edSMTPServer)},
    {"Login", TOptionKind::Flag, KELVARO_CONTROL(cbxAuthentication)},
    {"Username", TOptionKind::Text, KELVARO_CONTROL(edUnsername)},
    {"Password", TOptionKind::Password, KELVARO_CONTROL(edPassword)},
    {"Port", TOptionKind::Text, KELVARO_CONTROL(edServerPort)},
    {"AlertFrom", TOptionKind::Text, KELVARO_CONTROL(edFromEmail)},
    {"AlertSubject", TOptionKind::Text, KELVARO_CONTROL(edEmailSubject)},
    {"TimeOut", TOptionKind::TypedNumber, KELVARO_CONTROL(seReceiveTimeout)},
}};

// Options added since, stored after the 22. Each is read on its own: a file
// written before them, or an element that cannot be read, leaves the option
// as it is and stops nothing.
const std::array<TOptionElement, 4> kAddedElements{{
    {"Security", TOptionKind::EntryText, KELVARO_CONTROL(cbConnectionSecurity)},
    {"RecoveryMail", TOptionKind::Flag, KELVARO_CONTROL(cbxRecoveryMail)},
    {"History", TOptionKind::Flag, KELVARO_CONTROL(cbxHistory)},
    {"AddressFamily", TOptionKind::EntryText, KELVARO_CONTROL(cbAddressFamily)},
}};

#undef KELVARO_CONTROL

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
    if (!TSpinEdit::ParseWholeNumber(t, n))
        return false;
    value = n != 0;
    return true;
}

// A position outside [0, count) picks nothing.
int PositionOrNone(qint64 position, int count)
{
    return position >= 0 && position < count ? int(position) : -1;
}

void PickFont(QComboBox* box, const QString& name)
{
    box->setCurrentIndex(box->findText(name, Qt::MatchFixedString)); // case-insensitive; -1 when absent
}

// Sets one control from its element's text; false ends the load.
bool LoadElement(TfrmOptions& options, const TOptionElement& e, const QString& text)
{
    QWidget* control = e.control(options);
    qint64 n = 0;
    switch (e.kind) {
    case TOptionKind::Number:
        if (!TSpinEdit::ParseWholeNumber(text, n))
            return false;
        static_cast<TSpinEdit*>(control)->SetValue(n);
        return true;
    case TOptionKind::TypedNumber:
        if (text.isEmpty())
            return true;
        if (!TSpinEdit::ParseWholeNumber(text, n))
            return false;
        static_cast<TSpinEdit*>(control)->SetValue(n);
        return true;
    case TOptionKind::Flag: {
        bool flag = false;
        if (!ReadFlag(text, flag))
            return false;
        static_cast<QCheckBox*>(control)->setChecked(flag);
        if (control == options.cbxAuthentication)
            options.cbxAuthenticationClick();
        return true;
    }
    case TOptionKind::ColorIndex:
        if (!TSpinEdit::ParseWholeNumber(text, n))
            return false;
        static_cast<TColorBox*>(control)->SetItemIndex(PositionOrNone(n, TColorBox::kColorCount));
        return true;
    case TOptionKind::SizeIndex: {
        if (!TSpinEdit::ParseWholeNumber(text, n))
            return false;
        auto* box = static_cast<QComboBox*>(control);
        box->setCurrentIndex(PositionOrNone(n, box->count()));
        return true;
    }
    case TOptionKind::FontName: {
        if (text.isEmpty())
            return true;
        auto* box = static_cast<QComboBox*>(control);
        PickFont(box, text);
        if (box->currentIndex() < 0)
            PickFont(box, kCourierNew);
        return true;
    }
    case TOptionKind::Text:
        if (!text.isEmpty())
            static_cast<QLineEdit*>(control)->setText(text);
        return true;
    case TOptionKind::Password:
        if (!text.isEmpty())
            static_cast<QLineEdit*>(control)->setText(UnscramblePassword(text, ScrambleStartKey()));
        return true;
    case TOptionKind::EntryText: {
        auto* box = static_cast<QComboBox*>(control);
        const int entry = box->findText(text.trimmed(), Qt::MatchFixedString);
        if (entry < 0)
            return false;
        box->setCurrentIndex(entry);
        return true;
    }
    }
    return false;
}

QString StoredText(TfrmOptions& options, const TOptionElement& e)
{
    QWidget* control = e.control(options);
    switch (e.kind) {
    case TOptionKind::Number:
        return QString::number(static_cast<TSpinEdit*>(control)->Value());
    case TOptionKind::TypedNumber:
        return static_cast<TSpinEdit*>(control)->Text();
    case TOptionKind::Flag:
        return static_cast<QCheckBox*>(control)->isChecked() ? QStringLiteral("true")
                                                             : QStringLiteral("false");
    case TOptionKind::ColorIndex:
        return QString::number(static_cast<TColorBox*>(control)->ItemIndex());
    case TOptionKind::SizeIndex:
        return QString::number(static_cast<QComboBox*>(control)->currentIndex());
    case TOptionKind::FontName: {
        auto* box = static_cast<QComboBox*>(control);
        return box->currentIndex() >= 0 ? box->currentText() : QString();
    }
    case TOptionKind::Text:
        return static_cast<QLineEdit*>(control)->text();
    case TOptionKind::Password:
        return ScramblePassword(static_cast<QLineEdit*>(control)->text(), ScrambleStartKey());
    case TOptionKind::EntryText:
        return static_cast<QComboBox*>(control)->currentText();
    }
    return {};
}

} // namespace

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

void LoadOptions(TfrmOptions& options, TSettingsDocument& doc)
{
    try {
        PickFont(options.cbxFont, kCourierNew);
        options.cbFontSize->setCurrentIndex(0); // "8"
        options.cbxResolveHost->setChecked(true);

        try {
            CreateSettingsIfMissing(true);
        } catch (...) {
            // The load goes on with the document as it is.
        }
        doc.SetFileName(SettingsPath());
        doc.Open();
        if (doc.Root().isNull())
            return;
        const QDomElement section = doc.FindSection(kOptionsSection);
        if (section.isNull())
            return;
        for (const TOptionElement& e : kOptionElements) {
            const QDomElement element = section.firstChildElement(QString::fromLatin1(e.name));
            if (element.isNull() || !LoadElement(options, e, element.text()))
                break;
        }
        for (const TOptionElement& e : kAddedElements) {
            const QDomElement element = section.firstChildElement(QString::fromLatin1(e.name));
            if (!element.isNull())
                LoadElement(options, e, element.text());
        }
    } catch (...) {
        // The load reports nothing: the options keep what they have.
    }
}

void StoreOptions(TfrmOptions& options, TSettingsDocument& doc)
{
    std::exception_ptr failure;
    try {
        QDomElement section = doc.ReplaceSection(kOptionsSection);
        QDomDocument& dom = doc.Document();
        const auto append = [&](const auto& elements) {
            for (const TOptionElement& e : elements) {
                QDomElement element = dom.createElement(QString::fromLatin1(e.name));
                const QString text = StoredText(options, e);
                if (!text.isEmpty())
                    element.appendChild(dom.createTextNode(text));
                section.appendChild(element);
            }
        };
        append(kOptionElements);
        append(kAddedElements);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        doc.WriteSettings();
        return;
    }
    // Written with what was built so far; the first error is the one the user sees.
    try {
        doc.WriteSettings();
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

void ExecuteOptionsCommand(TfrmOptions& options, TSettingsDocument& doc)
{
    if (options.exec() == QDialog::Accepted)
        StoreOptions(options, doc);
    else
        LoadOptions(options, doc);
}

} // namespace kelvaro
