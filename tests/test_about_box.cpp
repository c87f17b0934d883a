#include "about/AboutBox.h"
#include "platform/SystemInfo.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace kelvaro;

namespace {

// Numbers in the report use the default locale; tests fix it so the
// separators are known.
class AboutBoxTest : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

QStringList ReportLines(const TAboutBox& box)
{
    return box.Memo1->toPlainText().split(QLatin1Char('\n'));
}

QString LineStartingWith(const QStringList& lines, const QString& start)
{
    for (const QString& line : lines) {
        if (line.startsWith(start))
            return line;
    }
    return {};
}

quint64 Kbytes(const QString& line)
{
    static const QRegularExpression number(QStringLiteral(": ([\\d,]+) Kbytes$"));
    return number.match(line).captured(1).remove(QLatin1Char(',')).toULongLong();
}

} // namespace

TEST_F(AboutBoxTest, ReportLinesComeInOrderWithTheirFormats)
{
    const QString n = QStringLiteral("\\d{1,3}(,\\d{3})*");
    struct Line {
        QString pattern;
        bool always; // the others depend on the machine
    };
    const Line table[] = {
        {QStringLiteral("Operating System: .+"), true},
        {QStringLiteral("OS Version: \\d+\\.\\d+ \\(Build \\d+\\) .*"), true},
        {QStringLiteral("Processor Type: (80386|80486|Pentium)"), false},
        {QStringLiteral("# of Processors: [1-9]\\d*"), true},
        {QStringLiteral("Computer Name: .{1,15}"), false},
        {QStringLiteral("User Name: .{1,15}"), false},
        {QStringLiteral("Windows Dir: /.*"), false},
        {QStringLiteral("Temp Dir: /.*"), false},
        {QStringLiteral("System Dir: /.*"), false},
        {QStringLiteral("Comctl32\\.Dll: \\d+\\.\\d+\\.\\d+"), true},
        {QStringLiteral("Shell32\\.Dll: \\d+\\.\\d+\\.\\d+\\S*"), true},
        {QStringLiteral("Kernel32\\.dll: \\d+\\.\\d+\\S*"), true},
        {QStringLiteral("Physical Memory: %1 Kbytes").arg(n), true},
        {QStringLiteral("Avail Phys Memory: %1 Kbytes").arg(n), true},
        {QStringLiteral("Memory Load: (100|\\d{1,2})%"), true},
        {QStringLiteral("Page File: %1 Kbytes").arg(n), true},
        {QStringLiteral("Avail Page File: %1 Kbytes").arg(n), true},
        {QStringLiteral("Virtual Memory: %1 Kbytes").arg(n), true},
        {QStringLiteral("Avail Virtual Memory: %1 Kbytes").arg(n), true},
        {QStringLiteral("Volume Name: .*"), true},
        {QStringLiteral("Vol Serial Number: [0-9A-F]{4}-[0-9A-F]{4}"), true},
        {QStringLiteral("Drive Type: (Cannot be determined|Removable drive|Fixed disk|Remote\\(network\\) "
                        "drive|CD-ROM drive|RAM disk)"),
         true},
        {QStringLiteral("Disk Size: %1 Kbytes").arg(n), true},
        {QStringLiteral("Disk Free: %1 Kbytes").arg(n), true},
    };

    TAboutBox box;
    const QStringList lines = ReportLines(box);
    qsizetype at = 0;
    for (const Line& expected : table) {
        const QRegularExpression re(QRegularExpression::anchoredPattern(expected.pattern));
        if (at < lines.size() && re.match(lines[at]).hasMatch())
            ++at;
        else
            EXPECT_FALSE(expected.always)
                << "missing or out of order: " << expected.pattern.toStdString() << "\nreport:\n"
                << box.Memo1->toPlainText().toStdString();
    }
    EXPECT_EQ(at, lines.size()) << "unexpected line: " << lines.value(at).toStdString();

    // What this machine says, seen through other doors than the report's.
    if (QSysInfo::currentCpuArchitecture() == QLatin1String("x86_64")) {
        EXPECT_EQ(LineStartingWith(lines, QStringLiteral("Processor Type")), QString());
    }
    const QString host = QSysInfo::machineHostName();
    EXPECT_EQ(LineStartingWith(lines, QStringLiteral("Computer Name: ")),
              host.size() <= 15 ? QStringLiteral("Computer Name: ") + host : QString());
    EXPECT_EQ(LineStartingWith(lines, QStringLiteral("Windows Dir: ")),
              QStringLiteral("Windows Dir: ") + QDir::homePath());
    EXPECT_EQ(LineStartingWith(lines, QStringLiteral("Temp Dir: ")),
              QStringLiteral("Temp Dir: ") + QDir::tempPath());
    EXPECT_EQ(LineStartingWith(lines, QStringLiteral("Comctl32.Dll: ")),
              QStringLiteral("Comctl32.Dll: ") + qVersion());

    const quint64 physical = Kbytes(LineStartingWith(lines, QStringLiteral("Physical Memory: ")));
    EXPECT_GT(physical, 64'000u); // more than 64 MB: figures are bytes / 1000, not kB / 1000
    EXPECT_LE(Kbytes(LineStartingWith(lines, QStringLiteral("Avail Phys Memory: "))), physical);
    EXPECT_LE(Kbytes(LineStartingWith(lines, QStringLiteral("Avail Page File: "))),
              Kbytes(LineStartingWith(lines, QStringLiteral("Page File: "))));
    EXPECT_LT(Kbytes(LineStartingWith(lines, QStringLiteral("Avail Virtual Memory: "))),
              Kbytes(LineStartingWith(lines, QStringLiteral("Virtual Memory: "))));
    EXPECT_LE(Kbytes(LineStartingWith(lines, QStringLiteral("Disk Free: "))),
              Kbytes(LineStartingWith(lines, QStringLiteral("Disk Size: "))));
}

TEST_F(AboutBoxTest, FormCreateRefillsTheReportInsteadOfAdding)
{
    TAboutBox box;
    const qsizetype first = ReportLines(box).size();
    box.FormCreate();
    EXPECT_EQ(ReportLines(box).size(), first);
}

TEST(AboutBoxFigures, MemoryAndDiskFiguresUseTheLocalesSeparators)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale c = QLocale::c();
    struct Case {
        quint64 bytes;
        QLocale locale;
        QString memory; // remainder dropped
        QString disk;   // nearest whole number
    };
    const Case cases[] = {
        {2'147'483'648, us, QStringLiteral("2,147,483"), QStringLiteral("2,147,484")},
        {2'147'483'648, german, QStringLiteral("2.147.483"), QStringLiteral("2.147.484")},
        {2'147'483'648, c, QStringLiteral("2147483"), QStringLiteral("2147484")},
        {6'597'069'766'656, us, QStringLiteral("6,597,069,766"),
         QStringLiteral("6,597,069,767")}, // above 32 bits
        {999, us, QStringLiteral("0"), QStringLiteral("1")},
        {1'499, us, QStringLiteral("1"), QStringLiteral("1")},
        {1'500, us, QStringLiteral("1"), QStringLiteral("2")},
        {0, us, QStringLiteral("0"), QStringLiteral("0")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bytes);
        EXPECT_EQ(MemoryKbytesText(k.bytes, k.locale), k.memory);
        EXPECT_EQ(DiskKbytesText(k.bytes, k.locale), k.disk);
    }
}

namespace {

// Takes the version of another file in place of the running executable's.
class TAboutBoxOf : public TAboutBox {
public:
    explicit TAboutBoxOf(QString path) : path_(std::move(path)) { FormCreate(); }
    QString FileVersionText(const QString&) override { return TAboutBox::FileVersionText(path_); }

private:
    QString path_;
};

} // namespace

TEST_F(AboutBoxTest, VersionLabelShowsTheFileVersion)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString withoutNote = dir.filePath(QStringLiteral("true"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), withoutNote));

    TAboutBox own;
    EXPECT_EQ(own.lblVersion->text(), QStringLiteral("Version 1.0.0.56"));
    EXPECT_EQ(own.FileVersionText(QCoreApplication::applicationFilePath()), QStringLiteral("1.0.0.56"));

    for (const QString& path : {withoutNote, dir.filePath(QStringLiteral("missing")), dir.path()}) {
        SCOPED_TRACE(path.toStdString());
        TAboutBoxOf other(path);
        EXPECT_EQ(other.lblVersion->text(), QStringLiteral("Version "));
    }
}

TEST_F(AboutBoxTest, PreparedBoxIsNamedAndCentredOnTheMainWindow)
{
    QWidget mainWindow;
    mainWindow.setGeometry(1000, 100, 800, 600); // off the screen's centre
    TAboutBox box;
    PrepareAboutBox(box, &mainWindow);
    EXPECT_EQ(box.windowTitle(), QStringLiteral("About..."));
    EXPECT_EQ(box.ProductName->text(), QStringLiteral("Kelvaro"));
    EXPECT_TRUE(box.lblNotice1->text().contains(QStringLiteral("Kelvaro")));
    EXPECT_EQ(box.size(), QSize(286, 328));
    // 1000 + 800 / 2 - 286 / 2, 100 + 600 / 2 - 328 / 2
    EXPECT_EQ(box.frameGeometry().topLeft(), QPoint(1257, 236));

    QTest::mouseClick(box.OKButton, Qt::LeftButton);
    EXPECT_EQ(box.result(), QDialog::Accepted);
}

TEST(SystemInfo, KernelReleaseAndOsNameAreSplitIntoTheReportsParts)
{
    struct Case {
        const char* release;
        QByteArray osRelease;
        TOsVersionInfo expected;
    };
    const QString longRest(200, QLatin1Char('x'));
    const Case cases[] = {
        {"6.1.0-18-amd64",
         "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         {"Debian GNU/Linux 12 (bookworm)", "6", "1", "0", "18-amd64"}},
        {"6.18.44-fc-v1782", "", {"Linux", "6", "18", "44", "fc-v1782"}},
        {"5.15", "PRETTY_NAME='Alpine Linux v3.19'", {"Alpine Linux v3.19", "5", "15", "0", ""}},
        {"4.19.0+", "PRETTY_NAME=Plain", {"Plain", "4", "19", "0", ""}},
        {"6.6.7_1", "PRETTY_NAME=\"A \\\"quoted\\\" name\"", {"A \"quoted\" name", "6", "6", "7", "1"}},
        {"unusual", "", {"Linux", "", "", "0", "unusual"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        const TOsVersionInfo v =
            ParseOsVersion(QStringLiteral("Linux"), QString::fromLatin1(c.release), c.osRelease);
        EXPECT_EQ(v.name, c.expected.name);
        EXPECT_EQ(v.major, c.expected.major);
        EXPECT_EQ(v.minor, c.expected.minor);
        EXPECT_EQ(v.build, c.expected.build);
        EXPECT_EQ(v.rest, c.expected.rest);
    }
    EXPECT_EQ(ParseOsVersion(QStringLiteral("Linux"), QStringLiteral("6.1.0-") + longRest, {}).rest.size(),
              128);
}

TEST(SystemInfo, MachineNamesGiveTheProcessorType)
{
    const std::pair<const char*, int> cases[] = {
        {"i386", 386}, {"i486", 486}, {"i586", 586}, {"i686", 586}, {"x86_64", 0}, {"aarch64", 0}, {"", 0},
    };
    for (const auto& [machine, type] : cases)
        EXPECT_EQ(ProcessorTypeOfMachine(QString::fromLatin1(machine)), type) << machine;
}

TEST(SystemInfo, NamesFitTheSixteenCharacterBuffer)
{
    const std::pair<const char*, bool> cases[] = {
        {"abc", true},               // a computer named with 3 characters
        {"abcdefghij", true},        // a user named with 10
        {"abcdefghijklmno", true},   // 15 and the terminating zero fill the buffer
        {"abcdefghijklmnop", false}, // 16 do not fit
    };
    for (const auto& [name, fits] : cases)
        EXPECT_EQ(FitsBuffer(QByteArray(name), 16), fits) << name;
}

TEST(SystemInfo, FileSystemKindGivesTheDriveType)
{
    struct Case {
        const char* fsType;
        bool removable;
        TDriveType expected;
    };
    const Case cases[] = {
        {"ext4", false, dtFixed},    {"btrfs", false, dtFixed},  {"vfat", true, dtRemovable},
        {"nfs4", false, dtRemote},   {"cifs", false, dtRemote},  {"fuse.sshfs", false, dtRemote},
        {"tmpfs", false, dtRamDisk}, {"iso9660", true, dtCdRom}, {"", false, dtUnknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DriveTypeOfFileSystem(QString::fromLatin1(c.fsType), c.removable), c.expected) << c.fsType;
}

TEST(SystemInfo, MeminfoFiguresAreBytesWithoutWrapping)
{
    const TMemoryStatus big = ParseMeminfo("MemTotal:       16777216 kB\n"
                                           "MemFree:         1000000 kB\n"
                                           "MemAvailable:    4194304 kB\n"
                                           "SwapTotal:       8388608 kB\n"
                                           "SwapFree:        8388000 kB\n");
    EXPECT_EQ(big.totalPhys, quint64(17'179'869'184));
    EXPECT_EQ(big.availPhys, quint64(4'294'967'296));
    EXPECT_EQ(big.memoryLoad, 75);
    EXPECT_EQ(big.totalPageFile, quint64(8'589'934'592));
    EXPECT_EQ(big.availPageFile, quint64(8'589'312'000));

    // Kernels before MemAvailable existed, and no swap line at all.
    const TMemoryStatus old = ParseMeminfo("MemTotal: 2097152 kB\nMemFree: 524288 kB\n");
    EXPECT_EQ(old.availPhys, quint64(536'870'912));
    EXPECT_EQ(old.memoryLoad, 75);
    EXPECT_FALSE(old.totalPageFile);
}
