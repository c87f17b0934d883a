#include "about/VersionCheck.h"

#include "platform/Http.h"
#include "platform/VersionInfo.h"
#include "platform/widgets/MessageBox.h"

#include "InstallSettings.h"

#include <QCoreApplication>
#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace kelvaro {

namespace {

const char* const sCurrentVersion = "You are running the current version.";
const char* const sOtherVersion = "Version %s is the current version.%sYou are running version %s.";
const char* const sCheckFailed = "Unable to check version.";

// Fills the "%s" places of a format in order. The arguments are inserted as
// they are: a "%" or a zero byte in a server's answer stays plain text.
QString FormatS(const QString& format, const QStringList& args)
{
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] == QLatin1Char('%') && i + 1 < format.size() && format[i + 1] == QLatin1Char('s')) {
            out += args.value(next++);
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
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

void CheckVersion(const QString& shortName, QWidget* mainWindow)
{
    CheckVersion(shortName, mainWindow, QCoreApplication::applicationFilePath());
}

void CheckVersion(const QString& shortName, QWidget* mainWindow, const QString& executablePath)
{
    TMessageBoxRequest box;
    try {
        TIdHTTP http;
        const QString published = http.Get(VersionBaseAddress() + shortName + QStringLiteral(".txt"));
        const QString running = VersionInfoText(executablePath);
        if (running == published) {
            box.type = TMsgDlgType::mtInformation;
            box.text = QString::fromLatin1(sCurrentVersion);
        } else {
            box.type = TMsgDlgType::mtWarning;
            box.text =
                FormatS(QString::fromLatin1(sOtherVersion), {published, QStringLiteral("\r\n"), running});
        }
    } catch (...) {
        // The failure's own message is not shown: the user learns only that
        // the check did not work.
        box.type = TMsgDlgType::mtError;
        box.text = QString::fromLatin1(sCheckFailed);
    }
    box.parent = mainWindow;
    if (mainWindow) {
        box.place = [window = QPointer<QWidget>(mainWindow)](const QSize& size) {
            return window ? CentredOn(window->frameGeometry(), size) : QPoint();
        };
    }
    MessageDlg(box);
}

} // namespace kelvaro
