#include "platform/XmlDocument.h"

#include "platform/ErrnoText.h"
#include "platform/Error.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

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

namespace {

// The DOM keeps attributes in a hash, so its own writer orders them at random.
// Attributes the program writes come in their documented order; any others follow
// by name, so the same document always gives the same bytes.
int AttributeRank(const QString& name)
{
    static const QStringList order = {QStringLiteral("Path"), QStringLiteral("Version"), QStringLiteral("Text"),
                                      QStringLiteral("Expanded")};
    const qsizetype i = order.indexOf(name);
    return i < 0 ? int(order.size()) : int(i);
}

void WriteNode(QXmlStreamWriter& w, const QDomNode& node)
{
    switch (node.nodeType()) {
    case QDomNode::ElementNode: {
        const QDomElement e = node.toElement();
        const QDomNamedNodeMap attrs = e.attributes();
        QList<QDomAttr> sorted;
        for (int i = 0; i < attrs.count(); ++i)
            sorted.append(attrs.item(i).toAttr());
        std::sort(sorted.begin(), sorted.end(), [](const QDomAttr& a, const QDomAttr& b) {
            const int ra = AttributeRank(a.name()), rb = AttributeRank(b.name());
            return ra != rb ? ra < rb : a.name() < b.name();
        });
        if (e.hasChildNodes())
            w.writeStartElement(e.tagName());
        else
            w.writeEmptyElement(e.tagName());
        for (const QDomAttr& a : sorted)
            w.writeAttribute(a.name(), a.value());
        for (QDomNode c = e.firstChild(); !c.isNull(); c = c.nextSibling())
            WriteNode(w, c);
        if (e.hasChildNodes())
            w.writeEndElement();
        break;
    }
    case QDomNode::TextNode: w.writeCharacters(node.nodeValue()); break;
    case QDomNode::CDATASectionNode: w.writeCDATA(node.nodeValue()); break;
    case QDomNode::CommentNode: w.writeComment(node.nodeValue()); break;
    case QDomNode::ProcessingInstructionNode: {
        const QDomProcessingInstruction pi = node.toProcessingInstruction();
        w.writeProcessingInstruction(pi.target(), pi.data());
        break;
    }
    default: break;
    }
}

}  // namespace

QByteArray TXMLDocument::ToBytes() const
{
    // The root element alone: no declaration, no line breaks or indentation between
    // elements. A declaration read from another tool's file is dropped, as it may name
    // an encoding other than the UTF-8 written here.
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(false);
    const QDomElement root = doc_.documentElement();
    if (!root.isNull())
        WriteNode(w, root);
    w.writeEndDocument();  // closes a trailing empty element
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
    // The file holds the mail password, scrambled but not encrypted: only its
    // owner may read it. Set before the first byte, and whatever mode an older
    // file had, since the rename puts this file in its place.
    if (fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0) {
        const QString why = ErrnoText(errno);
        file.cancelWriting();
        throw EError(QStringLiteral("Cannot write file \"%1\": %2").arg(path, why));
    }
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
