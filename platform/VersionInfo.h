#pragma once
// File version information: the four-part version that the build writes into
// an ELF note of an executable (platform/VersionNote.c.in), read back from the
// file at a given path. A file without the note is a file without version
// information.
#include <QString>
#include <QtGlobal>
#include <optional>

namespace kelvaro {

// The note that carries the version: owner name and type.
inline constexpr char kVersionNoteName[] = "Kelvaro";
inline constexpr quint32 kVersionNoteType = 1;

// Error number of a readable file that carries no version note (not an ELF
// file, or an ELF file without the note): ENODATA, "No data available".
inline constexpr int kNoVersionInfoError = 61;

// The fixed part: each version in two 32-bit halves, like a fixed file
// version record (MS = major << 16 | minor, LS = release << 16 | build).
struct TFixedFileInfo {
    quint32 fileVersionMS = 0;
    quint32 fileVersionLS = 0;
    quint32 productVersionMS = 0;
    quint32 productVersionLS = 0;
};

// The file's version information. Without it, the result is empty and
// *errorCode (if given) holds the reason: errno when the file cannot be opened
// or read, kNoVersionInfoError when it has no note. Throws EError when the note
// is there but too short to hold the fixed part.
std::optional<TFixedFileInfo> ReadFileVersionInfo(const QString& path, int* errorCode = nullptr);

// "major.minor.release.build" of the file version, each without leading zeros.
QString FileVersionString(const TFixedFileInfo& info);

} // namespace kelvaro
