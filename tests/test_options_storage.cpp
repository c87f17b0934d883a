// The "Options" section: the options in force loaded from and stored to a real
// settings file, the Options command's closing, and the password's scrambled form.
#include "settings/OptionsStorage.h"
#include "settings/TfrmOptions.h"

#include "SettingsFixture.h"
#include "TestSupport.h"
#include "document/OptionsStore.h"
#include "document/SettingsDocument.h"
#include "platform/Error.h"
#include "platform/Smtp.h"

#include "InstallSettings.h"

#include <QDir>
#include <QSignalSpy>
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

// Gives the spelling the store writes for a flag. The same text therefore serves as a snapshot
// value and as element text in a hand-made section, as with Login in the authentication test.
QString Flag(bool on)
{
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

// Each option in force, in the elements' order.
QStringList Snapshot(const TOptions& o)
{
    const auto number = [](int i) { return QString::number(i); };
    // The order has to match kElements position by position, because the load tests use one index
    // for both lists: 0 is Packets, 13 Resolve, 17 Password. An empty font shows as "(none)", a
    // text that neither kInitial nor kBaseShown holds, so a load that leaves Font empty fails the
    // comparison.
    return {number(o.Packets),    number(o.PacketInterval),
            o.AlertAddress,       Flag(o.EmailAlert),
            number(o.ErrorCount), number(o.SlowTime),
            number(o.ErrorColor), number(o.SlowColor),
            number(o.BufferSize), o.Font.isEmpty() ? QStringLiteral("(none)") : o.Font,
            number(o.FontSize),   number(o.ForeColor),
            number(o.BackColor),  Flag(o.ResolveHost),
            o.SMTPServer,         Flag(o.Authentication),
            o.Username,           o.Password,
            o.ServerPort,         o.FromEmail,
            o.EmailSubject,       o.ReceiveTimeout};
}
QStringList Snapshot(const TOptionsStore& store)
{
    return Snapshot(store.Value());
}

// After a load that found no section: initial values, with the load's defaults.
const QStringList kInitial{"4", "3",    "", "false", "25", "10", "9", "11", "100", "Courier New", "0", "15",
                           "0", "true", "", "false", "",   "",   "",  "",   "",    "5000"};

// A stored section with a value other than the initial one in every element, and the
// options it puts in force.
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
    // The text is optional so that a test can drop an element by setting nullopt, which differs
    // from an empty text: the former leaves the element out of the file, the latter writes it with
    // no content.
    QList<std::pair<QString, std::optional<QString>>> section;
    for (int i = 0; i < kElements.size(); ++i)
        section.append({kElements[i], kBaseShown[i]});
    // Index 17 is Password. The file holds the scrambled form while kBaseShown holds the plain
    // "pw!", so this element's stored and shown texts differ. The key comes from the settings in
    // force now, and the later load has to run under the same ones to get "pw!" back.
    section[17].second = ScramblePassword(QStringLiteral("pw!"), ScrambleStartKey());
    return section;
}

// Tests rely on the positions and the contents: index 4 is the font of the round trip, index 0 the
// one picked before Cancel, "Courier New" is what the load falls back to, and "DejaVu Sans" is the
// font of the base section.
const QStringList kFonts{"Arial", "Courier New", "DejaVu Sans", "Liberation Mono", "Zapf Chancery"};

// GoogleTest builds a new fixture for each test, so the store, the dialog and the document start
// afresh. The document is not open at first: a test either calls OpenDoc or lets the first Load
// open the file.
class OptionsStorage : public kelvaro::test::TSettingsFixture {
protected:
    void SetUp() override
    {
        TSettingsFixture::SetUp();
        UseKnownFonts(store);
        UseKnownFonts(dlg);
    }

    // The installed fonts differ between machines.
    static void UseKnownFonts(TOptionsStore& s) { s.SetFontFamilies(kFonts); }
    static void UseKnownFonts(TfrmOptions& d)
    {
        // Adding items to an empty combo box makes Qt select the first one. The index is therefore
        // set back to -1, or "Arial" would look chosen before Fill has run.
        d.cbxFont->clear();
        d.cbxFont->addItems(kFonts);
        d.cbxFont->setCurrentIndex(-1);
    }
    // The options in force with the edit made, as a confirmed dialog leaves them.
    void Edit(const std::function<void(TOptions&)>& edit)
    {
        // The edit works on a copy and reaches the store through Apply as one whole set of
        // options, the same way ExecuteOptionsCommand's result would. Nothing is written to the
        // file until a test calls Store.
        TOptions o = store.Value();
        edit(o);
        store.Apply(o);
    }

    void OpenDoc(TSettingsDocument& d)
    {
        // The file must exist before Open, so a missing one is created here and an existing one
        // keeps its content. Tests call this with a second document to read back from disk;
        // checking the storing document would show just what it holds in memory.
        CreateSettingsIfMissing(true);
        d.SetFileName(SettingsPath());
        d.Open();
    }

    // A settings file with the display and address sections around an options section;
    // an element whose text is nullopt is left out.
    void WriteSettingsFile(const QList<std::pair<QString, std::optional<QString>>>& options,
                           const QString& extra = QString())
    {
        // The options section goes between the other two. A store puts it last, so finding the
        // order Display, Address, Options afterwards proves that the section was really rewritten
        // and not merely left in place.
        QString xml = QStringLiteral("<Kelvaro Path=\"/x/kelvaro\" Version=\"1.0.0.55\">") + kDisplay +
                      QStringLiteral("<Options>");
        for (const auto& [name, text] : options) {
            // Escaping turns a text such as "</Options><Display/>" into plain element content.
            // Without it the text would change the structure of the test file itself, and the load
            // would be tested against something else.
            if (text)
                xml += QStringLiteral("<%1>%2</%1>").arg(name, text->toHtmlEscaped());
        }
        // The extra text goes in unescaped, unlike the element texts above, because callers pass
        // whole elements in it. It has to be well-formed XML, or the file as a whole cannot be
        // read. An already open document does not notice this write.
        xml += extra + QStringLiteral("</Options>") + kAddress + QStringLiteral("</Kelvaro>");
        WriteTextFile(path_, xml.toUtf8());
    }

    // Looks in the document's tree in memory. For the document that was stored it shows what the
    // store built, even when the write failed; for a reread document it shows what reached the
    // disk.
    QDomElement OptionsOf(TSettingsDocument& d) { return d.FindSection(kOptionsSection); }

    QStringList RootChildren(TSettingsDocument& d)
    {
        // Names are collected in document order and repeated ones stay in the list, so one
        // comparison catches a section that is missing, doubled or in the wrong place.
        QStringList names;
        for (QDomElement e = d.Root().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            names.append(e.tagName());
        return names;
    }

    // Spelt exactly as the document writes it back, without blanks between elements. Tests search
    // the stored file for this whole text to show that the section came through untouched, so a
    // change of spacing here would break them.
    const QString kDisplay = QStringLiteral(
        "<Display><Width>200</Width><Left>10</Left><Top>20</Top><FWidth>800</FWidth><FHeight>600</FHeight>"
        "<State>0</State></Display>");
    const QString kAddress = QStringLiteral("<Address><Node Text=\"Servers\" Expanded=\"-1\"/></Address>");

    TOptionsStore store;
    TfrmOptions dlg;
    TSettingsDocument doc;
};

TEST_F(OptionsStorage, FirstStartKeepsInitialValuesAndTheFirstStoreWritesThem)
{
    // No file exists yet, so this one call creates it, opens it in the document and sets the
    // load's defaults. Finding no options section is no error: the initial values simply stay in
    // force.
    store.Load(doc);
    // The load created the file as the show sequence does, and keeps it open.
    const QString created = ReadTextFile(path_);
    EXPECT_TRUE(created.startsWith(QStringLiteral("<Kelvaro Path=")));
    EXPECT_TRUE(created.contains(QStringLiteral("Version=\"1.0.0.55\"")));
    EXPECT_TRUE(doc.Active());
    EXPECT_EQ(Snapshot(store), kInitial);
    // FontSize is a position in the list of sizes, not a size. Position 0 is the first entry,
    // which reads "8".
    EXPECT_EQ(store.Value().FontSizeText(), QStringLiteral("8"));

    store.Store(doc);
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
    // These are the values of kInitial followed by the defaults of the four added options, 26
    // texts in all. The password needs no special treatment here, because an empty one scrambles
    // to an empty text.
    EXPECT_EQ(
        texts,
        QStringList({"4", "3",    "", "false", "25", "10", "9", "11", "100", "Courier New", "0",    "15",
                     "0", "true", "", "false", "",   "",   "",  "",   "",    "5000",        "None", "true",
                     "true", "Automatic"}));
    // Empty texts are written as empty elements, the document without declaration or indentation.
    const QString file = ReadTextFile(path_);
    EXPECT_TRUE(file.contains(QStringLiteral("<Alert/>"))) << file.toStdString();
    // Trimming allows for a line break at the very end of the file. One that is left after it
    // would mean that the document was indented.
    EXPECT_FALSE(file.trimmed().contains(QLatin1Char('\n')));
    EXPECT_FALSE(file.startsWith(QStringLiteral("<?xml")));
}

TEST_F(OptionsStorage, FirstStoreWritesAnEmptyFontWhenCourierNewIsNotInstalled)
{
    // Neither family is "Courier New", so the load's fallback finds nothing to pick and the font
    // stays empty. The list has to be replaced before Load, since that is where the font is looked
    // up.
    store.SetFontFamilies({"DejaVu Sans", "Lato"});
    store.Load(doc);
    EXPECT_EQ(store.Value().Font, QString());
    store.Store(doc);
    EXPECT_EQ(OptionsOf(doc).firstChildElement(QStringLiteral("Font")).text(), QString());
    EXPECT_TRUE(ReadTextFile(path_).contains(QStringLiteral("<Font/>")));
}

TEST_F(OptionsStorage, StoreThenLoadRestoresEveryOption)
{
    WriteSettingsFile(BaseSection());
    store.Load(doc);
    // Stops here if the base section did not load whole. Otherwise the round trip below could
    // succeed on initial values alone and prove nothing about stored ones.
    ASSERT_EQ(Snapshot(store), kBaseShown);
    // Values a user might give.
    Edit([](TOptions& o) {
        o.Packets = 100;
        // The texts hold characters that XML must escape (<, >, &, quotes) and characters outside
        // ASCII, so both the escaping and the encoding have to work in both directions.
        o.AlertAddress = QStringLiteral("Jürgen <j@example.org>, \"ops\" & co");
        o.EmailSubject = QStringLiteral("Ausfall ✓ 名前");
        o.Password = QStringLiteral("p&ss<wörd>\"'");
        o.Font = kFonts[4];
        // Position 15 is the last size, since 16 already picks nothing in the load cases. The -1
        // given to BackColor below means that no colour is picked, and that too has to survive the
        // round trip.
        o.FontSize = 15;
        o.ForeColor = 49;
        o.BackColor = -1;
    });
    store.Store(doc);
    const QStringList stored = Snapshot(store);

    TOptionsStore fresh;
    UseKnownFonts(fresh);
    TSettingsDocument freshDoc; // as at the next start
    fresh.Load(freshDoc);
    EXPECT_EQ(Snapshot(fresh), stored);
    // The other sections came through unchanged.
    const QString file = ReadTextFile(path_);
    EXPECT_TRUE(file.contains(kDisplay));
    EXPECT_TRUE(file.contains(kAddress));
}

// Numbers typed into the dialog and confirmed before their field clamped them.
TEST_F(OptionsStorage, TypedValuesAreStoredAsTypedAndComeBackClamped)
{
    OpenDoc(doc);
    // A row follows one text through three stages. For Packets, "500" is typed, Read and Apply
    // keep 500, the store writes "500", and the next load clamps it to 100. Clamping thus belongs
    // to the load and not to the store. Number fields are rewritten in normal form on the way, so
    // "+9" becomes "9".
    const struct {
        // A pointer to member lets the same row address the field in the dialog that is typed into
        // and in the second dialog that shows the loaded values.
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
    // Read returns the whole set of options, so the dialog is filled first. The fields that no row
    // touches then give back the values in force.
    dlg.Fill(store.Value());
    for (const auto& c : cases)
        (dlg.*c.field)->SetText(QString::fromLatin1(c.typed));
    store.Apply(dlg.Read());
    store.Store(doc);
    for (const auto& c : cases)
        EXPECT_EQ(OptionsOf(doc).firstChildElement(QString::fromLatin1(c.element)).text(),
                  QString::fromLatin1(c.stored))
            << c.element;

    // No font list is set on this store. A font that cannot be found does not end the load, so
    // TimeOut, the last of the 22, is still reached.
    TOptionsStore fresh;
    TSettingsDocument freshDoc;
    fresh.Load(freshDoc);
    TfrmOptions shown;
    shown.Fill(fresh.Value());
    for (const auto& c : cases)
        EXPECT_EQ((shown.*c.field)->Text(), QString::fromLatin1(c.loaded)) << c.element;
}

TEST_F(OptionsStorage, AnEmptyTimeOutComesBackAsItsInitialValue)
{
    OpenDoc(doc);
    dlg.Fill(store.Value());
    // The time-out is kept as text, so an empty field stays empty instead of turning into a number
    // at once. It is then written as an empty element, and the next load skips such an element and
    // leaves the 5000 it started with.
    dlg.seReceiveTimeout->SetText(QString());
    store.Apply(dlg.Read());
    EXPECT_EQ(store.Value().ReceiveTimeoutMs(), 100); // reads as the minimum meanwhile
    store.Store(doc);
    EXPECT_TRUE(ReadTextFile(path_).contains(QStringLiteral("<TimeOut/>")));
    TOptionsStore fresh;
    TSettingsDocument freshDoc;
    fresh.Load(freshDoc);
    EXPECT_EQ(fresh.Value().ReceiveTimeout, QStringLiteral("5000"));
}

// One element of the base section changed; either the load ends at an element (all before
// it loaded, it and all after it untouched) or it goes on with that element holding a value.
struct TLoadCase {
    const char* why;
    // Must be one of kElements, since its index there selects the entry to change in the section
    // and the position to check in the snapshot.
    const char* element;
    std::optional<QString> text; // nullopt: element missing
    // Names the first option that keeps its initial value, which in these cases is the changed
    // element itself.
    const char* endsAt;          // nullptr: the load goes on
    // Compared as UTF-8, so a row may hold text outside ASCII.
    const char* shown = nullptr; // with endsAt == nullptr: what the element's option holds
};

// OptionsStorage already brings in GoogleTest's base class, so the parameter is added through
// WithParamInterface. TestWithParam would bring in that base a second time.
class OptionsLoad : public OptionsStorage, public ::testing::WithParamInterface<TLoadCase> {};

TEST_P(OptionsLoad, EndsWhereTheElementCannotBeRead)
{
    const TLoadCase& c = GetParam();
    auto section = BaseSection();
    const int index = kElements.indexOf(QString::fromLatin1(c.element));
    ASSERT_GE(index, 0);
    // With nullopt the element is left out of the file; with a text, even an empty one, it is
    // written in its usual place. The other 21 elements keep their good values, so a load that
    // ends early can be told from one that goes on.
    section[index].second = c.text;
    WriteSettingsFile(section);
    TBoxRecorder boxes;
    store.Load(doc);
    EXPECT_TRUE(boxes.seen.isEmpty()) << "the load reports nothing";

    QStringList expected = kBaseShown;
    if (c.endsAt) {
        const int stop = kElements.indexOf(QString::fromLatin1(c.endsAt));
        // From the stopping element on, the initial values are expected. With Resolve missing, for
        // example, stop is 13: positions 0 to 12 show the file's values, while 13 to 21, from
        // Resolve to TimeOut, show the initial ones, although the file holds good texts for Server
        // and those after it.
        for (int i = stop; i < kElements.size(); ++i)
            expected[i] = kInitial[i];
    } else {
        expected[index] = QString::fromUtf8(c.shown);
    }
    EXPECT_EQ(Snapshot(store), expected);
}

// Three outcomes are told apart: a value out of range is clamped or picks nothing, an unreadable
// number or flag ends the load, and an empty text leaves its field alone. TimeOut mixes them:
// empty it is skipped, but "soon" ends the load. The range counts after parsing, so the largest
// signed 64-bit number still gives 100. Instances are named by position, so a row inserted in the
// middle renumbers those after it.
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

// The dialog shows the options it is given, the authentication rule applied after them.
TEST_F(OptionsStorage, FillingTheDialogAppliesTheAuthenticationRule)
{
    for (const bool login : {false, true}) {
        auto section = BaseSection();
        // Index 15 is Login. The user name and password are present in both rounds, so the two
        // rounds differ in this flag alone.
        section[15].second = Flag(login);
        WriteSettingsFile(section);
        TOptionsStore s;
        UseKnownFonts(s);
        TSettingsDocument fileDoc;
        s.Load(fileDoc);
        TfrmOptions d;
        // The fields are first put into the opposite of the expected state. A Fill that did not
        // touch them would otherwise pass in one of the two rounds by chance.
        d.edUnsername->setEnabled(!login);
        d.edPassword->setEnabled(!login);
        d.Fill(s.Value());
        EXPECT_EQ(d.edUnsername->isEnabled(), login);
        EXPECT_EQ(d.edPassword->isEnabled(), login);
        EXPECT_EQ(d.edUnsername->text(), QStringLiteral("mon")); // texts kept either way
    }
}

TEST_F(OptionsStorage, ElementsAreFoundByExactNameInAnyOrder)
{
    auto section = BaseSection();
    // The file now begins with TimeOut and ends with Packets. A load that walked through the
    // children in file order, instead of looking up each name, would not give the full base values
    // here.
    std::reverse(section.begin(), section.end());
    WriteSettingsFile(section);
    store.Load(doc);
    EXPECT_EQ(Snapshot(store), kBaseShown);

    // A name in another case is a missing element.
    section = BaseSection();
    // Index 14 is Server, which is replaced by a lower-case "server" element. The load ends there,
    // so Login, stored as "true", is not reached and authentication keeps its initial false.
    section[14].second = std::nullopt;
    WriteSettingsFile(section, QStringLiteral("<server>mail.example.org</server>"));
    TOptionsStore fresh;
    UseKnownFonts(fresh);
    TSettingsDocument freshDoc;
    fresh.Load(freshDoc);
    EXPECT_EQ(fresh.Value().SMTPServer, QString());
    EXPECT_EQ(fresh.Value().Authentication, false); // after Server: not read
}

TEST_F(OptionsStorage, BadInputNeverReachesTheOtherSections)
{
    // The numbers lie beyond 64 bits, except -2147483649, which is one below the smallest 32-bit
    // value. The text with tags would show up as a second Display section if it were ever written
    // without escaping.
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
        TOptionsStore s;
        TSettingsDocument fileDoc;
        s.Load(fileDoc);
        // Storing through the same document right after the load is the step that could harm the
        // neighbours, because it rewrites the whole file and not just the options.
        s.Store(fileDoc);
        TSettingsDocument reread;
        OpenDoc(reread);
        EXPECT_EQ(RootChildren(reread), QStringList({"Display", "Address", "Options"}));
        const QString file = ReadTextFile(path_);
        EXPECT_TRUE(file.contains(kDisplay));
        EXPECT_TRUE(file.contains(kAddress));
        // Whatever the load made of the bad texts, the store writes a full section of 22 plus 4
        // elements, 26 children, and leaves no remains of the old one.
        EXPECT_EQ(OptionsOf(reread).childNodes().count(), kElements.size() + kAddedElements.size());
    }
}

TEST_F(OptionsStorage, ControlCharactersInATextKeepTheFileReadable)
{
    OpenDoc(doc);
    // XML 1.0 cannot hold these three characters, not even as character references. Written as
    // they are, they would make the file unreadable at the next start. They are dropped and the
    // rest, including the blank, is kept.
    Edit([](TOptions& o) { o.EmailSubject = QStringLiteral("down\x01\x08 now\x1b"); });
    store.Store(doc);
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
    store.Store(doc);
    // The second call shows that a store replaces the section it finds. One that merely appended
    // would leave two Options entries in the list below. The element count also shows that the
    // section, which began with Packets alone, is filled up to 26.
    store.Store(doc);
    TSettingsDocument reread;
    OpenDoc(reread);
    EXPECT_EQ(RootChildren(reread), QStringList({"Display", "Address", "Options"}));
    EXPECT_EQ(OptionsOf(reread).childNodes().count(), kElements.size() + kAddedElements.size());
}

TEST_F(OptionsStorage, LoadUsesTheOpenDocumentNotTheFile)
{
    WriteSettingsFile(BaseSection());
    // From here on the document holds Packets as 7 while the file is changed to 50. Load opens the
    // file just when the document is not open yet, so it reads the 7 from memory.
    OpenDoc(doc);
    auto changed = BaseSection();
    changed[0].second = QStringLiteral("50");
    WriteSettingsFile(changed); // by hand while the program runs
    store.Load(doc);
    EXPECT_EQ(store.Value().Packets, 7);
    // The next store overwrites the hand edit.
    store.Store(doc);
    EXPECT_TRUE(ReadTextFile(path_).contains(QStringLiteral("<Packets>7</Packets>")));
}

TEST_F(OptionsStorage, UnreadableFileLoadsSilentlyAndStoreReportsWithoutDamage)
{
    // The Node element is not closed, so the XML cannot be parsed and the document cannot be
    // opened from it.
    const QByteArray broken = "<Kelvaro><Address><Node Text=\"a\"></Kelvaro>";
    WriteTextFile(path_, broken);
    TBoxRecorder boxes;
    // Both values are moved away from the load's defaults, so that the two effects can be told
    // apart: Packets stays 60 because no element was read, while ResolveHost returns to true
    // because the load sets that default before it needs the file.
    Edit([](TOptions& o) {
        o.Packets = 60;
        o.ResolveHost = false;
    });
    store.Load(doc);
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_EQ(store.Value().Packets, 60);
    EXPECT_TRUE(store.Value().ResolveHost); // the load's first step still ran

    // The load passed over the broken file in silence, but a store that did nothing would lose the
    // user's change without a word, so here exactly one error box has to appear.
    Guarded([&] { store.Store(doc); });
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtError);
    EXPECT_FALSE(boxes.seen[0].text.isEmpty());
    EXPECT_EQ(ReadTextFile(path_).toUtf8(), broken); // a damaged file is never replaced by less
}

TEST_F(OptionsStorage, StoreReportsAFileThatCannotBeWritten)
{
    // The document is opened while the file can still be written. The failure below then belongs
    // to the write alone, and there is a tree in memory in which the section can be rebuilt.
    OpenDoc(doc);
    const QString before = ReadTextFile(path_);
    kelvaro::test::TReadOnly readOnly(path_);
    if (!readOnly.Ok())
        GTEST_SKIP() << "cannot make the file read-only here";
    TBoxRecorder boxes;
    Edit([](TOptions& o) { o.Packets = 77; });
    Guarded([&] { store.Store(doc); });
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
    // The open document still holds the full tree, and a store writes that tree as a whole. That
    // is why the display and address sections return as well, although just the options were
    // stored.
    ASSERT_TRUE(QFile::remove(path_));
    store.Store(doc);
    const QString file = ReadTextFile(path_);
    EXPECT_TRUE(file.contains(kDisplay));
    EXPECT_TRUE(file.contains(kAddress));
    EXPECT_TRUE(file.contains(QStringLiteral("<Options>")));
}

TEST_F(OptionsStorage, PasswordIsWrittenOnlyScrambled)
{
    OpenDoc(doc);
    Edit([](TOptions& o) { o.Password = QStringLiteral("hunter2secret"); });
    store.Store(doc);
    const QString file = ReadTextFile(path_);
    EXPECT_FALSE(file.contains(QStringLiteral("hunter2secret")));
    // The check above would also pass if the password had been dropped, so this one asks for the
    // exact scrambled text. Base64 uses no character that XML escapes, so the text can be searched
    // for as it stands.
    EXPECT_TRUE(
        file.contains(QStringLiteral("<Password>%1</Password>")
                          .arg(ScramblePassword(QStringLiteral("hunter2secret"), ScrambleStartKey()))));
}

// The Options command: drive the modal dialog from inside its own loop.
void CloseSoon(TfrmOptions& d, std::function<void()> edit, bool ok)
{
    // Must be called before ExecuteOptionsCommand, which blocks in the dialog's own event loop;
    // the zero timer fires once that loop runs. The edit is captured by value because this
    // function has returned by then. The test's variables that it refers to are still alive, since
    // the test is waiting in the command.
    QTimer::singleShot(0, &d, [&d, edit, ok] {
        edit();
        ok ? d.accept() : d.reject();
    });
}

// Cancel leaves the options in force and the file as they were, whatever was
// edited: also an option stored empty, and with no section stored at all.
TEST_F(OptionsStorage, CancelDiscardsEveryEdit)
{
    // Indexes 17 and 18 are Password and Port. Both are stored empty and then edited in the
    // dialog, so Cancel has to bring back empty fields too and not just filled ones.
    auto emptyPasswordAndPort = BaseSection();
    emptyPasswordAndPort[17].second = QString();
    emptyPasswordAndPort[18].second = QString();
    for (const bool section : {true, false}) {
        SCOPED_TRACE(section ? "section stored" : "no section");
        TOptionsStore s;
        UseKnownFonts(s);
        TSettingsDocument fileDoc;
        if (section)
            WriteSettingsFile(emptyPasswordAndPort);
        else
            QFile::remove(path_);
        s.Load(fileDoc);
        const QStringList inForce = Snapshot(s);
        const QString fileBefore = ReadTextFile(path_);
        // The spy is set up after the load, so what it counts comes from the command alone.
        QSignalSpy changed(&s, &TOptionsStore::Changed);

        QStringList shownOnOpen;
        CloseSoon(
            dlg,
            [&] {
                // Taken before the edits below, so it shows what the command filled in when the
                // dialog opened. In the second round of the loop the dialog still carries earlier
                // edits, which makes a missing refill visible.
                shownOnOpen = Snapshot(dlg.Read());
                dlg.sePackets->SetValue(50);
                dlg.edAlertAddress->setText(QStringLiteral("other@example.org"));
                dlg.cbxFont->setCurrentIndex(0);
                dlg.cbFontSize->setCurrentIndex(5);
                dlg.cbxResolveHost->setChecked(false);
                dlg.cbErrorColor->SetItemIndex(2);
                dlg.edPassword->setText(QStringLiteral("typed"));
                dlg.edServerPort->setText(QStringLiteral("25"));
                dlg.PageControl1->setCurrentIndex(3);
            },
            false);
        ExecuteOptionsCommand(dlg, s, fileDoc);
        EXPECT_EQ(shownOnOpen, inForce);
        EXPECT_EQ(Snapshot(s), inForce);
        EXPECT_EQ(changed.count(), 0);
        EXPECT_EQ(ReadTextFile(path_), fileBefore);

        // It opens again on the tab shown when it closed, showing the options in force.
        int tabOnOpen = -1;
        // The second opening makes no edits and just records. The edits cancelled before were made
        // in this same dialog object, so the options in force appear here only if the command
        // fills the fields again.
        CloseSoon(
            dlg,
            [&] {
                tabOnOpen = dlg.PageControl1->currentIndex();
                shownOnOpen = Snapshot(dlg.Read());
            },
            false);
        ExecuteOptionsCommand(dlg, s, fileDoc);
        EXPECT_EQ(tabOnOpen, 3);
        EXPECT_EQ(shownOnOpen, inForce);
        // The dialog is shared by both rounds of the loop. Going back to the first tab makes the
        // second round start like the first, so its check for tab 3 cannot be met by what the
        // first round left behind.
        dlg.PageControl1->setCurrentIndex(0);
    }
}

TEST_F(OptionsStorage, OkAppliesStoresAndWritesTheDocument)
{
    WriteSettingsFile(BaseSection());
    store.Load(doc);
    QSignalSpy changed(&store, &TOptionsStore::Changed);
    // Without changes the section is rewritten all the same, behind the other sections.
    WriteTextFile(path_, ReadTextFile(path_).toUtf8());
    // OK without an edit still runs the store. The file had the options between the other two
    // sections, so the new order checked below shows that it was written, while the signal count
    // of 0 shows that applying equal options reports no change.
    CloseSoon(
        dlg, [] {}, true);
    ExecuteOptionsCommand(dlg, store, doc);
    TSettingsDocument reread;
    OpenDoc(reread);
    EXPECT_EQ(RootChildren(reread), QStringList({"Display", "Address", "Options"}));
    EXPECT_EQ(Snapshot(store), kBaseShown);
    EXPECT_EQ(changed.count(), 0); // nothing differs

    CloseSoon(
        dlg, [&] { dlg.sePackets->SetText(QStringLiteral("42")); }, true);
    ExecuteOptionsCommand(dlg, store, doc);
    EXPECT_EQ(store.Value().Packets, 42);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(ReadTextFile(path_).contains(QStringLiteral("<Packets>42</Packets>")));
}

// Scrambling. The installation values are set explicitly where a test depends on them.
class ScrambleSettings {
public:
    // A null pointer means that the variable is unset while this object lives, which differs from
    // setting it to an empty text.
    ScrambleSettings(const char* key, const char* mult, const char* add)
    {
        Set("KELVARO_SCRAMBLE_KEY", key);
        Set("KELVARO_SCRAMBLE_MULT", mult);
        Set("KELVARO_SCRAMBLE_ADD", add);
    }
    // The environment belongs to the whole process, so the former values are put back for the
    // tests that follow. Objects may be nested: the inner one saved the outer one's values and is
    // destroyed first, so each step back restores the right state.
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
        // The old value must be saved before the change. The optional keeps "was not set" apart
        // from "was set to an empty value", so the destructor can restore either. Just the pointer
        // to the name is kept, which is enough for the string literals passed here.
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
    // Fixed pairs pin the stored form itself. A change to the scrambling that still round-trips
    // would pass the other tests, yet make passwords in existing settings files unreadable; here
    // it fails in both directions.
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
    // The last text begins with a zero character, so the length must not be found by looking for a
    // terminator. It is built from a QChar and joined to the rest, which keeps the zero in the
    // string.
    const QString texts[] = {
        QString(),
        QStringLiteral("x"),
        QStringLiteral("abcdefghij0123456789"),
        QStringLiteral("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ "),
        QStringLiteral("pässwörd ✓ 名前"),
        QString(QChar(0)) + QStringLiteral("\x01\x7f"),
    };
    // The keys include both ends of the 16-bit range, 0 and 65535, where arithmetic on the key
    // would most easily go wrong.
    for (const uint16_t key : {uint16_t(0), uint16_t(1), uint16_t(52845), uint16_t(65535)}) {
        for (const QString& text : texts) {
            const QString stored = ScramblePassword(text, key);
            EXPECT_EQ(UnscramblePassword(stored, key), text) << key << " " << text.toStdString();
            EXPECT_FALSE(stored.contains(QLatin1Char('\n')));
            // Scrambling keeps the number of UTF-8 bytes. Twenty ASCII characters are 20 bytes,
            // which Base64 packs into seven groups of three, the last one padded, and so into 7 *
            // 4 = 28 characters. Text outside ASCII takes more bytes than it has characters.
            EXPECT_EQ(QByteArray::fromBase64(stored.toLatin1()).size(), text.toUtf8().size());
        }
    }
    // Twenty characters, the longest that can be typed, give 28 Base64 characters.
    EXPECT_EQ(ScramblePassword(QStringLiteral("abcdefghij0123456789"), 52845).size(), 28);
    // Another key reads back as another text.
    const QString stored = ScramblePassword(QStringLiteral("secret"), 1000);
    // The keys differ by just 1, and that already changes the stored text. Reading with 1001 what
    // was stored with 1000 does not give the password back, so a changed key makes stored
    // passwords useless.
    EXPECT_NE(stored, ScramblePassword(QStringLiteral("secret"), 1001));
    EXPECT_NE(UnscramblePassword(stored, 1001), QStringLiteral("secret"));
}

TEST(Scramble, TextThatIsNotBase64GivesEmptyText)
{
    // Qt's default Base64 decoding skips characters it does not know, so "r w=" would still yield
    // a byte. Unscrambling has to be strict instead: a stray character, a blank, misplaced padding
    // or text behind the padding gives an empty result, not a garbled password.
    for (const char* stored :
         {"***", "@@@@", "ab=c", "rw==rw==x", "r w=", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"})
        EXPECT_EQ(UnscramblePassword(QString::fromUtf8(stored), 52845), QString()) << stored;
    EXPECT_EQ(UnscramblePassword(QString(), 52845), QString());
}

TEST(Scramble, InstallationSettingsComeFromTheEnvironmentOrTheBuild)
{
    {
        // With the three variables unset, the values compiled into the build apply.
        const ScrambleSettings unset(nullptr, nullptr, nullptr);
        EXPECT_EQ(ScrambleStartKey(), KELVARO_DEFAULT_SCRAMBLE_KEY);
        EXPECT_EQ(ScrambleMultiplier(), KELVARO_DEFAULT_SCRAMBLE_MULT);
        EXPECT_EQ(ScrambleAddend(), KELVARO_DEFAULT_SCRAMBLE_ADD);
    }
    {
        // The settings are read at the time of the call, so changing the variables takes effect at
        // once. "0x10" is read as hexadecimal, giving 16, and an addend of 0 counts as a real
        // value and not as a missing one.
        const ScrambleSettings set("1234", "0x10", "0");
        EXPECT_EQ(ScrambleStartKey(), 1234);
        EXPECT_EQ(ScrambleMultiplier(), 16);
        EXPECT_EQ(ScrambleAddend(), 0);
        // Other values scramble differently.
        const QString other = ScramblePassword(QStringLiteral("secret"), ScrambleStartKey());
        // Hides the outer settings until the end of the block. The text in other was made before
        // this line, with 1234, 16 and 0, so the comparison sets two different installations
        // against each other.
        const ScrambleSettings defaults("52845", "22719", "29377");
        EXPECT_NE(other, ScramblePassword(QStringLiteral("secret"), ScrambleStartKey()));
    }
    {
        // Values that are not 16-bit numbers fall back to the build's.
        const ScrambleSettings bad("70000", "abc", "-1");
        // The three values fail for different reasons: 70000 is above 65535, "abc" is no number
        // and -1 is below zero. Each falls back by itself to the build's value, and none is cut
        // down to 16 bits.
        EXPECT_EQ(ScrambleStartKey(), KELVARO_DEFAULT_SCRAMBLE_KEY);
        EXPECT_EQ(ScrambleMultiplier(), KELVARO_DEFAULT_SCRAMBLE_MULT);
        EXPECT_EQ(ScrambleAddend(), KELVARO_DEFAULT_SCRAMBLE_ADD);
    }
}

// The options added after the 22: connection security, the recovery mail,
// monitor history and the address family.
QStringList Added(const TOptions& o)
{
    // The two list options are shown by their texts, which is also how the file stores them. A
    // position outside its list gives an empty text instead of a crash, so it shows up as a failed
    // comparison.
    return {SecurityNames().value(o.Security), Flag(o.RecoveryMail), Flag(o.History),
            AddressFamilyNames().value(o.AddressFamily)};
}

const QStringList kAddedInitial{"None", "true", "true", "Automatic"};

TEST_F(OptionsStorage, AFileWithoutTheAddedElementsLoadsThe22AndKeepsTheAddedDefaults)
{
    // No extra elements are passed, so the section ends with TimeOut, as in a file stored before
    // the four options existed. Their absence must not disturb the 22 in front of them.
    WriteSettingsFile(BaseSection());
    store.Load(doc);
    EXPECT_EQ(Snapshot(store), kBaseShown);
    EXPECT_EQ(Added(store.Value()), kAddedInitial);
}

TEST_F(OptionsStorage, AddedOptionsRoundTripBehindThe22)
{
    WriteSettingsFile(BaseSection());
    store.Load(doc);
    Edit([](TOptions& o) {
        // Security and AddressFamily are positions in their lists of names: 1 is "STARTTLS" and 2
        // is "IPv6 only". The file holds the names, so the load has to turn them back into
        // positions.
        o.Security = 1;
        o.RecoveryMail = false;
        o.History = false;
        o.AddressFamily = 2;
    });
    store.Store(doc);
    // Searched as one unbroken text, which fixes the order of the added elements, their place
    // directly behind TimeOut and the end of the section behind them.
    EXPECT_TRUE(ReadTextFile(path_).contains(QStringLiteral(
        "<TimeOut>1200</TimeOut><Security>STARTTLS</Security><RecoveryMail>false</RecoveryMail>"
        "<History>false</History><AddressFamily>IPv6 only</AddressFamily></Options>")));

    TOptionsStore fresh;
    UseKnownFonts(fresh);
    TSettingsDocument freshDoc;
    fresh.Load(freshDoc);
    EXPECT_EQ(Snapshot(fresh), kBaseShown);
    EXPECT_EQ(Added(fresh.Value()), (QStringList{"STARTTLS", "false", "false", "IPv6 only"}));
}

// Each added element is read on its own: one that cannot be read leaves its
// option alone and stops nothing, and an end of the 22's load does not stop them.
TEST_F(OptionsStorage, EachAddedElementIsReadOnItsOwn)
{
    // A name must match an entry as a whole, though case and blanks around it do not count: " TLS
    // " is accepted, but a text that starts with "STARTTLS" and goes on with another line is not
    // and leaves "None". The expected texts stand in the order of Added, whatever order the
    // elements have in the file.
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
        // A new store and document for each row keep one row's options from passing as the
        // untouched defaults of the next.
        TOptionsStore s;
        UseKnownFonts(s);
        TSettingsDocument fresh;
        auto section = BaseSection();
        // Index 0 is Packets, and "abc" ends the load of the 22 at its very first element. The
        // snapshot then shows the initial values throughout, while the added options must still
        // come from the file.
        if (c.breakPackets)
            section[0].second = QStringLiteral("abc");
        WriteSettingsFile(section, c.extra);
        s.Load(fresh);
        EXPECT_EQ(Snapshot(s), c.breakPackets ? kInitial : kBaseShown);
        EXPECT_EQ(Added(s.Value()), c.added);
    }
}

} // namespace
