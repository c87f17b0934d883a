/*
 * Gathers facts about the running system and process (OS release, processor, user, directories,
 * library versions, memory, volumes) from libc calls, /proc, /sys, udev's links and the
 * environment. The parsing functions take text or values already fetched and touch nothing else,
 * while the Query functions do the reading and pass the results to them. A fact that can't be had
 * comes back as an empty optional, an empty string, a field left at its default or a stated
 * fallback, not as an exception thrown here. Names and directories also go through a byte-length
 * check against the caller's buffer size. Calls need no particular order.
 */
#include "platform/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <climits>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace kelvaro {

namespace {

// A file that can't be opened and an empty one give the same result, which QueryOsVersion uses to
// pick its fallback. At most 1 MiB is read; anything beyond is dropped silently.
QByteArray ReadSmallFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(1 << 20);
}

// Value of one KEY=value line of an os-release file, with its shell quoting removed.
QString OsReleaseValue(const QByteArray& text, const QByteArray& key)
{
    for (const QByteArray& rawLine : text.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        // Including the '=' keeps a key from matching a longer one: VERSION doesn't take the
        // VERSION_ID line. The first matching line wins.
        if (!line.startsWith(key + '='))
            continue;
        QByteArray v = line.mid(key.size() + 1);
        // The size check keeps a value that is one lone quote from counting as both its opening
        // and closing quote.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            const bool doubleQuoted = v.front() == '"';
            v = v.mid(1, v.size() - 2);
            if (doubleQuoted) {
                QByteArray unescaped;
                for (qsizetype i = 0; i < v.size(); ++i) {
                    // Only double quotes have escapes, so \" becomes " here, while single-quoted
                    // text keeps its backslashes. A backslash at the very end has nothing to
                    // escape and stays.
                    if (v[i] == '\\' && i + 1 < v.size())
                        ++i;
                    unescaped.append(v[i]);
                }
                v = unescaped;
            }
        }
        return QString::fromUtf8(v);
    }
    return {};
}

// The length is measured on the encoded file name, not on the QString: in UTF-8 an "é" is one
// character but two bytes. An empty path counts as not found.
std::optional<QString> FittingPath(const QString& path, int bufferSize)
{
    if (path.isEmpty() || !FitsBuffer(QFile::encodeName(path), bufferSize))
        return std::nullopt;
    return path;
}

// The strings of the returned entry point into buffer, so the caller must keep the buffer alive
// and unchanged while using them.
std::optional<passwd> UserEntry(std::vector<char>& buffer)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is not an error for getpwuid_r: it returns 0 and leaves found null, so both
    // must be tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return entry;
}

// Value in bytes of a "Key:   123 kB" line of /proc/meminfo or /proc/self/status.
std::optional<quint64> KbField(const QByteArray& text, const QByteArray& key)
{
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(key + ':'))
            continue;
        // simplified() collapses the padding, so "MemTotal:   2048 kB" splits into "2048" and "kB"
        // and gives 2097152. A number without the unit is returned as it is.
        const QList<QByteArray> parts = line.mid(key.size() + 1).simplified().split(' ');
        bool ok = false;
        const quint64 v = parts.value(0).toULongLong(&ok);
        if (!ok)
            return std::nullopt;
        return parts.value(1) == "kB" ? v * 1024 : v;
    }
    return std::nullopt;
}

// Undoes the \xHH escapes of udev's /dev/disk/by-label names.
QString DecodeLabel(const QString& name)
{
    // Bytes are collected first and decoded as UTF-8 at the end, because one non-ASCII character
    // may be spread over several escapes.
    QByteArray out;
    const QByteArray in = QFile::encodeName(name);
    for (qsizetype i = 0; i < in.size(); ++i) {
        bool ok = false;
        // The bound makes sure both hex digits exist: "My\x20Disk" becomes "My Disk". An
        // incomplete or non-hex escape is copied literally.
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x') {
            const int c = in.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(c));
                i += 3;
                continue;
            }
        }
        out.append(in[i]);
    }
    return QString::fromUtf8(out);
}

// The by-label entries are links to device nodes, so both sides are resolved to their final path
// before comparing; a source that is itself a link still matches.
QString LabelOfDevice(const QString& device)
{
    const QString target = QFileInfo(device).canonicalFilePath();
    if (target.isEmpty())
        return {};
    // QDir::System is needed because the links lead to block devices, which QDir::Files alone
    // would not list.
    const QFileInfoList entries =
        QDir(QStringLiteral("/dev/disk/by-label")).entryInfoList(QDir::System | QDir::Files);
    for (const QFileInfo& e : entries) {
        if (e.canonicalFilePath() == target)
            return DecodeLabel(e.fileName());
    }
    return {};
}

bool IsRemovableDevice(dev_t dev)
{
    // Major number 0 marks file systems without a block device of their own, such as tmpfs or
    // network mounts.
    if (::major(dev) == 0)
        return false;
    // A partition's own folder has no "removable": its disk's folder, one up, has.
    const QString base = QStringLiteral("/sys/dev/block/%1:%2/").arg(::major(dev)).arg(::minor(dev));
    // The numbered folder is a link, and ".." applies after the link is followed, so it reaches
    // the disk's folder. Cleaning the path as text first would break this.
    for (const QString& path : {base + QStringLiteral("removable"), base + QStringLiteral("../removable")}) {
        const QByteArray v = ReadSmallFile(path).trimmed();
        if (!v.isEmpty())
            return v == "1";
    }
    return false;
}

struct TMountEntry {
    QString fsType;
    QString source;
};

// The mount of a device number in /proc/self/mountinfo; the last entry wins, as
// a later mount hides an earlier one.
std::optional<TMountEntry> MountOfDevice(dev_t dev)
{
    const QByteArray wanted = QByteArray::number(::major(dev)) + ':' + QByteArray::number(::minor(dev));
    std::optional<TMountEntry> found;
    for (const QByteArray& line : ReadSmallFile(QStringLiteral("/proc/self/mountinfo")).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 7 || fields[2] != wanted)
            continue;
        // A varying number of optional fields starts at index 6, so the "-" after them has to be
        // searched for. In "29 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" it is at index 7, which
        // puts the type at 8 and the source at 9.
        const qsizetype dash = fields.indexOf("-", 6);
        if (dash < 0 || dash + 2 >= fields.size())
            continue;
        found = TMountEntry{QString::fromUtf8(fields[dash + 1]), QString::fromUtf8(fields[dash + 2])};
    }
    return found;
}

} // namespace

TOsVersionInfo ParseOsVersion(const QString& sysname, const QString& release, const QByteArray& osRelease)
{
    TOsVersionInfo info;
    info.name = OsReleaseValue(osRelease, "PRETTY_NAME");
    if (info.name.isEmpty())
        info.name = sysname;
    // "6.8.0-45-generic" gives 6, 8, 0 and the rest "45-generic"; "5.15-rc1" has no third number,
    // so its build is "0" and its rest "rc1".
    static const QRegularExpression re(QStringLiteral("^(\\d+)\\.(\\d+)(?:\\.(\\d+))?[-+._~]?(.*)$"),
                                       QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = re.match(release);
    if (m.hasMatch()) {
        info.major = m.captured(1);
        info.minor = m.captured(2);
        info.build = m.hasCaptured(3) ? m.captured(3) : QStringLiteral("0");
        info.rest = m.captured(4);
    } else {
        // A release that doesn't start with two dotted numbers is kept whole in rest, and major
        // and minor stay at their defaults.
        info.build = QStringLiteral("0");
        info.rest = release;
    }
    info.rest.truncate(128);
    return info;
}

std::optional<TOsVersionInfo> QueryOsVersion()
{
    utsname u{};
    if (::uname(&u) != 0)
        return std::nullopt;
    QByteArray osRelease = ReadSmallFile(QStringLiteral("/etc/os-release"));
    if (osRelease.isEmpty())
        osRelease = ReadSmallFile(QStringLiteral("/usr/lib/os-release"));
    return ParseOsVersion(QString::fromUtf8(u.sysname), QString::fromUtf8(u.release), osRelease);
}

// Every other machine name, x86_64 included, gives 0, the same value QueryProcessorType returns
// when uname fails.
int ProcessorTypeOfMachine(const QString& machine)
{
    if (machine == QLatin1String("i386"))
        return 386;
    if (machine == QLatin1String("i486"))
        return 486;
    // The Pentium Pro and later 32-bit processors count as 586 too.
    if (machine == QLatin1String("i586") || machine == QLatin1String("i686"))
        return 586;
    return 0;
}

int QueryProcessorType()
{
    utsname u{};
    if (::uname(&u) != 0)
        return 0;
    return ProcessorTypeOfMachine(QString::fromUtf8(u.machine));
}

int QueryNumberOfProcessors()
{
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // An error from sysconf counts as one processor, so the result is never below 1.
    return n > 0 ? int(n) : 1;
}

bool FitsBuffer(const QByteArray& text, int bufferSize)
{
    // The strict comparison leaves room for a terminating zero: a buffer of 16 takes at most 15
    // bytes, and a size of 0 takes nothing.
    return text.size() < bufferSize;
}

std::optional<QString> QueryComputerName(int bufferSize)
{
    // The array starts zeroed and gethostname is told of one byte less, so the text is terminated
    // whatever the call writes.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0)
        return std::nullopt;
    const QByteArray bytes(name);
    if (bytes.isEmpty() || !FitsBuffer(bytes, bufferSize))
        return std::nullopt;
    return QString::fromLocal8Bit(bytes);
}

// The name belongs to the process's real user ID; the USER variable plays no part.
std::optional<QString> QueryUserName(int bufferSize)
{
    std::vector<char> buffer;
    const std::optional<passwd> entry = UserEntry(buffer);
    if (!entry || !entry->pw_name)
        return std::nullopt;
    const QByteArray bytes(entry->pw_name);
    if (bytes.isEmpty() || !FitsBuffer(bytes, bufferSize))
        return std::nullopt;
    return QString::fromLocal8Bit(bytes);
}

std::optional<QString> QueryHomeDirectory(int bufferSize)
{
    // HOME takes precedence over the user database. If neither has a directory, home stays empty
    // and FittingPath turns it into no value.
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) {
        std::vector<char> buffer;
        const std::optional<passwd> entry = UserEntry(buffer);
        if (entry && entry->pw_dir)
            home = QFile::decodeName(entry->pw_dir);
    }
    return FittingPath(home, bufferSize);
}

std::optional<QString> QueryTempDirectory(int bufferSize)
{
    return FittingPath(QDir::tempPath(), bufferSize);
}

// Finds the folder of the loaded C library by asking the dynamic linker which file contains one of
// its functions. For /lib64/libc.so.6 the result is /lib64.
std::optional<QString> QuerySystemDirectory(int bufferSize)
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) == 0 || !info.dli_fname)
        return std::nullopt;
    return FittingPath(QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath(), bufferSize);
}

QString WidgetLibraryVersion()
{
    // qVersion() names the Qt loaded at run time, which may differ from the one compiled against.
    return QString::fromLatin1(qVersion());
}

QString HttpLibraryVersion()
{
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v && v->version ? QString::fromLatin1(v->version) : QString();
}

QString CLibraryVersion()
{
    return QString::fromLatin1(gnu_get_libc_version());
}

TMemoryStatus ParseMeminfo(const QByteArray& meminfo)
{
    TMemoryStatus s;
    s.totalPhys = KbField(meminfo, "MemTotal");
    s.availPhys = KbField(meminfo, "MemAvailable");
    if (!s.availPhys) // kernels before 3.14
        s.availPhys = KbField(meminfo, "MemFree");
    s.totalPageFile = KbField(meminfo, "SwapTotal");
    s.availPageFile = KbField(meminfo, "SwapFree");
    // The tests prevent a division by zero and an unsigned wrap-around; if one fails, memoryLoad
    // keeps its default. With 8000 total and 3000 available the load is 5000 * 100 / 8000 = 62,
    // rounded down.
    if (s.totalPhys && s.availPhys && *s.totalPhys > 0 && *s.availPhys <= *s.totalPhys)
        s.memoryLoad = int((*s.totalPhys - *s.availPhys) * 100 / *s.totalPhys);
    return s;
}

TMemoryStatus QueryMemoryStatus()
{
    TMemoryStatus s = ParseMeminfo(ReadSmallFile(QStringLiteral("/proc/meminfo")));
    // The process's address space: the user half of x86-64's 48-bit space
    // (128 TiB) on 64-bit machines, 3 GiB on 32-bit ones, or a smaller RLIMIT_AS.
    quint64 space = sizeof(void*) == 8 ? (quint64(1) << 47) : (quint64(3) << 30);
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < space)
        space = limit.rlim_cur;
    s.totalVirtual = space;
    const std::optional<quint64> used = KbField(ReadSmallFile(QStringLiteral("/proc/self/status")), "VmSize");
    if (used)
        s.availVirtual = *used < space ? space - *used : 0;
    return s;
}

// The file system type decides first, so a disc in a removable drive is still dtCdRom;
// removableDevice only separates the types not named here.
TDriveType DriveTypeOfFileSystem(const QString& fsType, bool removableDevice)
{
    static const QSet<QString> remote = {
        "nfs", "nfs4", "cifs",      "smb3",       "smbfs",          "ncpfs",       "9p",
        "afs", "ceph", "glusterfs", "fuse.sshfs", "fuse.glusterfs", "fuse.rclone", "davfs",
    };
    if (fsType.isEmpty())
        return dtUnknown;
    if (remote.contains(fsType))
        return dtRemote;
    if (fsType == QLatin1String("tmpfs") || fsType == QLatin1String("ramfs"))
        return dtRamDisk;
    if (fsType == QLatin1String("iso9660") || fsType == QLatin1String("udf"))
        return dtCdRom;
    return removableDevice ? dtRemovable : dtFixed;
}

std::optional<TVolumeInfo> QueryVolumeInfo(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct statvfs fs {};
    struct stat st {};
    // statvfs supplies the sizes and stat the device number that leads to the mount entry, so both
    // must succeed.
    if (::statvfs(name.constData(), &fs) != 0 || ::stat(name.constData(), &st) != 0)
        return std::nullopt;
    TVolumeInfo info;
    info.serialNumber = quint32(fs.f_fsid & 0xFFFFFFFFu);
    // Blocks are counted in units of f_frsize, and the cast makes the product 64 bits wide.
    info.totalBytes = quint64(fs.f_blocks) * fs.f_frsize;
    // f_bavail leaves out the blocks reserved for root, so this is what an ordinary user can still
    // fill.
    info.freeBytes = quint64(fs.f_bavail) * fs.f_frsize;
    if (const std::optional<TMountEntry> mount = MountOfDevice(st.st_dev)) {
        info.driveType = DriveTypeOfFileSystem(mount->fsType, IsRemovableDevice(st.st_dev));
        // Sources such as "tmpfs" or "server:/export" name no device and can have no label.
        // Without a mount entry, both driveType and label keep their defaults.
        if (mount->source.startsWith(QLatin1Char('/')))
            info.label = LabelOfDevice(mount->source);
    }
    return info;
}

} // namespace kelvaro
