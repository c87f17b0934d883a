#pragma once
// The address book's storage: the "Address" section of the settings document.
#include "document/SettingsDocument.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace kelvaro {

// A node's level: the number of its ancestors (0 category, 1 address).
int NodeLevel(const QTreeWidgetItem* node);

// Expands the node together with every node below it that has children; a node
// without children is never marked expanded.
void ExpandAll(QTreeWidgetItem* node);

// Whether the node counts as expanded in the file ("-1"): expanded and with children.
bool NodeExpanded(const QTreeWidgetItem* node);

// Whether the agent is to measure the path to the node's address (the file's
// AgentPath mark); the tree's menu offers it on addresses only.
bool NodeAgentPath(const QTreeWidgetItem* node);
void SetNodeAgentPath(QTreeWidgetItem* node, bool marked);

// Replaces the tree by the "Address" section. Never throws; ends quietly at the first
// bad node, keeping the nodes before it. Leaves the document closed.
void LoadAddressTree(QTreeWidget* tree, TSettingsDocument& doc);

// Replaces the "Address" section by the tree and writes the document. Throws EError.
void SaveAddressTree(const QTreeWidget* tree, TSettingsDocument& doc);

}  // namespace kelvaro
