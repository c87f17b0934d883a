#include "about/AboutBox.h"

#include "about/VersionCheck.h"
#include "platform/SystemInfo.h"
#include "platform/VersionInfo.h"

#include "InstallSettings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <memory>

// The system report on Linux. The line formats and their order are those of
// the report; each line is filled from its Linux counterpart:
//
// | Line                 | Filled from                                                          |
// |----------------------|----------------------------------------------------------------------|
// | Operating System     | PRETTY_NAME of /etc/os-release (/usr/lib/os-release); else uname's  |
// |                      | sysname. Both OS lines only when uname() succeeds.                   |
// | OS Version           | uname's kernel release "6.1.0-18-amd64": major 6, minor 1,           |
// |                      | "(Build 0)" from the third number, then the rest "18-amd64"          |
// |                      | (at most 128 characters)                                             |
// | Processor Type       | uname's machine: i386 "80386", i486 "80486", i586/i686 "Pentium";    |
// |                      | any other machine (x86_64, aarch64, ...) gives no line               |
// | # of Processors      | sysconf(_SC_NPROCESSORS_ONLN)                                        |
// | Computer Name        | gethostname(); no line when longer than 15 characters               |
// | User Name            | getpwuid_r(getuid()); no line when longer than 15 characters        |
// | Windows Dir          | the home folder: $HOME, else the passwd entry's home                 |
// | Temp Dir             | QDir::tempPath(): $TMPDIR, else /tmp                                 |
// | System Dir           | the folder of the C library (dladdr), e.g. /lib/x86_64-linux-gnu     |
// |                      | (each folder line only for a path of at most 260 bytes)              |
// | Comctl32.Dll         | run-time version of Qt (the widget library)                          |
// | Shell32.Dll          | run-time version of libcurl                                          |
// | Kernel32.dll         | run-time version of glibc                                            |
// | Physical Memory      | /proc/meminfo MemTotal                                               |
// | Avail Phys Memory    | /proc/meminfo MemAvailable (MemFree on kernels without it)          |
// | Memory Load          | (MemTotal - MemAvailable) * 100 / MemTotal                           |
// | Page File            | /proc/meminfo SwapTotal                                              |
// | Avail Page File      | /proc/meminfo SwapFree                                               |
// | Virtual Memory       | the process's address space: 128 TiB on 64-bit, 3 GiB on 32-bit,    |
// |                      | or RLIMIT_AS when smaller                                            |
// | Avail Virtual Memory | that minus VmSize of /proc/self/status                               |
// |                      | (each memory line only when its figure can be read)                 |
// | Volume Name          | label of the current folder's device in /dev/disk/by-label, or empty |
// | Vol Serial Number    | statvfs f_fsid, low 32 bits, as high and low 16-bit halves           |
// | Drive Type           | fs type of the mount in /proc/self/mountinfo: nfs, cifs, sshfs, ...  |
// |                      | "Remote(network) drive"; tmpfs, ramfs "RAM disk"; iso9660, udf      |
// |                      | "CD-ROM drive"; a device whose /sys "removable" is 1 "Removable      |
// |                      | drive"; any other "Fixed disk"; mount not found "Cannot be           |
// |                      | determined"                                                          |
// | Disk Size, Disk Free | statvfs f_blocks and f_bavail (free for the user) times f_frsize     |
// |                      | (all disk lines only when statvfs of the current folder succeeds)   |
//
// All figures are 64-bit, so memory and disks above 4 GiB are shown as they are.

namespace kelvaro {

namespace {

const char* const sProductName = "Kelvaro";
const char* const sNoticePattern = "Copyright \u00A9 the %1 developers";

constexpr int kNameBufferSize = 16;
constexpr int kPathBufferSize = 261;

QFont FontOrFallback(const QString& family, int pixelSize, QFontDatabase::SystemFont fallback)
{
    QFont font = QFontDatabase::hasFamily(family) ? QFont(family) : QFontDatabase::systemFont(fallback);
    font.setPixelSize(pixelSize);
    return font;
}

QLabel* MakeLabel(QWidget* parent, const QRect& place, const QFont& font, const QColor& color)
{
    auto* label = new QLabel(parent);
    label->setGeometry(place);
    label->setFont(font);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
    return label;
}

QString Hex4(quint32 v)
{
    return QStringLiteral("%1").arg(v & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper();
}

QString DriveTypeText(TDriveType type)
{
    switch (type) {
    case dtUnknown:
        return QStringLiteral("Cannot be determined");
    case dtNoRootDir:
        return QStringLiteral("Does not exist");
    case dtRemovable:
        return QStringLiteral("Removable drive");
    case dtFixed:
        return QStringLiteral("Fixed disk");
    case dtRemote:
        return QStringLiteral("Remote(network) drive");
    case dtCdRom:
        return QStringLiteral("CD-ROM drive");
    case dtRamDisk:
        return QStringLiteral("RAM disk");
    }
    return {};
}

QString ProcessorTypeText(int type)
{
    switch (type) {
    case 386:
        return QStringLiteral("80386");
    case 486:
        return QStringLiteral("80486");
    case 586:
        return QStringLiteral("Pentium");
    default:
        return {};
    }
}

} // namespace

QString MemoryKbytesText(quint64 bytes, const QLocale& locale)
{
    return locale.toString(qulonglong(bytes / 1000));
}

QString DiskKbytesText(quint64 bytes, const QLocale& locale)
{
    return locale.toString(qulonglong(bytes / 1000 + (bytes % 1000 >= 500 ? 1 : 0)));
}

TAboutBox::TAboutBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint)
{
    setWindowTitle(QStringLiteral("About..."));
    setFixedSize(286, 328);
    setFont(FontOrFallback(QStringLiteral("MS Sans Serif"), 11, QFontDatabase::GeneralFont));

    Panel1 = new QFrame(this);
    Panel1->setGeometry(8, 7, 269, 132);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Panel1->setAutoFillBackground(true);
    QPalette white = Panel1->palette();
    white.setColor(QPalette::Window, Qt::white);
    Panel1->setPalette(white);

    Image1 = new QLabel(Panel1);
    Image1->setGeometry(46, 7, 32, 32);
    Image1->setAlignment(Qt::AlignCenter);

    const QString arial = QStringLiteral("Arial");
    QFont productFont = FontOrFallback(arial, 16, QFontDatabase::GeneralFont);
    productFont.setBold(true);
    productFont.setItalic(true);
    ProductName = MakeLabel(Panel1, {84, 7, 161, 37}, productFont, QColor(0x00, 0x80, 0x00));
    ProductName->setWordWrap(true);

    QFont versionFont = FontOrFallback(arial, 12, QFontDatabase::GeneralFont);
    versionFont.setItalic(true);
    lblVersion = MakeLabel(Panel1, {84, 50, 161, 13}, versionFont, QColor(0x80, 0x00, 0x00));
    lblVersion->setText(QStringLiteral("Version 1.0"));

    Bevel1 = new QFrame(Panel1);
    Bevel1->setGeometry(24, 65, 221, 3);
    Bevel1->setFrameStyle(QFrame::HLine | QFrame::Raised);

    const QFont noticeFont = FontOrFallback(arial, 12, QFontDatabase::GeneralFont);
    const QColor navy(0x00, 0x00, 0x80);
    lblNotice1 = MakeLabel(Panel1, {0, 79, 265, 14}, noticeFont, navy);
    lblNotice2 = MakeLabel(Panel1, {0, 93, 265, 14}, noticeFont, navy);
    lblNotice2->setText(
        qEnvironmentVariable("KELVARO_WEB_DOMAIN", QStringLiteral(KELVARO_DEFAULT_WEB_DOMAIN)));

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setGeometry(105, 296, 75, 25);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setGeometry(8, 150, 269, 141);
    Memo1->setFont(FontOrFallback(QStringLiteral("Courier New"), 11, QFontDatabase::FixedFont));
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    FormCreate();
}

void TAboutBox::FormCreate()
{
    lblVersion->setText(QStringLiteral("Version ") +
                        FileVersionText(QCoreApplication::applicationFilePath()));
    AddSystemInfo();
    AddMemoryInfo();
    AddDiskInfo();
    // Appending leaves the view at the last line; the report reads from its first.
    Memo1->moveCursor(QTextCursor::Start);
}

QString TAboutBox::FileVersionText(const QString& path)
{
    try {
        const std::optional<TFixedFileInfo> info = ReadFileVersionInfo(path);
        return info ? FileVersionString(*info) : QString();
    } catch (...) {
        return {};
    }
}

void TAboutBox::AddSystemInfo()
{
    Memo1->clear();
    auto add = [this](const QString& line) { Memo1->appendPlainText(line); };

    if (const std::optional<TOsVersionInfo> os = QueryOsVersion()) {
        add(QStringLiteral("Operating System: %1").arg(os->name));
        add(QStringLiteral("OS Version: %1.%2 %3 %4")
                .arg(os->major, os->minor, QStringLiteral("(Build ") + os->build + QStringLiteral(")"),
                     os->rest));
    }
    const QString processor = ProcessorTypeText(QueryProcessorType());
    if (!processor.isEmpty())
        add(QStringLiteral("Processor Type: %1").arg(processor));
    add(QStringLiteral("# of Processors: %1").arg(QueryNumberOfProcessors()));
    if (const std::optional<QString> name = QueryComputerName(kNameBufferSize))
        add(QStringLiteral("Computer Name: %1").arg(*name));
    if (const std::optional<QString> name = QueryUserName(kNameBufferSize))
        add(QStringLiteral("User Name: %1").arg(*name));
    if (const std::optional<QString> dir = QueryHomeDirectory(kPathBufferSize))
        add(QStringLiteral("Windows Dir: %1").arg(*dir));
    if (const std::optional<QString> dir = QueryTempDirectory(kPathBufferSize))
        add(QStringLiteral("Temp Dir: %1").arg(*dir));
    if (const std::optional<QString> dir = QuerySystemDirectory(kPathBufferSize))
        add(QStringLiteral("System Dir: %1").arg(*dir));
    add(QStringLiteral("Comctl32.Dll: %1").arg(WidgetLibraryVersion()));
    add(QStringLiteral("Shell32.Dll: %1").arg(HttpLibraryVersion()));
    add(QStringLiteral("Kernel32.dll: %1").arg(CLibraryVersion()));
}

void TAboutBox::AddMemoryInfo()
{
    const TMemoryStatus m = QueryMemoryStatus();
    auto addKbytes = [this](const char* label, const std::optional<quint64>& bytes) {
        if (bytes)
            Memo1->appendPlainText(
                QStringLiteral("%1: %2 Kbytes").arg(QLatin1String(label), MemoryKbytesText(*bytes)));
    };
    addKbytes("Physical Memory", m.totalPhys);
    addKbytes("Avail Phys Memory", m.availPhys);
    if (m.memoryLoad)
        Memo1->appendPlainText(QStringLiteral("Memory Load: %1%").arg(QLocale().toString(*m.memoryLoad)));
    addKbytes("Page File", m.totalPageFile);
    addKbytes("Avail Page File", m.availPageFile);
    addKbytes("Virtual Memory", m.totalVirtual);
    addKbytes("Avail Virtual Memory", m.availVirtual);
}

void TAboutBox::AddDiskInfo()
{
    const std::optional<TVolumeInfo> volume = QueryVolumeInfo(QDir::currentPath());
    if (!volume)
        return;
    Memo1->appendPlainText(QStringLiteral("Volume Name: %1").arg(volume->label));
    Memo1->appendPlainText(QStringLiteral("Vol Serial Number: %1-%2")
                               .arg(Hex4(volume->serialNumber >> 16), Hex4(volume->serialNumber)));
    Memo1->appendPlainText(QStringLiteral("Drive Type: %1").arg(DriveTypeText(volume->driveType)));
    Memo1->appendPlainText(QStringLiteral("Disk Size: %1 Kbytes").arg(DiskKbytesText(volume->totalBytes)));
    Memo1->appendPlainText(QStringLiteral("Disk Free: %1 Kbytes").arg(DiskKbytesText(volume->freeBytes)));
}

void PrepareAboutBox(TAboutBox& box, QWidget* mainWindow)
{
    box.Image1->setPixmap(QApplication::windowIcon().pixmap(32, 32));
    box.ProductName->setText(QString::fromLatin1(sProductName));
    box.lblNotice1->setText(QString::fromUtf8(sNoticePattern).arg(QString::fromLatin1(sProductName)));
    if (mainWindow)
        box.move(CentredOn(mainWindow->frameGeometry(), box.frameGeometry().size()));
}

void ShowAboutBox(QWidget* mainWindow)
{
    auto box = std::make_unique<TAboutBox>();
    PrepareAboutBox(*box, mainWindow);
    box->exec();
}

} // namespace kelvaro
