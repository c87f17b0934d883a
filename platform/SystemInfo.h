#pragma once
// Queries about the machine for the about box's system report. Each query
// that cannot be answered gives an empty result; none throws.
#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace kelvaro {

// The operating system's name and the parts of the kernel release:
// "6.1.0-18-amd64" gives major "6", minor "1", build "0", rest "18-amd64".
struct TOsVersionInfo {
    QString name;
    QString major;
    QString minor;
    QString build;
    QString rest;
};
std::optional<TOsVersionInfo> QueryOsVersion();
// The parsing behind QueryOsVersion: the name is PRETTY_NAME of os-release
// (the text of an os-release file) or, without one, the kernel's name.
TOsVersionInfo ParseOsVersion(const QString& sysname, const QString& release, const QByteArray& osRelease);

// The processor generation in the numbering of the report: 386, 486 or 586 for
// a kernel built for i386, i486 or i586/i686; 0 for any other machine.
int QueryProcessorType();
int ProcessorTypeOfMachine(const QString& machine);

int QueryNumberOfProcessors();

// A text read into a buffer of bufferSize characters with its terminating
// zero: it fits when it is shorter than the buffer.
bool FitsBuffer(const QByteArray& text, int bufferSize);

// Host and user name, empty when they cannot be read or do not fit the buffer.
std::optional<QString> QueryComputerName(int bufferSize);
std::optional<QString> QueryUserName(int bufferSize);

// The user's home, the folder for temporary files and the folder of the
// system libraries (where the C library lives), each empty when unknown or
// when it does not fit the buffer.
std::optional<QString> QueryHomeDirectory(int bufferSize);
std::optional<QString> QueryTempDirectory(int bufferSize);
std::optional<QString> QuerySystemDirectory(int bufferSize);

// Run-time versions of the libraries that play the parts of the common
// controls, the shell and the kernel library.
QString WidgetLibraryVersion();
QString HttpLibraryVersion();
QString CLibraryVersion();

// Memory figures in bytes (64-bit, so nothing wraps above 4 GiB); each is
// empty when its source cannot be read.
struct TMemoryStatus {
    std::optional<int> memoryLoad; // per cent of physical memory in use
    std::optional<quint64> totalPhys;
    std::optional<quint64> availPhys;
    std::optional<quint64> totalPageFile;
    std::optional<quint64> availPageFile;
    std::optional<quint64> totalVirtual;
    std::optional<quint64> availVirtual;
};
TMemoryStatus QueryMemoryStatus();
// The /proc/meminfo part of it, from the file's text.
TMemoryStatus ParseMeminfo(const QByteArray& meminfo);

// Kinds of drive, numbered as in the report.
enum TDriveType {
    dtUnknown = 0,
    dtNoRootDir = 1,
    dtRemovable = 2,
    dtFixed = 3,
    dtRemote = 4,
    dtCdRom = 5,
    dtRamDisk = 6
};
TDriveType DriveTypeOfFileSystem(const QString& fsType, bool removableDevice);

// The file system that holds a path.
struct TVolumeInfo {
    QString label;
    quint32 serialNumber = 0;
    TDriveType driveType = dtUnknown;
    quint64 totalBytes = 0;
    quint64 freeBytes = 0; // free for the user
};
std::optional<TVolumeInfo> QueryVolumeInfo(const QString& path);

} // namespace kelvaro
