#include "document/SettingsDocument.h"

#include "platform/Error.h"
#include "platform/widgets/MessageBox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace kelvaro {

namespace {

QString& PathOverride()
{
    static QString path;
    return path;
}

#ifdef KELVARO_INSTALLED_BUILD
constexpr bool kInstalledBuild = true;
#else
constexpr bool kInstalledBuild = false;
#endif

QString DefaultSettingsPath(const QString& executable)
{
    const QFileInfo exe(executable);
    QString base = exe.absoluteFilePath();
    const QString suffix = exe.suffix();
    if (!suffix.isEmpty())
        base.chop(suffix.size() + 1);
    return base + QStringLiteral(".XML");
}

}  // namespace

QString ChooseSettingsPath(const QString& executable, bool installed)
{
    const QString beside = DefaultSettingsPath(executable);
    const QFileInfo info(beside);
    const bool folderWritable = QFileInfo(info.absolutePath()).isWritable();
    // The safe write renames a temporary file over the old one, so the folder must be
    // writable as well as the file itself.
    if (!installed && folderWritable && (!info.exists() || info.isWritable()))
        return beside;
    // The XDG rule: a relative value is ignored, or the settings would follow the working folder.
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (QDir::isRelativePath(configHome))
        configHome = QDir::homePath() + QStringLiteral("/.config");
    const QString folder = configHome + QStringLiteral("/kelvaro");
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + info.fileName();
    // A package's program is meant to live there, so it has nothing to explain. Otherwise
    // this is said once: from then on the settings are simply there, and a copy saved
    // there wins over a file beside the program that cannot take the user's changes.
    if (installed || QFileInfo::exists(path))
        return path;
    if (!info.exists()) {
        ShowInfoBox(
            QStringLiteral("The folder \"%1\" cannot be written. Kelvaro keeps its settings in \"%2\".")
                .arg(info.absolutePath(), path));
        return path;
    }
    // The copy starts as the file beside the program, so the address book and the options
    // carry over. When it cannot be made, the start creates the file there afresh and
    // reports what stands in its way.
    bool copied = false;
    QFile file(beside);
    if (file.open(QIODevice::ReadOnly)) {
        try {
            TXMLDocument::WriteFileAtomically(path, file.readAll());
            copied = true;
        } catch (const EError&) {
        }
    }
    const QString why = info.isWritable()
                            ? QStringLiteral("The settings file \"%1\" cannot be replaced, because "
                                             "its folder cannot be written.")
                            : QStringLiteral("The settings file \"%1\" cannot be written.");
    const QString where =
        copied ? QStringLiteral(" Kelvaro has copied it to \"%1\" and keeps its settings there.")
               : QStringLiteral(" Kelvaro keeps its settings in \"%1\".");
    ShowInfoBox(why.arg(beside) + where.arg(path));
    return path;
}

QString ExecutablePath()
{
    return QCoreApplication::applicationFilePath();
}

void SetSettingsPathOverride(const QString& path)
{
    PathOverride() = path;
}

QString SettingsPath()
{
    if (!PathOverride().isEmpty())
        return PathOverride();
    static const QString resolved = ChooseSettingsPath(ExecutablePath(), kInstalledBuild);
    return resolved;
}

void CreateSettingsIfMissing(bool withVersion)
{
    const QString path = SettingsPath();
    if (QFileInfo::exists(path))
        return;
    TXMLDocument temp;
    QDomDocument& doc = temp.Document();
    QDomElement root = doc.createElement(kApplicationTitle);
    root.setAttribute(QStringLiteral("Path"), QDir::toNativeSeparators(ExecutablePath()));
    if (withVersion)
        root.setAttribute(QStringLiteral("Version"), kSettingsVersion);
    doc.appendChild(root);
    temp.SaveToFile(path);
}

bool SettingsVersionIsOlder(const QDomElement& root)
{
    const QString attr = QStringLiteral("Version");
    if (!root.hasAttribute(attr))
        return true;
    // Plain code-unit comparison: a text comparison, not one of version numbers.
    return QString::compare(root.attribute(attr), kSettingsVersion, Qt::CaseSensitive) < 0;
}

QDomElement TSettingsDocument::FindSection(const QString& name) const
{
    const QDomNode root = Root();
    if (root.isNull())
        return {};
    return root.firstChildElement(name);
}

QDomElement TSettingsDocument::ReplaceSection(const QString& name)
{
    const QString path = SettingsPath();
    if (QFileInfo::exists(path))
        SetFileName(path);
    Open();
    QDomNode root = Root();
    if (root.isNull())
        throw EError(QStringLiteral("The settings document \"%1\" has no root element.").arg(FileName()));
    const QDomElement old = root.firstChildElement(name);
    if (!old.isNull())
        root.removeChild(old);
    QDomElement section = Document().createElement(name);
    root.appendChild(section);
    return section;
}

void TSettingsDocument::NoteIncompleteLoad(const QByteArray& fileAsRead)
{
    backupPending_ = true;
    fileAsRead_ = fileAsRead;
}

void TSettingsDocument::WriteSettings()
{
    const QString path = SettingsPath();
    if (!Active() || Root().isNull())
        throw EError(QStringLiteral("The settings were not saved: \"%1\" could not be read, "
                                    "so it is kept as it is.").arg(path));
    if (backupPending_) {
        const QString bak = path + QStringLiteral(".bak");
        WriteFileAtomically(bak, fileAsRead_);
        backupPending_ = false;
        fileAsRead_.clear();
        ShowInfoBox(QStringLiteral("Part of the address book in \"%1\" could not be read. "
                                   "The file as it was read has been kept as \"%2\".")
                        .arg(path, bak));
    }
    SaveToFile(path);
}

}  // namespace kelvaro
