#include "SettingsFixture.h"
#include "TestSupport.h"
#include "document/SettingsDocument.h"
#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kelvaro;
using kelvaro::test::ReadTextFile;
using kelvaro::test::TBoxRecorder;
using kelvaro::test::WriteTextFile;

class SettingsDocument : public kelvaro::test::TSettingsFixture {};

TEST_F(SettingsDocument, CreateIfMissingWritesOnlyTheRootWithItsAttributes)
{
    CreateSettingsIfMissing(true);
    const QString expected = QStringLiteral("<Kelvaro Path=\"%1\" Version=\"1.0.0.55\"/>")
                                 .arg(QDir::toNativeSeparators(ExecutablePath()));
    EXPECT_EQ(ReadTextFile(path_).trimmed(), expected);

    // An existing file is left alone.
    WriteTextFile(path_, "<Kelvaro Version=\"x\"/>");
    CreateSettingsIfMissing(true);
    EXPECT_EQ(ReadTextFile(path_), QStringLiteral("<Kelvaro Version=\"x\"/>"));
}

TEST_F(SettingsDocument, CreateIfMissingWithoutVersionForTheTreeLoad)
{
    CreateSettingsIfMissing(false);
    TSettingsDocument doc;
    doc.SetFileName(path_);
    doc.Open();
    const QDomElement root = doc.Root().toElement();
    EXPECT_EQ(root.tagName(), QStringLiteral("Kelvaro"));
    EXPECT_TRUE(root.hasAttribute(QStringLiteral("Path")));
    EXPECT_FALSE(root.hasAttribute(QStringLiteral("Version")));
}

TEST(SettingsVersion, OlderIsATextComparison)
{
    struct Case {
        const char* stored;  // nullptr: attribute missing
        bool older;
    };
    const Case cases[] = {
        {"1.0.0.54", true}, {"1.0.0.100", true}, {nullptr, true},   {"", true},          {"1.0.0.5", true},
        {"1.0.0.6", false}, {"1.0.0.56", false}, {"1.0.0.55", false}, {"1.0.0.550", false}, {"2", false},
    };
    for (const Case& c : cases) {
        QDomDocument doc;
        QDomElement root = doc.createElement(QStringLiteral("Kelvaro"));
        if (c.stored)
            root.setAttribute(QStringLiteral("Version"), QString::fromLatin1(c.stored));
        EXPECT_EQ(SettingsVersionIsOlder(root), c.older) << (c.stored ? c.stored : "(missing)");
    }
}

TEST_F(SettingsDocument, ReadIgnoresWhiteSpaceBetweenElementsAndWritesWithoutIndentation)
{
    WriteTextFile(path_, "<Kelvaro Version=\"1.0.0.55\">\n  <Display>\n    <Width>140</Width>\n  </Display>\n"
                         "  <Address/>\n</Kelvaro>\n");
    TSettingsDocument doc;
    doc.SetFileName(path_);
    doc.Open();
    EXPECT_EQ(doc.Root().childNodes().count(), 2);
    EXPECT_EQ(doc.FindSection(QStringLiteral("Display")).firstChild().toElement().text(), QStringLiteral("140"));
    doc.WriteSettings();
    EXPECT_EQ(ReadTextFile(path_).trimmed(),
              QStringLiteral("<Kelvaro Version=\"1.0.0.55\"><Display><Width>140</Width></Display><Address/></Kelvaro>"));
    EXPECT_FALSE(ReadTextFile(path_).startsWith(QStringLiteral("<?xml")));
}

TEST_F(SettingsDocument, ReplaceSectionFindsAMovedSectionAndAppendsItLast)
{
    WriteTextFile(path_, "<Kelvaro><Display><Width>1</Width></Display><Options><Packets>4</Packets></Options>"
                         "<Display><Width>2</Width></Display></Kelvaro>");
    TSettingsDocument doc;
    doc.SetFileName(path_);
    doc.Open();
    QDomElement fresh = doc.ReplaceSection(QStringLiteral("Display"));
    fresh.appendChild(doc.Document().createElement(QStringLiteral("State")));
    doc.WriteSettings();
    // The first "Display" goes; a second one of the same name stays where it stood.
    EXPECT_EQ(ReadTextFile(path_).trimmed(),
              QStringLiteral("<Kelvaro><Options><Packets>4</Packets></Options><Display><Width>2</Width></Display>"
                             "<Display><State/></Display></Kelvaro>"));
}

TEST_F(SettingsDocument, SectionNamesAreCaseSensitive)
{
    WriteTextFile(path_, "<Kelvaro><display/></Kelvaro>");
    TSettingsDocument doc;
    doc.SetFileName(path_);
    doc.Open();
    EXPECT_TRUE(doc.FindSection(QStringLiteral("Display")).isNull());
    doc.ReplaceSection(QStringLiteral("Display"));
    EXPECT_EQ(doc.Root().childNodes().count(), 2);
}

TEST_F(SettingsDocument, AFileDeletedWhileRunningIsWrittenAfreshFromMemory)
{
    WriteTextFile(path_, "<Kelvaro><Options><Packets>7</Packets></Options></Kelvaro>");
    TSettingsDocument doc;
    doc.SetFileName(path_);
    doc.Open();
    ASSERT_TRUE(QFile::remove(path_));
    doc.ReplaceSection(QStringLiteral("Address"));
    doc.WriteSettings();
    EXPECT_EQ(ReadTextFile(path_).trimmed(),
              QStringLiteral("<Kelvaro><Options><Packets>7</Packets></Options><Address/></Kelvaro>"));
}

TEST_F(SettingsDocument, ADamagedFileIsNeverReplaced)
{
    const QByteArray damaged = "<Kelvaro><Address><Node Text=\"a\" Expanded=\"0\"></Address>";
    WriteTextFile(path_, damaged);
    TSettingsDocument doc;
    doc.SetFileName(path_);
    EXPECT_THROW(doc.Open(), EError);
    EXPECT_THROW(doc.ReplaceSection(QStringLiteral("Display")), EError);
    EXPECT_THROW(doc.WriteSettings(), EError);
    EXPECT_EQ(ReadTextFile(path_).toUtf8(), damaged);
}

TEST_F(SettingsDocument, AReadOnlyFileFailsWithAMessageNamingThePath)
{
    WriteTextFile(path_, "<Kelvaro/>");
    TSettingsDocument doc;
    doc.SetFileName(path_);
    doc.Open();
    kelvaro::test::TReadOnly readOnly(path_);
    if (!readOnly.Ok())
        GTEST_SKIP() << "cannot make a file read-only here";
    try {
        doc.WriteSettings();
        FAIL() << "write to a read-only file succeeded";
    } catch (const EError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(path_));
    }
    EXPECT_EQ(ReadTextFile(path_), QStringLiteral("<Kelvaro/>"));
}

TEST_F(SettingsDocument, AReadOnlyFolderFailsAndLeavesNoTemporaryFile)
{
    WriteTextFile(path_, "<Kelvaro/>");
    TSettingsDocument doc;
    doc.SetFileName(path_);
    doc.Open();
    {
        kelvaro::test::TReadOnly readOnly(dir_.path());
        if (!readOnly.Ok())
            GTEST_SKIP() << "cannot make a folder read-only here";
        EXPECT_THROW(doc.WriteSettings(), EError);
    }
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{QStringLiteral("kelvaro.XML")});
}

TEST_F(SettingsDocument, AnIncompleteLoadKeepsTheFileAsReadBeforeTheFirstWriteAndSaysSoOnce)
{
    const QByteArray asRead = "<Kelvaro><Address><Node Text=\"a\" Expanded=\"0\"/><Node Text=\"b\"/></Address></Kelvaro>";
    WriteTextFile(path_, asRead);
    TSettingsDocument doc;
    doc.SetFileName(path_);
    doc.Open();
    doc.NoteIncompleteLoad(asRead);
    TBoxRecorder boxes;
    doc.ReplaceSection(QStringLiteral("Address"));
    doc.WriteSettings();
    doc.WriteSettings();
    EXPECT_EQ(ReadTextFile(path_ + QStringLiteral(".bak")).toUtf8(), asRead);
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtInformation);
    EXPECT_TRUE(boxes.seen[0].text.contains(path_ + QStringLiteral(".bak")));
}

// The file holds the mail password, scrambled but not encrypted: every write
// leaves it, and the backup of it, to its owner alone, whether the program
// made the file or found one that everybody could read.
TEST_F(SettingsDocument, EveryWriteLeavesTheFileToItsOwnerOnly)
{
    // The usual desktop mask, under which a new file is readable by all.
    struct TMask {
        mode_t previous = umask(022);
        ~TMask() { umask(previous); }
    } mask;
    const auto modeOf = [](const QString& path) -> int {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    const auto readableByAll = [&](const QString& path) {
        WriteTextFile(path, "<Kelvaro Version=\"1.0.0.55\"><Options/></Kelvaro>");
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    };
    const struct {
        const char* what;
        std::function<QString()> write; // gives the file to look at
    } cases[] = {
        {"a new file",
         [&] {
             CreateSettingsIfMissing(true);
             return path_;
         }},
        {"over a file readable by all",
         [&] {
             readableByAll(path_);
             TSettingsDocument doc;
             doc.SetFileName(path_);
             doc.Open();
             doc.ReplaceSection(kOptionsSection);
             doc.WriteSettings();
             return path_;
         }},
        {"the backup of an incompletely loaded file",
         [&] {
             readableByAll(path_);
             TSettingsDocument doc;
             doc.SetFileName(path_);
             doc.Open();
             doc.NoteIncompleteLoad(ReadTextFile(path_).toUtf8());
             TBoxRecorder boxes;
             doc.WriteSettings();
             return path_ + QStringLiteral(".bak");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path_);
        QFile::remove(path_ + QStringLiteral(".bak"));
        const QString written = c.write();
        EXPECT_EQ(modeOf(written), 0600);
        EXPECT_EQ(modeOf(path_), 0600);
    }
}

// Another tool may write a declaration, a comment or white space before the root: the
// root is read as it is, and the file written back is the program's own plain form.
TEST_F(SettingsDocument, APrologueBeforeTheRootIsReadAndNotWrittenBack)
{
    const struct {
        const char* name;
        QByteArray prologue;
    } cases[] = {
        {"declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
        {"declaration, comment and white space", "<?xml version=\"1.0\"?>\n<!-- kept by hand -->\n  \n"},
        {"comment", "<!-- kept by hand -->"},
        {"processing instruction", "<?xml-stylesheet href=\"kelvaro.css\"?>\n"},
        {"white space", "\n \t\n"},
        // The text is written back as UTF-8, so the old declaration must not come with it.
        {"Latin-1 declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"},
    };
    const auto display = [](const TSettingsDocument& doc) {
        return doc.FindSection(kDisplaySection).firstChildElement().text();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool latin1 = c.prologue.contains("ISO-8859-1");
        const QString category = latin1 ? QStringLiteral("K\u00e4tze") : QStringLiteral("Cat");
        const QByteArray categoryBytes = latin1 ? QByteArray("K\xe4tze") : QByteArray("Cat");
        const QByteArray root = "<Kelvaro Path=\"x\" Version=\"1.0.0.55\">"
                                "<Display><Width>140</Width></Display>"
                                "<Address><Node Text=\"" + categoryBytes + "\" Expanded=\"-1\">"
                                "<Node Text=\"host\" Expanded=\"0\"/></Node></Address>"
                                "<Options><Packets>7</Packets></Options></Kelvaro>";
        WriteTextFile(path_, c.prologue + root);
        {
            TSettingsDocument doc;
            doc.SetFileName(path_);
            doc.Open();
            const QDomElement read = doc.Root().toElement();
            ASSERT_EQ(read.tagName(), QStringLiteral("Kelvaro"));
            EXPECT_FALSE(SettingsVersionIsOlder(read)) << "the version notice would come at every start";
            EXPECT_EQ(display(doc), QStringLiteral("140"));
            const QDomElement node = doc.FindSection(kAddressSection).firstChildElement();
            EXPECT_EQ(node.attribute(QStringLiteral("Text")), category);

            // The exit's tree save: a category added while running must reach the file.
            QDomElement address = doc.ReplaceSection(kAddressSection);
            for (const QString& name : {category, QStringLiteral("Added")}) {
                QDomElement e = doc.Document().createElement(QStringLiteral("Node"));
                e.setAttribute(QStringLiteral("Text"), name);
                e.setAttribute(QStringLiteral("Expanded"), QStringLiteral("0"));
                address.appendChild(e);
            }
            doc.WriteSettings();
        }
        const QByteArray written = ReadTextFile(path_).toUtf8();
        EXPECT_TRUE(written.startsWith("<Kelvaro ")) << written.left(80).constData();

        TSettingsDocument again;
        again.SetFileName(path_);
        again.Open();
        EXPECT_FALSE(SettingsVersionIsOlder(again.Root().toElement()));
        QStringList names;
        for (QDomElement e = again.FindSection(kAddressSection).firstChildElement(); !e.isNull();
             e = e.nextSiblingElement())
            names << e.attribute(QStringLiteral("Text"));
        EXPECT_EQ(names, (QStringList{category, QStringLiteral("Added")}));
        EXPECT_EQ(again.FindSection(kOptionsSection).firstChildElement().text(), QStringLiteral("7"));
        EXPECT_EQ(display(again), QStringLiteral("140"));
        ASSERT_TRUE(QFile::remove(path_));
    }
}
