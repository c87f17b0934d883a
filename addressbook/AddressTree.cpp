/*
 * Converts the address book between a tree widget and nested XML elements in the settings
 * document. Loading recurses through the section's elements and attaches each item before
 * descending into its children; saving walks the tree in the same order and builds a fresh
 * section. The agent path mark travels as item data under a private role, while expansion is read
 * from and applied to the widget itself. A malformed node throws, which ends the whole load.
 */
#include "addressbook/AddressTree.h"

#include "platform/Error.h"

#include <QFile>
#include <QFileInfo>
#include <QTreeWidget>

namespace kelvaro {

namespace {

const QString kNode = QStringLiteral("Node");
const QString kText = QStringLiteral("Text");
const QString kExpanded = QStringLiteral("Expanded");
// Where a node keeps its agent path mark: nothing of Qt's own uses this role.
constexpr int kAgentPathRole = Qt::UserRole + 1;

bool ReadExpanded(const QDomElement& element)
{
    if (!element.hasAttribute(kExpanded))
        throw EError(QStringLiteral("Node without Expanded attribute."));
    const QString text = element.attribute(kExpanded).trimmed();
    bool isNumber = false;
    // Numbers are tried first and any non-zero value counts as true: "-1" gives true, "0" gives
    // false, and " TRUE " falls through to the word comparison below.
    const double number = text.toDouble(&isNumber);
    if (isNumber)
        return number != 0;
    if (text.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0)
        return false;
    throw EError(QStringLiteral("'%1' is not a valid boolean value").arg(text));
}

void LoadNode(QTreeWidget* tree, const QDomElement& element, QTreeWidgetItem* parent)
{
    if (!element.hasAttribute(kText))
        throw EError(QStringLiteral("Node without Text attribute."));
    auto* node = new QTreeWidgetItem(QStringList{element.attribute(kText)});
    // The item joins the tree before anything else is read, because Qt ignores setExpanded on an
    // item that belongs to no tree.
    if (parent)
        parent->addChild(node);
    else
        tree->addTopLevelItem(node);
    if (NodeMarkedForPath(element))
        SetNodeAgentPath(node, true);
    // The element's name is not checked: any child element is loaded as a node.
    for (QDomNode child = element.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (child.isElement())
            LoadNode(tree, child.toElement(), node);
    }
    // Comes after the children, since ExpandAll skips a node that has none yet. It also opens the
    // whole branch, so a child stored as "0" under a parent stored as "-1" ends up expanded. When
    // this value is bad, the node and its children are already in the tree and stay there.
    if (ReadExpanded(element))
        ExpandAll(node);
}

void WriteNode(QDomDocument& doc, const QTreeWidgetItem* node, QDomElement& container)
{
    QDomElement element = doc.createElement(kNode);
    container.appendChild(element);
    element.setAttribute(kText, node->text(0));
    // A node without children is written as "0" whatever its widget state.
    element.setAttribute(kExpanded, NodeExpanded(node) ? QStringLiteral("-1") : QStringLiteral("0"));
    if (NodeAgentPath(node))
        element.setAttribute(kAgentPathAttribute, QStringLiteral("-1"));
    for (int i = 0; i < node->childCount(); ++i)
        WriteNode(doc, node->child(i), element);
}

}  // namespace

int NodeLevel(const QTreeWidgetItem* node)
{
    int level = 0;
    // Null yields 0, the same as a top-level node, so callers that must tell them apart test the
    // pointer first.
    for (const QTreeWidgetItem* p = node ? node->parent() : nullptr; p; p = p->parent())
        ++level;
    return level;
}

void ExpandAll(QTreeWidgetItem* node)
{
    if (node->childCount() == 0)
        return;
    node->setExpanded(true);
    for (int i = 0; i < node->childCount(); ++i)
        ExpandAll(node->child(i));
}

bool NodeExpanded(const QTreeWidgetItem* node)
{
    return node->childCount() > 0 && node->isExpanded();
}

bool NodeAgentPath(const QTreeWidgetItem* node)
{
    return node && node->data(0, kAgentPathRole).toBool();
}

void SetNodeAgentPath(QTreeWidgetItem* node, bool marked)
{
    // No data at all when unmarked: the node stays as one loaded without marks.
    node->setData(0, kAgentPathRole, marked ? QVariant(true) : QVariant());
}

void LoadAddressTree(QTreeWidget* tree, TSettingsDocument& doc)
{
    tree->clear();
    const QString path = SettingsPath();
    try {
        CreateSettingsIfMissing(false);
        doc.Close();
        doc.SetFileName(path);
        doc.Open();
        const QDomNode root = doc.Root();
        const QDomElement section = root.firstChildElement(kAddressSection);
        if (!section.isNull()) {
            for (QDomNode child = section.firstChild(); !child.isNull(); child = child.nextSibling()) {
                // Only elements are nodes; comments and other node kinds are passed over.
                if (child.isElement())
                    LoadNode(tree, child.toElement(), nullptr);
            }
        }
        doc.Close();
    } catch (...) {
        // The unread rest of the section would be lost at the next write: keep the file.
        if (doc.Active()) {
            // Hands over the file's raw bytes, read anew from disk, while the document is still
            // open; the Close below must follow the Active test.
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                doc.NoteIncompleteLoad(file.readAll());
        }
        doc.Close();
    }
}

void SaveAddressTree(const QTreeWidget* tree, TSettingsDocument& doc)
{
    QDomElement section = doc.ReplaceSection(kAddressSection);
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        WriteNode(doc.Document(), tree->topLevelItem(i), section);
    doc.WriteSettings();
}

}  // namespace kelvaro
