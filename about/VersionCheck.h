#pragma once
// The Check Version command: fetches the published version file and tells the
// user whether the running program has that version.
#include "platform/Http.h"
#include "platform/widgets/MessageBox.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <thread>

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

// One check under way. The GET and the reading of the running version run on
// a thread of their own, so the windows go on serving events while a server
// is slow; the one box follows on the main thread. A child of the window it
// centres on (or of the application): when that goes, the check goes with it
// at once and shows nothing.
class TVersionCheck : public QObject {
    Q_OBJECT
public:
    // Starts the check. Main thread only.
    TVersionCheck(const QString& url, const QString& executablePath, QWidget* mainWindow);
    // Ends the GET at once if it still runs and waits for its thread, which
    // then has nothing left to do; its result is dropped.
    ~TVersionCheck() override;

    // Until the result has come back to the main thread.
    bool Running() const { return thread_.joinable(); }

private:
    struct TOutcome {
        TMsgDlgType type = TMsgDlgType::mtError;
        QString text;
    };
    static TOutcome Fetch(const QString& url, const QString& executablePath, THttpCancel& cancel);
    void Finish(const TOutcome& outcome);
    void ShowLater(const TOutcome& outcome);

    QPointer<QWidget> mainWindow_;
    THttpCancel cancel_;
    std::thread thread_;
};

// Starts a check of the running executable against the published version and
// returns at once; one box, centred on mainWindow, follows when the answer is
// in: same version, other version, or failure. While a check for the same
// window runs, a second one is not started: the running one is returned and
// its box answers both.
TVersionCheck* CheckVersion(const QString& shortName, QWidget* mainWindow);
// The same for the executable at executablePath.
TVersionCheck* CheckVersion(const QString& shortName, QWidget* mainWindow, const QString& executablePath);

// Top-left corner that centres a window of outer size `size` on the outer
// rectangle `over`; halves are truncated towards zero.
QPoint CentredOn(const QRect& over, const QSize& size);

} // namespace kelvaro
