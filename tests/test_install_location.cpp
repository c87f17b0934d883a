#include "TestSupport.h"
#include "document/SettingsDocument.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

using namespace kelvaro;
using kelvaro::test::TBoxRecorder;
using kelvaro::test::TReadOnly;
using kelvaro::test::WriteTextFile;

namespace {

// Sets an environment variable (or removes it) for the life of the object.
class TEnvironment {
public:
    TEnvironment(const char* name, std::optional<QByteArray> value) : name_(name)
    {
        if (qEnvironmentVariableIsSet(name))
            old_ = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~TEnvironment()
    {
        if (old_)
            qputenv(name_, *old_);
        else
            qunsetenv(name_);
    }
    TEnvironment(const TEnvironment&) = delete;
    TEnvironment& operator=(const TEnvironment&) = delete;

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

enum class TConfigHome { Absolute, Unset, Relative };
enum class TWhere { Beside, ConfigHome, HomeConfig };

struct TLocationCase {
    const char* name;
    bool installed;
    bool folderWritable;
    bool fileBeside;
    TConfigHome configHome;
    TWhere expected;
    bool told;
};

void PrintTo(const TLocationCase& c, std::ostream* os)
{
    *os << c.name;
}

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

    QTemporaryDir dir_;
};

class InstallLocation : public InstallFolders, public ::testing::WithParamInterface<TLocationCase> {};

}  // namespace

TEST_P(InstallLocation, ChoosesTheFolderAndSaysSoOnlyWhenItSurprises)
{
    const TLocationCase& c = GetParam();
    if (c.fileBeside)
        WriteTextFile(bin() + QStringLiteral("/kelvaro.XML"), "<Kelvaro/>");
    std::optional<TReadOnly> readOnly;
    if (!c.folderWritable) {
        readOnly.emplace(bin());
        if (!readOnly->Ok())
            GTEST_SKIP() << "cannot make a folder unwritable here";
    }
    const TEnvironment homeVar("HOME", home().toUtf8());
    const TEnvironment configVar("XDG_CONFIG_HOME",
                                 c.configHome == TConfigHome::Absolute   ? std::optional(config().toUtf8())
                                 : c.configHome == TConfigHome::Relative ? std::optional(QByteArray("rel/config"))
                                                                         : std::nullopt);
    TBoxRecorder boxes;

    const QString path = ChooseSettingsPath(exe(), c.installed);

    const QString expected = c.expected == TWhere::Beside       ? bin() + QStringLiteral("/kelvaro.XML")
                             : c.expected == TWhere::ConfigHome ? config() + QStringLiteral("/kelvaro/kelvaro.XML")
                                                                : home() + QStringLiteral("/.config/kelvaro/kelvaro.XML");
    EXPECT_EQ(path, expected);
    // The chosen folder is there to be written into at the first save.
    EXPECT_TRUE(QFileInfo(QFileInfo(path).absolutePath()).isDir());
    ASSERT_EQ(boxes.seen.size(), c.told ? 1 : 0);
    if (c.told) {
        EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtInformation);
        EXPECT_TRUE(boxes.seen[0].text.contains(path)) << boxes.seen[0].text.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallLocation,
    ::testing::Values(
        // name, installed, folder writable, file beside, config home, expected, told
        TLocationCase{"BuildFolder", false, true, false, TConfigHome::Absolute, TWhere::Beside, false},
        TLocationCase{"UnwritableFolderWithAFile", false, false, true, TConfigHome::Absolute, TWhere::Beside, false},
        TLocationCase{"UnwritableFolder", false, false, false, TConfigHome::Absolute, TWhere::ConfigHome, true},
        TLocationCase{"Installed", true, false, false, TConfigHome::Absolute, TWhere::ConfigHome, false},
        // Run as root, an installed program could write beside itself, in /usr/bin.
        TLocationCase{"InstalledInAWritableFolder", true, true, false, TConfigHome::Absolute, TWhere::ConfigHome,
                      false},
        TLocationCase{"InstalledIgnoresAFileBeside", true, true, true, TConfigHome::Absolute, TWhere::ConfigHome,
                      false},
        TLocationCase{"InstalledWithoutConfigHome", true, false, false, TConfigHome::Unset, TWhere::HomeConfig, false},
        TLocationCase{"RelativeConfigHomeIsIgnored", true, false, false, TConfigHome::Relative, TWhere::HomeConfig,
                      false},
        TLocationCase{"UnwritableFolderWithoutConfigHome", false, false, false, TConfigHome::Unset,
                      TWhere::HomeConfig, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallFolders, TheUnwritableFolderIsExplainedOnlyBeforeTheFirstSave)
{
    TReadOnly readOnly(bin());
    if (!readOnly.Ok())
        GTEST_SKIP() << "cannot make a folder unwritable here";
    const TEnvironment configVar("XDG_CONFIG_HOME", config().toUtf8());
    TBoxRecorder boxes;
    const QString path = ChooseSettingsPath(exe(), false);
    WriteTextFile(path, "<Kelvaro/>");
    EXPECT_EQ(ChooseSettingsPath(exe(), false), path);
    EXPECT_EQ(boxes.seen.size(), 1);
}
