// The "Options" section: load into and store from the dialog's controls through a real
// settings file, the Options command's closing, and the password's scrambled form.
#include "settings/OptionsStorage.h"
#include "settings/TfrmOptions.h"

#include "SettingsFixture.h"
#include "TestSupport.h"
#include "document/SettingsDocument.h"
#include "platform/Error.h"

#include "InstallSettings.h"

#include <QDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

using namespace kelvaro;
using kelvaro::test::ReadTextFile;
using kelvaro::test::TBoxRecorder;
using kelvaro::test::WriteTextFile;

namespace {

// The elements in the order the store writes them.
const QStringList kElements{"Packets",    "Interval",  "Alert",        "Email",  "Errors",   "SlowTime",
                            "Errorcolor", "Slowcolor", "Buffer",       "Font",   "FontSize", "Forecolor",
                            "Backcolor",  "Resolve",   "Server",       "Login",  "Username", "Password",
                            "Port",       "AlertFrom", "AlertSubject", "TimeOut"};

// Options added after the 22, stored behind them in this order.
const QStringList kAddedElements{"Security", "RecoveryMail", "History", "AddressFamily"};

// Each option as the user sees it, in the elements' order.
QStringList Snapshot(const TfrmOptions& d)
{
    const auto flag = [](const QCheckBox* b) {
        return b->isChecked() ? QStringLiteral("true") : QStringLiteral("false");
    };
    const auto pos = [](int i) { return QString::number(i); };
    return {d.sePackets->Text(),
            d.sePacketInterval->Text(),
            d.edAlertAddress->text(),
            flag(d.cbxEmailAlert),
            d.seErrorCount->Text(),
            d.seSlowTime->Text(),
            pos(d.cbErrorColor->ItemIndex()),
            pos(d.cbSlowColor->ItemIndex()),
            d.seBufferSize->Text(),
            d.cbxFont->currentIndex() < 0 ? QStringLiteral("(none)") : d.cbxFont->currentText(),
            pos(d.cbFontSize->currentIndex()),
            pos(d.cbForeColor->ItemIndex()),
            pos(d.cbBackColor->ItemIndex()),
            flag(d.cbxResolveHost),
            d.edSMTPServer->text(),
            flag(d.cbxAuthentication),
            d.edUnsername->text(),
            d.edPassword->text(),
            d.edServerPort->text(),
            d.edFromEmail->text(),
            d.edEmailSubject->text(),
            d.seReceiveTimeout->Text()};
}

// After a load that found no section: initial values, with the load's defaults.
const QStringList kInitial{"4", "3",    "", "false", "25", "10", "9", "11", "100", "Courier New", "0", "15",
                           "0", "true", "", "false", "",   "",   "",  "",   "",    "5000"};

// A stored section with a value other than the initial one in every element, and what
// the controls show after loading it.
const QStringList kBaseShown{"7",
                             "12",
                             "ops@example.org",
                             "true",
                             "3",
                             "250",
                             "13",
                             "14",
                             "800",
                             "DejaVu Sans",
                             "4",
                             "10",
                             "4",
                             "false",
                             "smtp.example.org",
                             "true",
                             "mon",
                             "pw!",
                             "2525",
                             "kelvaro@example.org",
                             "Host down",
                             "1200"};

QList<std::pair<QString, std::optional<QString>>> BaseSection()
{
    QList<std::pair<QString, std::optional<QString>>> section;
    for (int i = 0; i < kElements.size(); ++i)
        section.append({kElements[i], kBaseShown[i]});
    section[17].second = ScramblePassword(QStringLiteral("pw!"), ScrambleStartKey());
    return section;
}

const QStringList kFonts{"Arial", "Courier New", "DejaVu Sans", "Liberation Mono", "Zapf Chancery"};

class OptionsStorage : public kelvaro::test::TSettingsFixture {
protected:
    void SetUp() override
    {
        TSettingsFixture::SetUp();
        UseKnownFonts(dlg);
    }

    // The installed fonts differ between machines; the list is the dialog's own data.
    static void UseKnownFonts(TfrmOptions& d)
    {
        d.cbxFont->clear();
        d.cbxFont->addItems(kFonts);
        d.cbxFont->setCurrentIndex(-1);
    }

    void OpenDoc(TSettingsDocument& d)
    {
        CreateSettingsIfMissing(true);
        d.SetFileName(SettingsPath());
        d.Open();
    }

    // A settings file with the display and address sections around an options section;
    // an element whose text is nullopt is left out.
    void WriteSettingsFile(const QList<std::pair<QString, std::optional<QString>>>& options,
                           const QString& extra = QString())
    {
        QString xml = QStringLiteral("<Kelvaro Path=\"/x/kelvaro\" Version=\"1.0.0.55\">") + kDisplay +
                      QStringLiteral("<Options>");
        for (const auto& [name, text] : options) {
            if (text)
                xml += QStringLiteral("<%1>%2</%1>").arg(name, text->toHtmlEscaped());
        }
        xml += extra + QStringLiteral("</Options>") + kAddress + QStringLiteral("</Kelvaro>");
        WriteTextFile(path_, xml.toUtf8());
    }

    QDomElement OptionsOf(TSettingsDocument& d) { return d.FindSection(kOptionsSection); }

    QStringList RootChildren(TSettingsDocument& d)
    {
        QStringList names;
        for (QDomElement e = d.Root().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            names.append(e.tagName());
        return names;
    }

    const QString kDisplay = QStringLiteral(
        "<Display><Width>200</Width><Left>10</Left><Top>20</Top><FWidth>800</FWidth><FHeight>600</FHeight>"
        "<State>0</State></Display>");
    const QString kAddress = QStringLiteral("<Address><Node Text=\"Servers\" Expanded=\"-1\"/></Address>");

    TfrmOptions dlg;
    TSettingsDocument doc;
};

TEST_F(OptionsStorage, FirstStartKeepsInitialValuesAndTheFirstStoreWritesThem)
{
    LoadOptions(dlg, doc);
    // The load created the file as the show sequence does, and keeps it open.
    const QString created = ReadTextFile(path_);
    EXPECT_TRUE(created.startsWith(QStringLiteral("<Kelvaro Path=")));
    EXPECT_TRUE(created.contains(QStringLiteral("Version=\"1.0.0.55\"")));
    EXPECT_TRUE(doc.Active());
    EXPECT_EQ(Snapshot(dlg), kInitial);
    EXPECT_EQ(dlg.cbFontSize->currentText(), QStringLiteral("8"));

    StoreOptions(dlg, doc);
    TSettingsDocument reread;
    OpenDoc(reread);
    const QDomElement section = OptionsOf(reread);
    ASSERT_FALSE(section.isNull());
    QStringList names, texts;
    for (QDomElement e = section.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        names.append(e.tagName());
        texts.append(e.text());
        EXPECT_TRUE(e.attributes().isEmpty());
    }
    EXPECT_EQ(names, kElements + kAddedElements);
    EXPECT_EQ(
        texts,
        QStringList({"4", "3",    "", "false", "25", "10", "9", "11", "100", "Courier New", "0",    "15",
                     "0", "true", "", "false", "",   "",   "",  "",   "",    "5000",        "None", "true",
                     "true", "Automatic"}));
    // Empty texts are written as empty elements, the document without declaration or indentation.
    const QString file = ReadTextFile(path_);
    EXPECT_TRUE(file.contains(QStringLiteral("<Alert/>"))) << file.toStdString();
    EXPECT_FALSE(file.trimmed().contains(QLatin1Char('\n')));
    EXPECT_FALSE(file.startsWith(QStringLiteral("<?xml")));
}

TEST_F(OptionsStorage, FirstStoreWritesAnEmptyFontWhenCourierNewIsNotInstalled)
{
    dlg.cbxFont->clear();
    dlg.cbxFont->addItems({"DejaVu Sans", "Lato"});
    LoadOptions(dlg, doc);
    EXPECT_EQ(dlg.cbxFont->currentIndex(), -1);
    StoreOptions(dlg, doc);
    EXPECT_EQ(OptionsOf(doc).firstChildElement(QStringLiteral("Font")).text(), QString());
    EXPECT_TRUE(ReadTextFile(path_).contains(QStringLiteral("<Font/>")));
}

TEST_F(OptionsStorage, StoreThenLoadRestoresEveryControl)
{
    WriteSettingsFile(BaseSection());
    LoadOptions(dlg, doc);
    ASSERT_EQ(Snapshot(dlg), kBaseShown);
    // Values a user might give, through the controls.
    dlg.sePackets->SetValue(100);
    dlg.edAlertAddress->setText(QStringLiteral("Jürgen <j@example.org>, \"ops\" & co"));
    dlg.edEmailSubject->setText(QStringLiteral("Ausfall ✓ 名前"));
    dlg.edPassword->setText(QStringLiteral("p&ss<wörd>\"'"));
    dlg.cbxFont->setCurrentIndex(4);
    dlg.cbFontSize->setCurrentIndex(15);
    dlg.cbForeColor->SetItemIndex(49);
    dlg.cbBackColor->SetItemIndex(-1);
    StoreOptions(dlg, doc);
    const QStringList stored = Snapshot(dlg);

    TfrmOptions fresh;
    UseKnownFonts(fresh);
    TSettingsDocument freshDoc; // as at the next start
    LoadOptions(fresh, freshDoc);
    EXPECT_EQ(Snapshot(fresh), stored);
    // The login rule ran after Login was loaded.
    EXPECT_TRUE(fresh.edUnsername->isEnabled());
    // The other sections came through unchanged.
    const QString file = ReadTextFile(path_);
    EXPECT_TRUE(file.contains(kDisplay));
    EXPECT_TRUE(file.contains(kAddress));
}

TEST_F(OptionsStorage, TypedValuesAreStoredAsTypedAndComeBackClamped)
{
    OpenDoc(doc);
    const struct {
        TSpinEdit* TfrmOptions::*field;
        const char* element;
        const char* typed;
        const char* stored;
        const char* loaded;
    } cases[] = {
        {&TfrmOptions::sePackets, "Packets", "500", "500", "100"},
        {&TfrmOptions::seErrorCount, "Errors", "-7", "-7", "1"},
        {&TfrmOptions::seSlowTime, "SlowTime", "99999", "99999", "32768"},
        {&TfrmOptions::seBufferSize, "Buffer", "abc", "1", "1"}, // not a number: reads as the minimum
        {&TfrmOptions::sePacketInterval, "Interval", "+9", "9", "9"},
        {&TfrmOptions::seReceiveTimeout, "TimeOut", "30000", "30000", "25000"},
    };
    for (const auto& c : cases)
        (dlg.*c.field)->SetText(QString::fromLatin1(c.typed));
    StoreOptions(dlg, doc);
    for (const auto& c : cases)
        EXPECT_EQ(OptionsOf(doc).firstChildElement(QString::fromLatin1(c.element)).text(),
                  QString::fromLatin1(c.stored))
            << c.element;

    TfrmOptions fresh;
    TSettingsDocument freshDoc;
    LoadOptions(fresh, freshDoc);
    for (const auto& c : cases)
        EXPECT_EQ((fresh.*c.field)->Text(), QString::fromLatin1(c.loaded)) << c.element;
}

TEST_F(OptionsStorage, AnEmptyTimeOutComesBackAsItsInitialValue)
{
    OpenDoc(doc);
    dlg.seReceiveTimeout->SetText(QString());
    EXPECT_EQ(dlg.seReceiveTimeout->Value(), 100); // reads as the minimum meanwhile
    StoreOptions(dlg, doc);
    EXPECT_TRUE(ReadTextFile(path_).contains(QStringLiteral("<TimeOut/>")));
    TfrmOptions fresh;
    TSettingsDocument freshDoc;
    LoadOptions(fresh, freshDoc);
    EXPECT_EQ(fresh.seReceiveTimeout->Text(), QStringLiteral("5000"));
}

// One element of the base section changed; either the load ends at an element (all before
// it loaded, it and all after it untouched) or it goes on with that element showing a value.
struct TLoadCase {
    const char* why;
    const char* element;
    std::optional<QString> text; // nullopt: element missing
    const char* endsAt;          // nullptr: the load goes on
    const char* shown = nullptr; // with endsAt == nullptr: what the element's control shows
};

class OptionsLoad : public OptionsStorage, public ::testing::WithParamInterface<TLoadCase> {};

TEST_P(OptionsLoad, EndsWhereTheElementCannotBeRead)
{
    const TLoadCase& c = GetParam();
    auto section = BaseSection();
    const int index = kElements.indexOf(QString::fromLatin1(c.element));
    ASSERT_GE(index, 0);
    section[index].second = c.text;
    WriteSettingsFile(section);
    TBoxRecorder boxes;
    LoadOptions(dlg, doc);
    EXPECT_TRUE(boxes.seen.isEmpty()) << "the load reports nothing";

    QStringList expected = kBaseShown;
    if (c.endsAt) {
        const int stop = kElements.indexOf(QString::fromLatin1(c.endsAt));
        for (int i = stop; i < kElements.size(); ++i)
            expected[i] = kInitial[i];
    } else {
        expected[index] = QString::fromUtf8(c.shown);
    }
    EXPECT_EQ(Snapshot(dlg), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsLoad,
    ::testing::Values(
        TLoadCase{"Packets not a number ends the load at once", "Packets", "abc", "Packets"},
        TLoadCase{"Packets above the range is clamped", "Packets", "500", nullptr, "100"},
        TLoadCase{"Packets below the range is clamped", "Packets", "-5", nullptr, "1"},
        TLoadCase{"a number within 64 bits is clamped", "Packets", "9223372036854775807", nullptr, "100"},
        TLoadCase{"a number beyond 64 bits cannot be read", "Packets", "99999999999999999999999", "Packets"},
        TLoadCase{"Packets empty ends the load", "Packets", "", "Packets"},
        TLoadCase{"Packets missing ends the load", "Packets", std::nullopt, "Packets"},
        TLoadCase{"a fraction is not a whole number", "Interval", "1.5", "Interval"},
        TLoadCase{"blanks around a number", "Errors", " 7 ", nullptr, "7"},
        TLoadCase{"empty text leaves the field", "Alert", "", nullptr, ""},
        TLoadCase{"non-ASCII text", "Alert", QStringLiteral("Jürgen ✓ 名前 <x@y>"), nullptr,
                  "Jürgen ✓ 名前 <x@y>"},
        TLoadCase{"flag in upper case", "Resolve", "TRUE", nullptr, "true"},
        TLoadCase{"flag as a number", "Resolve", "-1", nullptr, "true"},
        TLoadCase{"flag as zero", "Email", "0", nullptr, "false"},
        TLoadCase{"flag neither word nor number", "Email", "yes", "Email"},
        TLoadCase{"flag empty", "Email", "", "Email"},
        TLoadCase{"colour position outside the list picks nothing", "Errorcolor", "60", nullptr, "-1"},
        TLoadCase{"negative colour position picks nothing", "Errorcolor", "-3", nullptr, "-1"},
        TLoadCase{"colour position as a name", "Slowcolor", "clRed", "Slowcolor"},
        TLoadCase{"size position outside the list picks nothing", "FontSize", "16", nullptr, "-1"},
        TLoadCase{"font by name in another case", "Font", "courier new", nullptr, "Courier New"},
        TLoadCase{"font in upper case", "Font", "DEJAVU SANS", nullptr, "DejaVu Sans"},
        TLoadCase{"font not installed", "Font", "Comic Sans MS", nullptr, "Courier New"},
        TLoadCase{"font empty keeps the load's default", "Font", "", nullptr, "Courier New"},
        TLoadCase{"section lacking Resolve stops before Server", "Resolve", std::nullopt, "Resolve"},
        TLoadCase{"Login not a flag", "Login", "maybe", "Login"},
        TLoadCase{"password not Base64 gives an empty field", "Password", "***not base64***", nullptr, ""},
        TLoadCase{"password with non-ASCII text", "Password", "pässwort", nullptr, ""},
        TLoadCase{"TimeOut empty leaves the field", "TimeOut", "", nullptr, "5000"},
        TLoadCase{"TimeOut above the range", "TimeOut", "30000", nullptr, "25000"},
        TLoadCase{"TimeOut not a number", "TimeOut", "soon", "TimeOut"}),
    [](const ::testing::TestParamInfo<TLoadCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(OptionsStorage, LoadingLoginAppliesTheAuthenticationRule)
{
    for (const bool login : {false, true}) {
        auto section = BaseSection();
        section[15].second = login ? QStringLiteral("true") : QStringLiteral("false");
        WriteSettingsFile(section);
        TfrmOptions d;
        TSettingsDocument fileDoc;
        d.edUnsername->setEnabled(!login);
        d.edPassword->setEnabled(!login);
        LoadOptions(d, fileDoc);
        EXPECT_EQ(d.edUnsername->isEnabled(), login);
        EXPECT_EQ(d.edPassword->isEnabled(), login);
        EXPECT_EQ(d.edUnsername->text(), QStringLiteral("mon")); // texts kept either way
    }
}

TEST_F(OptionsStorage, ElementsAreFoundByExactNameInAnyOrder)
{
    auto section = BaseSection();
    std::reverse(section.begin(), section.end());
    WriteSettingsFile(section);
    LoadOptions(dlg, doc);
    EXPECT_EQ(Snapshot(dlg), kBaseShown);

    // A name in another case is a missing element.
    section = BaseSection();
    section[14].second = std::nullopt;
    WriteSettingsFile(section, QStringLiteral("<server>mail.example.org</server>"));
    TfrmOptions fresh;
    UseKnownFonts(fresh);
    TSettingsDocument freshDoc;
    LoadOptions(fresh, freshDoc);
    EXPECT_EQ(fresh.edSMTPServer->text(), QString());
    EXPECT_EQ(fresh.cbxAuthentication->isChecked(), false); // after Server: not read
}

TEST_F(OptionsStorage, BadInputNeverReachesTheOtherSections)
{
    const QString bad[] = {
        QStringLiteral("99999999999999999999999999999999999999"),
        QStringLiteral("-99999999999999999999999999999999999999"),
        QStringLiteral("-2147483649"),
        QStringLiteral("\u00e9\u00e8\u4e2d\U0001F600"),
        QStringLiteral("</Options><Display/>"),
        QStringLiteral("==="),
    };
    for (const QString& text : bad) {
        SCOPED_TRACE(text.toStdString());
        auto section = BaseSection();
        for (auto& element : section)
            element.second = text;
        WriteSettingsFile(section);
        TfrmOptions d;
        TSettingsDocument fileDoc;
        LoadOptions(d, fileDoc);
        StoreOptions(d, fileDoc);
        TSettingsDocument reread;
        OpenDoc(reread);
        EXPECT_EQ(RootChildren(reread), QStringList({"Display", "Address", "Options"}));
        const QString file = ReadTextFile(path_);
        EXPECT_TRUE(file.contains(kDisplay));
        EXPECT_TRUE(file.contains(kAddress));
        EXPECT_EQ(OptionsOf(reread).childNodes().count(), kElements.size() + kAddedElements.size());
    }
}

TEST_F(OptionsStorage, ControlCharactersInATextKeepTheFileReadable)
{
    OpenDoc(doc);
    dlg.edEmailSubject->setText(QStringLiteral("down\x01\x08 now\x1b"));
    StoreOptions(dlg, doc);
    // The file stays readable, so the address book in it survives.
    TSettingsDocument reread;
    OpenDoc(reread);
    EXPECT_EQ(OptionsOf(reread).firstChildElement(QStringLiteral("AlertSubject")).text(),
              QStringLiteral("down now"));
}

TEST_F(OptionsStorage, TwoStoresLeaveOneSectionAsTheLastChild)
{
    // A section moved to the front by hand is found by name and moves behind the others.
    WriteTextFile(
        path_,
        ("<Kelvaro><Options><Packets>9</Packets></Options>" + kDisplay + kAddress + "</Kelvaro>").toUtf8());
    OpenDoc(doc);
    StoreOptions(dlg, doc);
    StoreOptions(dlg, doc);
    TSettingsDocument reread;
    OpenDoc(reread);
    EXPECT_EQ(RootChildren(reread), QStringList({"Display", "Address", "Options"}));
    EXPECT_EQ(OptionsOf(reread).childNodes().count(), kElements.size() + kAddedElements.size());
}

TEST_F(OptionsStorage, LoadUsesTheOpenDocumentNotTheFile)
{
    WriteSettingsFile(BaseSection());
    OpenDoc(doc);
    auto changed = BaseSection();
    changed[0].second = QStringLiteral("50");
    WriteSettingsFile(changed); // by hand while the program runs
    LoadOptions(dlg, doc);
    EXPECT_EQ(dlg.sePackets->Text(), QStringLiteral("7"));
    // The next store overwrites the hand edit.
    StoreOptions(dlg, doc);
    EXPECT_TRUE(ReadTextFile(path_).contains(QStringLiteral("<Packets>7</Packets>")));
}

TEST_F(OptionsStorage, UnreadableFileLoadsSilentlyAndStoreReportsWithoutDamage)
{
    const QByteArray broken = "<Kelvaro><Address><Node Text=\"a\"></Kelvaro>";
    WriteTextFile(path_, broken);
    TBoxRecorder boxes;
    dlg.sePackets->SetValue(60);
    dlg.cbxResolveHost->setChecked(false);
    LoadOptions(dlg, doc);
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_EQ(dlg.sePackets->Value(), 60);
    EXPECT_TRUE(dlg.cbxResolveHost->isChecked()); // the load's first step still ran

    Guarded([&] { StoreOptions(dlg, doc); });
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtError);
    EXPECT_FALSE(boxes.seen[0].text.isEmpty());
    EXPECT_EQ(ReadTextFile(path_).toUtf8(), broken); // a damaged file is never replaced by less
}

TEST_F(OptionsStorage, StoreReportsAFileThatCannotBeWritten)
{
    OpenDoc(doc);
    const QString before = ReadTextFile(path_);
    kelvaro::test::TReadOnly readOnly(path_);
    if (!readOnly.Ok())
        GTEST_SKIP() << "cannot make the file read-only here";
    TBoxRecorder boxes;
    dlg.sePackets->SetValue(77);
    Guarded([&] { StoreOptions(dlg, doc); });
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtError);
    EXPECT_EQ(ReadTextFile(path_), before);
    // The section in memory is rebuilt all the same, for the write at exit.
    EXPECT_EQ(OptionsOf(doc).firstChildElement(QStringLiteral("Packets")).text(), QStringLiteral("77"));
}

TEST_F(OptionsStorage, StoreWritesANewFileWhenTheOldOneWasDeleted)
{
    WriteSettingsFile(BaseSection());
    OpenDoc(doc);
    ASSERT_TRUE(QFile::remove(path_));
    StoreOptions(dlg, doc);
    const QString file = ReadTextFile(path_);
    EXPECT_TRUE(file.contains(kDisplay));
    EXPECT_TRUE(file.contains(kAddress));
    EXPECT_TRUE(file.contains(QStringLiteral("<Options>")));
}

TEST_F(OptionsStorage, PasswordIsWrittenOnlyScrambled)
{
    OpenDoc(doc);
    dlg.edPassword->setText(QStringLiteral("hunter2secret"));
    StoreOptions(dlg, doc);
    const QString file = ReadTextFile(path_);
    EXPECT_FALSE(file.contains(QStringLiteral("hunter2secret")));
    EXPECT_TRUE(
        file.contains(QStringLiteral("<Password>%1</Password>")
                          .arg(ScramblePassword(QStringLiteral("hunter2secret"), ScrambleStartKey()))));
}

// The Options command: drive the modal dialog from inside its own loop.
void CloseSoon(TfrmOptions& d, std::function<void()> edit, bool ok)
{
    QTimer::singleShot(0, &d, [&d, edit, ok] {
        edit();
        ok ? d.accept() : d.reject();
    });
}

TEST_F(OptionsStorage, CancelRestoresStoredOptionsAndKeepsUnstoredEdits)
{
    auto section = BaseSection();
    section[17].second = QString(); // Password stored empty
    section[18].second = QString(); // Port stored empty
    WriteSettingsFile(section);
    LoadOptions(dlg, doc);
    const QStringList stored = Snapshot(dlg);
    const QString fileBefore = ReadTextFile(path_);

    int packetsWhileOpen = 0;
    CloseSoon(
        dlg,
        [&] {
            dlg.sePackets->SetValue(50);
            packetsWhileOpen = dlg.sePackets->Value(); // in force at once
            dlg.edAlertAddress->setText(QStringLiteral("other@example.org"));
            dlg.cbxFont->setCurrentIndex(0);
            dlg.cbErrorColor->SetItemIndex(2);
            dlg.edPassword->setText(QStringLiteral("typed"));
            dlg.edServerPort->setText(QStringLiteral("25"));
            dlg.PageControl1->setCurrentIndex(3);
        },
        false);
    ExecuteOptionsCommand(dlg, doc);
    EXPECT_EQ(packetsWhileOpen, 50);
    QStringList expected = stored;
    // Options stored empty keep the edit, unstored: an empty password clears nothing.
    expected[17] = QStringLiteral("typed");
    expected[18] = QStringLiteral("25");
    EXPECT_EQ(Snapshot(dlg), expected);
    EXPECT_EQ(ReadTextFile(path_), fileBefore);

    // It opens again on the tab shown when it closed.
    int tabOnOpen = -1;
    CloseSoon(
        dlg, [&] { tabOnOpen = dlg.PageControl1->currentIndex(); }, false);
    ExecuteOptionsCommand(dlg, doc);
    EXPECT_EQ(tabOnOpen, 3);
}

TEST_F(OptionsStorage, CancelWithoutStoredOptionsResetsOnlyFontSizeAndResolve)
{
    LoadOptions(dlg, doc);
    CloseSoon(
        dlg,
        [&] {
            dlg.cbxFont->setCurrentIndex(0);
            dlg.cbFontSize->setCurrentIndex(5);
            dlg.cbxResolveHost->setChecked(false);
            dlg.sePackets->SetValue(50);
        },
        false);
    ExecuteOptionsCommand(dlg, doc);
    EXPECT_EQ(dlg.cbxFont->currentText(), QStringLiteral("Courier New"));
    EXPECT_EQ(dlg.cbFontSize->currentText(), QStringLiteral("8"));
    EXPECT_TRUE(dlg.cbxResolveHost->isChecked());
    EXPECT_EQ(dlg.sePackets->Value(), 50);
}

TEST_F(OptionsStorage, OkStoresAndWritesTheDocument)
{
    WriteSettingsFile(BaseSection());
    LoadOptions(dlg, doc);
    // Without changes the section is rewritten all the same, behind the other sections.
    WriteTextFile(path_, ReadTextFile(path_).toUtf8());
    CloseSoon(
        dlg, [] {}, true);
    ExecuteOptionsCommand(dlg, doc);
    TSettingsDocument reread;
    OpenDoc(reread);
    EXPECT_EQ(RootChildren(reread), QStringList({"Display", "Address", "Options"}));

    CloseSoon(
        dlg, [&] { dlg.sePackets->SetText(QStringLiteral("42")); }, true);
    ExecuteOptionsCommand(dlg, doc);
    EXPECT_TRUE(ReadTextFile(path_).contains(QStringLiteral("<Packets>42</Packets>")));
}

// Scrambling. The installation values are set explicitly where a test depends on them.
class ScrambleSettings {
public:
    ScrambleSettings(const char* key, const char* mult, const char* add)
    {
        Set("KELVARO_SCRAMBLE_KEY", key);
        Set("KELVARO_SCRAMBLE_MULT", mult);
        Set("KELVARO_SCRAMBLE_ADD", add);
    }
    ~ScrambleSettings()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }

private:
    void Set(const char* name, const char* value)
    {
        saved_.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    QList<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

TEST(Scramble, KnownVectorsOfTheDefaultSettingsStayReadable)
{
    const ScrambleSettings defaults("52845", "22719", "29377");
    const struct {
        const char* text;
        const char* stored;
    } vectors[] = {{"", ""}, {"a", "rw=="}, {"secret", "vRa6gUP8"}, {"Pass1234", "ntJgSk+oi5Y="}};
    for (const auto& v : vectors) {
        EXPECT_EQ(ScramblePassword(QString::fromLatin1(v.text), ScrambleStartKey()),
                  QString::fromLatin1(v.stored))
            << v.text;
        EXPECT_EQ(UnscramblePassword(QString::fromLatin1(v.stored), ScrambleStartKey()),
                  QString::fromLatin1(v.text));
    }
}

TEST(Scramble, RoundTripsForEveryLengthAndKey)
{
    const QString texts[] = {
        QString(),
        QStringLiteral("x"),
        QStringLiteral("abcdefghij0123456789"),
        QStringLiteral("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ "),
        QStringLiteral("pässwörd ✓ 名前"),
        QString(QChar(0)) + QStringLiteral("\x01\x7f"),
    };
    for (const uint16_t key : {uint16_t(0), uint16_t(1), uint16_t(52845), uint16_t(65535)}) {
        for (const QString& text : texts) {
            const QString stored = ScramblePassword(text, key);
            EXPECT_EQ(UnscramblePassword(stored, key), text) << key << " " << text.toStdString();
            EXPECT_FALSE(stored.contains(QLatin1Char('\n')));
            EXPECT_EQ(QByteArray::fromBase64(stored.toLatin1()).size(), text.toUtf8().size());
        }
    }
    // Twenty characters, the longest that can be typed, give 28 Base64 characters.
    EXPECT_EQ(ScramblePassword(QStringLiteral("abcdefghij0123456789"), 52845).size(), 28);
    // Another key reads back as another text.
    const QString stored = ScramblePassword(QStringLiteral("secret"), 1000);
    EXPECT_NE(stored, ScramblePassword(QStringLiteral("secret"), 1001));
    EXPECT_NE(UnscramblePassword(stored, 1001), QStringLiteral("secret"));
}

TEST(Scramble, TextThatIsNotBase64GivesEmptyText)
{
    for (const char* stored :
         {"***", "@@@@", "ab=c", "rw==rw==x", "r w=", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"})
        EXPECT_EQ(UnscramblePassword(QString::fromUtf8(stored), 52845), QString()) << stored;
    EXPECT_EQ(UnscramblePassword(QString(), 52845), QString());
}

TEST(Scramble, InstallationSettingsComeFromTheEnvironmentOrTheBuild)
{
    {
        const ScrambleSettings unset(nullptr, nullptr, nullptr);
        EXPECT_EQ(ScrambleStartKey(), KELVARO_DEFAULT_SCRAMBLE_KEY);
        EXPECT_EQ(ScrambleMultiplier(), KELVARO_DEFAULT_SCRAMBLE_MULT);
        EXPECT_EQ(ScrambleAddend(), KELVARO_DEFAULT_SCRAMBLE_ADD);
    }
    {
        const ScrambleSettings set("1234", "0x10", "0");
        EXPECT_EQ(ScrambleStartKey(), 1234);
        EXPECT_EQ(ScrambleMultiplier(), 16);
        EXPECT_EQ(ScrambleAddend(), 0);
        // Other values scramble differently.
        const QString other = ScramblePassword(QStringLiteral("secret"), ScrambleStartKey());
        const ScrambleSettings defaults("52845", "22719", "29377");
        EXPECT_NE(other, ScramblePassword(QStringLiteral("secret"), ScrambleStartKey()));
    }
    {
        // Values that are not 16-bit numbers fall back to the build's.
        const ScrambleSettings bad("70000", "abc", "-1");
        EXPECT_EQ(ScrambleStartKey(), KELVARO_DEFAULT_SCRAMBLE_KEY);
        EXPECT_EQ(ScrambleMultiplier(), KELVARO_DEFAULT_SCRAMBLE_MULT);
        EXPECT_EQ(ScrambleAddend(), KELVARO_DEFAULT_SCRAMBLE_ADD);
    }
}

// The options added after the 22: connection security, the recovery mail,
// monitor history and the address family.
QStringList Added(const TfrmOptions& d)
{
    const auto flag = [](const QCheckBox* b) { return b->isChecked() ? QStringLiteral("true") : QStringLiteral("false"); };
    return {d.cbConnectionSecurity->currentText(), flag(d.cbxRecoveryMail), flag(d.cbxHistory),
            d.cbAddressFamily->currentText()};
}

const QStringList kAddedInitial{"None", "true", "true", "Automatic"};

TEST_F(OptionsStorage, AFileWithoutTheAddedElementsLoadsThe22AndKeepsTheAddedDefaults)
{
    WriteSettingsFile(BaseSection());
    LoadOptions(dlg, doc);
    EXPECT_EQ(Snapshot(dlg), kBaseShown);
    EXPECT_EQ(Added(dlg), kAddedInitial);
}

TEST_F(OptionsStorage, AddedOptionsRoundTripBehindThe22)
{
    WriteSettingsFile(BaseSection());
    LoadOptions(dlg, doc);
    dlg.cbConnectionSecurity->setCurrentIndex(1);
    dlg.cbxRecoveryMail->setChecked(false);
    dlg.cbxHistory->setChecked(false);
    dlg.cbAddressFamily->setCurrentIndex(2);
    StoreOptions(dlg, doc);
    EXPECT_TRUE(ReadTextFile(path_).contains(QStringLiteral(
        "<TimeOut>1200</TimeOut><Security>STARTTLS</Security><RecoveryMail>false</RecoveryMail>"
        "<History>false</History><AddressFamily>IPv6 only</AddressFamily></Options>")));

    TfrmOptions fresh;
    UseKnownFonts(fresh);
    TSettingsDocument freshDoc;
    LoadOptions(fresh, freshDoc);
    EXPECT_EQ(Snapshot(fresh), kBaseShown);
    EXPECT_EQ(Added(fresh), (QStringList{"STARTTLS", "false", "false", "IPv6 only"}));
}

// Each added element is read on its own: one that cannot be read leaves its
// option alone and stops nothing, and an end of the 22's load does not stop them.
TEST_F(OptionsStorage, EachAddedElementIsReadOnItsOwn)
{
    const struct {
        const char* why;
        QString extra; // behind the 22
        bool breakPackets;
        QStringList added;
    } cases[] = {
        {"entry by its text",
         "<Security>TLS</Security><RecoveryMail>false</RecoveryMail>",
         false,
         {"TLS", "false", "true", "Automatic"}},
        {"entry in another case", "<Security>starttls</Security>", false, {"STARTTLS", "true", "true", "Automatic"}},
        {"order does not matter",
         "<RecoveryMail>0</RecoveryMail><Security> TLS </Security>",
         false,
         {"TLS", "false", "true", "Automatic"}},
        {"text not in the list",
         "<Security>SSLv2</Security><RecoveryMail>false</RecoveryMail>",
         false,
         {"None", "false", "true", "Automatic"}},
        {"a command in the text",
         "<Security>STARTTLS&#13;&#10;RCPT TO:&lt;x@evil.test&gt;</Security>",
         false,
         {"None", "true", "true", "Automatic"}},
        {"empty entry", "<Security/><RecoveryMail>false</RecoveryMail>", false, {"None", "false", "true", "Automatic"}},
        {"flag unreadable",
         "<Security>TLS</Security><RecoveryMail>maybe</RecoveryMail>",
         false,
         {"TLS", "true", "true", "Automatic"}},
        {"flag empty", "<RecoveryMail/><Security>TLS</Security>", false, {"TLS", "true", "true", "Automatic"}},
        {"the 22 ended at Packets",
         "<Security>TLS</Security><RecoveryMail>false</RecoveryMail>",
         true,
         {"TLS", "false", "true", "Automatic"}},
        {"history and family",
         "<History>false</History><AddressFamily>ipv6 ONLY</AddressFamily>",
         false,
         {"None", "true", "false", "IPv6 only"}},
        {"family not in the list", "<AddressFamily>IPv5</AddressFamily><History>1</History>", false,
         {"None", "true", "true", "Automatic"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TfrmOptions d;
        UseKnownFonts(d);
        TSettingsDocument fresh;
        auto section = BaseSection();
        if (c.breakPackets)
            section[0].second = QStringLiteral("abc");
        WriteSettingsFile(section, c.extra);
        LoadOptions(d, fresh);
        EXPECT_EQ(Snapshot(d), c.breakPackets ? kInitial : kBaseShown);
        EXPECT_EQ(Added(d), c.added);
    }
}

} // namespace
