#include "platform/XmlDocument.h"

#include "platform/Error.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace kelvaro {

void TXMLDocument::SetFileName(const QString& fileName)
{
    if (fileName == fileName_)
        return;
    Close();
    fileName_ = fileName;
}

void TXMLDocument::Open()
{
    if (active_)
        return;
    QFile file(fileName_);
    if (!file.open(QIODevice::ReadOnly))
        throw EError(QStringLiteral("Cannot open file \"%1\". %2").arg(fileName_, file.errorString()));
    doc_ = Parse(file.readAll(), fileName_);
    active_ = true;
}

void TXMLDocument::Close()
{
    active_ = false;
    doc_ = QDomDocument();
}

QDomDocument TXMLDocument::Parse(const QByteArray& data, const QString& nameForErrors)
{
    QDomDocument doc;
    // Qt drops white-space-only text nodes by default, so an indented copy reads the same.
    QString message;
    int line = 0;
    int column = 0;
    if (!doc.setContent(data, &message, &line, &column))
        throw EError(QStringLiteral("\"%1\" is not a valid XML document: %2 (line %3, column %4).")
                         .arg(nameForErrors, message)
                         .arg(line)
                         .arg(column));
    return doc;
}

QByteArray TXMLDocument::ToBytes() const
{
    // Indent -1: no line breaks or indentation between elements.
    QByteArray out = doc_.toByteArray(-1);
    return out;
}

void TXMLDocument::WriteFileAtomically(const QString& path, const QByteArray& data)
{
    QSaveFile file(path);
    // A read-only target must fail like a plain write would, not be replaced by the rename.
    QFileInfo info(path);
    if (info.exists() && !info.isWritable())
        throw EError(QStringLiteral("Cannot write file \"%1\": the file is read-only.").arg(path));
    if (!file.open(QIODevice::WriteOnly))
        throw EError(QStringLiteral("Cannot write file \"%1\": %2").arg(path, file.errorString()));
    if (file.write(data) != data.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        throw EError(QStringLiteral("Cannot write file \"%1\": %2").arg(path, why));
    }
    if (!file.commit())
        throw EError(QStringLiteral("Cannot write file \"%1\": %2").arg(path, file.errorString()));
}

void TXMLDocument::SaveToFile(const QString& path) const
{
    WriteFileAtomically(path, ToBytes());
}

}  // namespace kelvaro
