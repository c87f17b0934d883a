#pragma once
// The settings document: the XML file beside the executable that holds the
// display section, the options and the address book.
#include "platform/XmlDocument.h"

#include <QByteArray>
#include <QDomElement>
#include <QString>

namespace kelvaro {

inline const QString kApplicationTitle = QStringLiteral("Kelvaro");
inline const QString kSettingsVersion = QStringLiteral("1.0.0.55");
inline const QString kDisplaySection = QStringLiteral("Display");
inline const QString kOptionsSection = QStringLiteral("Options");
inline const QString kAddressSection = QStringLiteral("Address");
inline const QString kGraphSection = QStringLiteral("Graph");
// The path windows' column widths, after every earlier section; absent until
// a user sets them.
inline const QString kPathSection = QStringLiteral("Path");
// An address node's mark that kelvaro-agent measures the path to the address
// as well; written only on the nodes that carry it ("-1").
inline const QString kAgentPathAttribute = QStringLiteral("AgentPath");

// Whether an address node carries the agent's path mark: a number other than
// 0 or "true" in any case. Anything else, or none, is no mark: a value this
// version cannot read never costs the rest of the address book. Inline: the
// agent reads it without the desktop's libraries.
inline bool NodeMarkedForPath(const QDomElement& node)
{
    const QString text = node.attribute(kAgentPathAttribute).trimmed();
    bool isNumber = false;
    const double number = text.toDouble(&isNumber);
    if (isNumber)
        return number != 0;
    return text.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0;
}

// The executable's full path with its extension replaced by ".XML" (appended when it
// has none). When the executable's folder cannot be written, or the file there cannot,
// the XDG config folder is used instead, and the user is told once; a file beside the
// executable is copied there first.
QString SettingsPath();
// The choice behind SettingsPath for the executable at executable. A program installed
// from the package (installed) keeps its settings in $XDG_CONFIG_HOME/kelvaro/ from the
// first start, without a word.
QString ChooseSettingsPath(const QString& executable, bool installed);
// Tests (and only tests) point the settings document elsewhere; empty restores the default.
void SetSettingsPathOverride(const QString& path);
// The executable's full path (the root's Path attribute).
QString ExecutablePath();

// Create if missing: when no file exists at the settings path, write a document holding
// only the root element with Path and, when asked, Version. Throws EError on failure.
void CreateSettingsIfMissing(bool withVersion);

// The settings version counts as older when missing or when it sorts before
// "1.0.0.55" by character codes (a prefix sorts first).
bool SettingsVersionIsOlder(const QDomElement& root);

class TSettingsDocument : public TXMLDocument {
public:
    // Section replacement, steps 1 to 5: open (keeping an open memory copy), take the
    // root element, remove its first child element named name, append a new empty
    // one and return it. Throws EError.
    QDomElement ReplaceSection(const QString& name);

    // The first child element of the root named name (exact); null when none.
    QDomElement FindSection(const QString& name) const;

    // Write the whole document to the settings path. Refuses (throws) to write a
    // document that is not open or has no root, so a damaged file is never replaced
    // by an empty one. Before the first write after an incomplete address load, keeps
    // the file as it was read as "<path>.bak" and says so once.
    void WriteSettings();

    // The address load ended early; fileAsRead is the file's content at that load.
    void NoteIncompleteLoad(const QByteArray& fileAsRead);
    bool BackupPending() const { return backupPending_; }

private:
    bool backupPending_ = false;
    QByteArray fileAsRead_;
};

} // namespace kelvaro
