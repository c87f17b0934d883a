#include "about/VersionCheck.h"

#include "platform/FormatText.h"
#include "platform/Http.h"
#include "platform/MainThread.h"
#include "platform/VersionInfo.h"

#include "InstallSettings.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

namespace kelvaro {

namespace {

const char* const sCurrentVersion = "You are running the current version.";
const char* const sOtherVersion = "Version %s is the current version.%sYou are running version %s.";
const char* const sCheckFailed = "Unable to check version.";

// What a check belongs to: its window, or the application without one.
QObject* OwnerOf(QWidget* mainWindow)
{
    return mainWindow ? static_cast<QObject*>(mainWindow) : QCoreApplication::instance();
}

} // namespace

QString VersionBaseAddress()
{
    const QString fromEnvironment = qEnvironmentVariable("KELVARO_VERSION_BASE");
    return fromEnvironment.isEmpty() ? QStringLiteral(KELVARO_DEFAULT_VERSION_BASE) : fromEnvironment;
}

QString VersionInfoText(const QString& path)
{
    int error = 0;
    const std::optional<TFixedFileInfo> info = ReadFileVersionInfo(path, &error);
    if (!info)
        return QStringLiteral("Error: %1").arg(error);
    return FileVersionString(*info);
}

QPoint CentredOn(const QRect& over, const QSize& size)
{
    // C++ integer division truncates towards zero, as the placement rule asks.
    return {over.left() + over.width() / 2 - size.width() / 2,
            over.top() + over.height() / 2 - size.height() / 2};
}

TVersionCheck::TVersionCheck(const QString& url, const QString& executablePath, QWidget* mainWindow)
    : QObject(OwnerOf(mainWindow)), mainWindow_(mainWindow)
{
    try {
        // The pointer is made here, in the main thread; the thread only moves it
        // on, and the main thread alone reads it.
        thread_ = std::thread([url, executablePath, cancel = &cancel_, self = QPointer(this)]() mutable {
            TOutcome outcome = Fetch(url, executablePath, *cancel);
            // The thread's last step: once the post is made, Finish only waits
            // for this function to return.
            PostToMainThread([self = std::move(self), outcome = std::move(outcome)] {
                if (self)
                    self->Finish(outcome);
            });
        });
    } catch (...) {
        ShowLater({TMsgDlgType::mtError, QString::fromLatin1(sCheckFailed)});
        deleteLater();
    }
}

TVersionCheck::~TVersionCheck()
{
    if (thread_.joinable()) {
        cancel_.Cancel();
        thread_.join();
    }
}

TVersionCheck::TOutcome TVersionCheck::Fetch(const QString& url, const QString& executablePath,
                                             THttpCancel& cancel)
{
    try {
        TIdHTTP http;
        const QString published = http.Get(url, &cancel);
        const QString running = VersionInfoText(executablePath);
        if (running == published)
            return {TMsgDlgType::mtInformation, QString::fromLatin1(sCurrentVersion)};
        return {TMsgDlgType::mtWarning, Format(sOtherVersion, published, QStringLiteral("\r\n"), running)};
    } catch (...) {
        // The failure's own message is not shown: the user learns only that
        // the check did not work.
        return {TMsgDlgType::mtError, QString::fromLatin1(sCheckFailed)};
    }
}

void TVersionCheck::Finish(const TOutcome& outcome)
{
    thread_.join();
    ShowLater(outcome);
    deleteLater();
}

void TVersionCheck::ShowLater(const TOutcome& outcome)
{
    // The box runs a modal loop: it starts from an event of its own, not from
    // inside the batch of posted calls that brought the result, which would
    // hold the calls after it until the box closes. It is dropped when the
    // window goes first.
    QTimer::singleShot(0, OwnerOf(mainWindow_), [outcome, window = mainWindow_] {
        Guarded([&] {
            TMessageBoxRequest box;
            box.type = outcome.type;
            box.text = outcome.text;
            box.parent = window;
            if (window) {
                box.place = [window](const QSize& size) {
                    return window ? CentredOn(window->frameGeometry(), size) : QPoint();
                };
            }
            MessageDlg(box);
        });
    });
}

TVersionCheck* CheckVersion(const QString& shortName, QWidget* mainWindow)
{
    return CheckVersion(shortName, mainWindow, QCoreApplication::applicationFilePath());
}

TVersionCheck* CheckVersion(const QString& shortName, QWidget* mainWindow, const QString& executablePath)
{
    if (QObject* owner = OwnerOf(mainWindow)) {
        for (TVersionCheck* running : owner->findChildren<TVersionCheck*>(Qt::FindDirectChildrenOnly)) {
            if (running->Running())
                return running;
        }
    }
    return new TVersionCheck(VersionBaseAddress() + shortName + QStringLiteral(".txt"), executablePath,
                             mainWindow);
}

} // namespace kelvaro
