#pragma once
// Stand-in for the XML document component: a DOM document bound to a file by
// its name, opened (read) and closed (dropped), and written safely.
#include <QDomDocument>
#include <QString>

namespace kelvaro {

class TXMLDocument {
public:
    // Setting the name it already has changes nothing; another name closes the document.
    void SetFileName(const QString& fileName);
    const QString& FileName() const { return fileName_; }

    bool Active() const { return active_; }
    // Opening an open document changes nothing. Opening reads the file; white-space-only
    // text between elements is dropped. Throws EError when the file cannot be read or parsed.
    void Open();
    void Close();
    void SetActive(bool active) { active ? Open() : Close(); }

    // The in-memory document (valid while active; empty otherwise).
    QDomDocument& Document() { return doc_; }
    // The root element; null when there is none. A declaration, comment or processing
    // instruction that another tool put before it is not the root.
    QDomNode Root() const { return doc_.documentElement(); }

    // Writes the root element to path: nothing before or after it, no indentation.
    // Written to a temporary file in the same folder, then renamed over the old one;
    // the file is left readable and writable by its owner only (mode 0600).
    // Throws EError.
    void SaveToFile(const QString& path) const;

    // Serialised form exactly as SaveToFile writes it.
    QByteArray ToBytes() const;

    // Parses text as the reader does (white-space-only text dropped). Throws EError.
    static QDomDocument Parse(const QByteArray& data, const QString& nameForErrors);
    // As SaveToFile, with the given bytes.
    static void WriteFileAtomically(const QString& path, const QByteArray& data);

private:
    QString fileName_;
    bool active_ = false;
    QDomDocument doc_;
};

}  // namespace kelvaro
