#include "TestSupport.h"
#include "document/SettingsDocument.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

using namespace kelvaro;
using kelvaro::test::ReadTextFile;
using kelvaro::test::TBoxRecorder;
using kelvaro::test::TEnvironment;
using kelvaro::test::TReadOnly;
using kelvaro::test::WriteTextFile;

namespace {

enum class TConfigHome { Absolute, Unset, Relative };
enum class TWhere { Beside, ConfigHome, HomeConfig };
enum class TBeside { None, Writable, ReadOnly };

struct TLocationCase {
    const char* name;
    bool installed;
    bool folderWritable;
    TBeside file;
    TConfigHome configHome;
    TWhere expected;
    bool told;
};

void PrintTo(const TLocationCase& c, std::ostream* os)
{
    *os << c.name;
}

const QByteArray kBesideFile = "<Kelvaro Version=\"1.0.0.55\"><Address><Node Text=\"Office\" Expanded=\"0\"/>"
                               "</Address><Options><Packets>7</Packets></Options></Kelvaro>";

// An executable in <tmp>/prefix/bin, a home in <tmp>/home and a config home in <tmp>/config.
class InstallFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir().mkpath(bin()));
        ASSERT_TRUE(QDir().mkpath(home()));
    }
    QString bin() const { return dir_.filePath(QStringLiteral("prefix/bin")); }
    QString home() const { return dir_.filePath(QStringLiteral("home")); }
    QString config() const { return dir_.filePath(QStringLiteral("config")); }
    QString exe() const { return bin() + QStringLiteral("/kelvaro"); }
    QString beside() const { return bin() + QStringLiteral("/kelvaro.XML"); }
    QString copy() const { return config() + QStringLiteral("/kelvaro/kelvaro.XML"); }

    // Puts the file beside the executable and takes away the rights the case denies;
    // false when that cannot be done here.
    bool Prepare(TBeside file, bool folderWritable)
    {
        if (file != TBeside::None)
            WriteTextFile(beside(), kBesideFile);
        if (file == TBeside::ReadOnly && !readOnly_.emplace_back(std::make_unique<TReadOnly>(beside()))->Ok())
            return false;
        return folderWritable || readOnly_.emplace_back(std::make_unique<TReadOnly>(bin()))->Ok();
    }

    // Gives the rights back, the folder's first.
    void Release()
    {
        while (!readOnly_.empty())
            readOnly_.pop_back();
    }
    void TearDown() override { Release(); }

    QTemporaryDir dir_;

private:
    std::vector<std::unique_ptr<TReadOnly>> readOnly_;
};

class InstallLocation : public InstallFolders, public ::testing::WithParamInterface<TLocationCase> {};

// name, installed, folder writable, file beside, config home, expected, told
const TLocationCase kLocationCases[] = {
    {"BuildFolder", false, true, TBeside::None, TConfigHome::Absolute, TWhere::Beside, false},
    {"BuildFolderWithAFile", false, true, TBeside::Writable, TConfigHome::Absolute, TWhere::Beside, false},
    {"UnwritableFolder", false, false, TBeside::None, TConfigHome::Absolute, TWhere::ConfigHome, true},
    // The safe write renames a new file over the old one, which the folder must allow.
    {"UnwritableFolderWithAFile", false, false, TBeside::Writable, TConfigHome::Absolute, TWhere::ConfigHome,
     true},
    {"ReadOnlyFile", false, true, TBeside::ReadOnly, TConfigHome::Absolute, TWhere::ConfigHome, true},
    {"ReadOnlyFileInAnUnwritableFolder", false, false, TBeside::ReadOnly, TConfigHome::Absolute,
     TWhere::ConfigHome, true},
    {"Installed", true, false, TBeside::None, TConfigHome::Absolute, TWhere::ConfigHome, false},
    // Run as root, an installed program could write beside itself, in /usr/bin.
    {"InstalledInAWritableFolder", true, true, TBeside::None, TConfigHome::Absolute, TWhere::ConfigHome,
     false},
    {"InstalledIgnoresAFileBeside", true, true, TBeside::Writable, TConfigHome::Absolute, TWhere::ConfigHome,
     false},
    {"InstalledWithoutConfigHome", true, false, TBeside::None, TConfigHome::Unset, TWhere::HomeConfig, false},
    {"RelativeConfigHomeIsIgnored", true, false, TBeside::None, TConfigHome::Relative, TWhere::HomeConfig,
     false},
    {"UnwritableFolderWithoutConfigHome", false, false, TBeside::None, TConfigHome::Unset, TWhere::HomeConfig,
     true},
};

}  // namespace

TEST_P(InstallLocation, ChoosesTheFolderAndSaysSoOnlyWhenItSurprises)
{
    const TLocationCase& c = GetParam();
    if (!Prepare(c.file, c.folderWritable))
        GTEST_SKIP() << "cannot take the right to write away here";
    const TEnvironment homeVar("HOME", home().toUtf8());
    const TEnvironment configVar("XDG_CONFIG_HOME",
                                 c.configHome == TConfigHome::Absolute   ? std::optional(config().toUtf8())
                                 : c.configHome == TConfigHome::Relative ? std::optional(QByteArray("rel/config"))
                                                                         : std::nullopt);
    TBoxRecorder boxes;

    const QString path = ChooseSettingsPath(exe(), c.installed);

    const QString expected = c.expected == TWhere::Beside ? beside()
                             : c.expected == TWhere::ConfigHome
                                 ? copy()
                                 : home() + QStringLiteral("/.config/kelvaro/kelvaro.XML");
    EXPECT_EQ(path, expected);
    // The chosen folder is there to be written into at the first save.
    EXPECT_TRUE(QFileInfo(QFileInfo(path).absolutePath()).isDir());
    // A file that cannot take the changes is where they start from; a package's program
    // never reads one beside it.
    if (c.expected != TWhere::Beside) {
        EXPECT_EQ(ReadTextFile(path).toUtf8(),
                  c.file != TBeside::None && !c.installed ? kBesideFile : QByteArray());
    }
    if (c.file != TBeside::None) {
        EXPECT_EQ(ReadTextFile(beside()).toUtf8(), kBesideFile);
    }
    ASSERT_EQ(boxes.seen.size(), c.told ? 1 : 0);
    if (c.told) {
        EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtInformation);
        EXPECT_TRUE(boxes.seen[0].text.contains(path)) << boxes.seen[0].text.toStdString();
        if (c.file != TBeside::None) {
            EXPECT_TRUE(boxes.seen[0].text.contains(beside())) << boxes.seen[0].text.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallLocation, ::testing::ValuesIn(kLocationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Told once, before the first save; from then on the saved copy is read, whatever lies
// beside the executable.
TEST_F(InstallFolders, TheFallbackIsExplainedOnlyBeforeTheFirstSave)
{
    const struct {
        const char* name;
        TBeside file;
        bool folderWritable;
    } cases[] = {
        {"unwritable folder", TBeside::None, false},
        {"unwritable folder with a file", TBeside::Writable, false},
        {"read-only file", TBeside::ReadOnly, true},
        {"read-only file in an unwritable folder", TBeside::ReadOnly, false},
    };
    const TEnvironment configVar("XDG_CONFIG_HOME", config().toUtf8());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Release();
        QFile::remove(beside());
        QFile::remove(copy());
        if (!Prepare(c.file, c.folderWritable))
            GTEST_SKIP() << "cannot take the right to write away here";
        TBoxRecorder boxes;
        const QString path = ChooseSettingsPath(exe(), false);
        EXPECT_EQ(path, copy());
        const QByteArray saved =
            "<Kelvaro Version=\"1.0.0.55\"><Address><Node Text=\"Saved\" Expanded=\"0\"/>"
            "</Address></Kelvaro>";
        WriteTextFile(path, saved);
        EXPECT_EQ(ChooseSettingsPath(exe(), false), path);
        EXPECT_EQ(ReadTextFile(path).toUtf8(), saved);
        EXPECT_EQ(boxes.seen.size(), 1);
    }
}

// Root writes past the rights these cases take away where the file system has no
// immutable attribute; the user nobody cannot.
TEST_F(InstallFolders, UnwritableCasesHoldForAnOrdinaryUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "run as an ordinary user already";
    QStringList tests{QStringLiteral("InstallFolders.TheFallbackIsExplainedOnlyBeforeTheFirstSave")};
    for (const TLocationCase& c : kLocationCases)
        if (!c.folderWritable || c.file == TBeside::ReadOnly)
            tests << QStringLiteral("Cases/InstallLocation.ChoosesTheFolderAndSaysSoOnlyWhenItSurprises/%1")
                         .arg(QLatin1String(c.name));
    kelvaro::test::ExpectPassingAsNobody(tests);
}
