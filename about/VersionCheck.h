#pragma once
// The Check Version command: fetches the published version file and tells the
// user whether the running program has that version.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

namespace kelvaro {

// The base address of the version file, ending in "/products/versions/". A
// setting of the installation; the environment variable KELVARO_VERSION_BASE
// overrides it.
QString VersionBaseAddress();

// The file version of the file at path as "major.minor.release.build", or
// "Error: %d" with the error number when the file has no version information
// (see ReadFileVersionInfo). Throws EError when the information is there but
// cannot be read.
QString VersionInfoText(const QString& path);

// Checks the running executable against the published version and shows one
// box, centred on mainWindow: same version, other version, or failure.
void CheckVersion(const QString& shortName, QWidget* mainWindow);
// The same for the executable at executablePath.
void CheckVersion(const QString& shortName, QWidget* mainWindow, const QString& executablePath);

// Top-left corner that centres a window of outer size `size` on the outer
// rectangle `over`; halves are truncated towards zero.
QPoint CentredOn(const QRect& over, const QSize& size);

} // namespace kelvaro
