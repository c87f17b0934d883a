#include "SettingsFixture.h"
#include "TestSupport.h"
#include "addressbook/AddressTree.h"

#include <QTreeWidget>
#include <gtest/gtest.h>

using namespace kelvaro;
using kelvaro::test::ReadTextFile;
using kelvaro::test::WriteTextFile;

namespace {

// "text[+]" per node, children in braces: a compact picture of the tree and its expansion.
QString Describe(const QTreeWidgetItem* node)
{
    QString s = node->text(0);
    if (NodeExpanded(node))
        s += QLatin1Char('+');
    if (node->childCount() > 0) {
        QStringList children;
        for (int i = 0; i < node->childCount(); ++i)
            children << Describe(node->child(i));
        s += QLatin1Char('{') + children.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    return s;
}

QString Describe(const QTreeWidget& tree)
{
    QStringList top;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        top << Describe(tree.topLevelItem(i));
    return top.join(QLatin1Char(' '));
}

}  // namespace

class AddressTree : public kelvaro::test::TSettingsFixture {
protected:
    QString LoadFrom(const QByteArray& file)
    {
        WriteTextFile(path_, file);
        LoadAddressTree(&tree_, doc_);
        return Describe(tree_);
    }
    QString Saved()
    {
        doc_.SetFileName(path_);
        doc_.Open();
        SaveAddressTree(&tree_, doc_);
        return ReadTextFile(path_).trimmed();
    }

    QTreeWidget tree_;
    TSettingsDocument doc_;
};

TEST_F(AddressTree, TwoCategoriesRoundTripWithTheirExpansion)
{
    auto* lan = new QTreeWidgetItem(QStringList{QStringLiteral("LAN")});
    tree_.addTopLevelItem(lan);
    lan->addChild(new QTreeWidgetItem(QStringList{QStringLiteral("192.0.2.1")}));
    lan->addChild(new QTreeWidgetItem(QStringList{QStringLiteral("router.example")}));
    lan->setExpanded(true);
    auto* empty = new QTreeWidgetItem(QStringList{QStringLiteral("Empty")});
    tree_.addTopLevelItem(empty);
    empty->setExpanded(true);  // a node without children never counts as expanded
    tree_.scrollToItem(empty);

    WriteTextFile(path_, "<Kelvaro/>");
    EXPECT_EQ(Saved(), QStringLiteral("<Kelvaro><Address><Node Text=\"LAN\" Expanded=\"-1\">"
                                      "<Node Text=\"192.0.2.1\" Expanded=\"0\"/>"
                                      "<Node Text=\"router.example\" Expanded=\"0\"/></Node>"
                                      "<Node Text=\"Empty\" Expanded=\"0\"/></Address></Kelvaro>"));
    tree_.clear();
    LoadAddressTree(&tree_, doc_);
    EXPECT_EQ(Describe(tree_), QStringLiteral("LAN+{192.0.2.1,router.example} Empty"));
    EXPECT_FALSE(doc_.Active());
}

TEST_F(AddressTree, ExpandedAcceptsNumbersAndTrueFalseInAnyCase)
{
    struct Case {
        const char* expanded;
        bool open;
    };
    const Case cases[] = {{"TRUE", true}, {"1", true},     {"-1", true},     {"True", true},
                          {"0", false},   {"false", false}, {"FaLsE", false}, {"0.0", false}};
    for (const Case& c : cases) {
        const QByteArray file = "<Kelvaro><Address><Node Text=\"C\" Expanded=\"" + QByteArray(c.expanded) +
                                "\"><Node Text=\"a\" Expanded=\"0\"/></Node></Address></Kelvaro>";
        EXPECT_EQ(LoadFrom(file), c.open ? QStringLiteral("C+{a}") : QStringLiteral("C{a}")) << c.expanded;
    }
}

TEST_F(AddressTree, ExpandingACategoryLeavesItsAddressesCollapsedInTheFile)
{
    LoadFrom("<Kelvaro><Address><Node Text=\"C\" Expanded=\"-1\"><Node Text=\"a\" Expanded=\"-1\"/>"
             "</Node></Address></Kelvaro>");
    EXPECT_TRUE(Saved().contains(QStringLiteral("<Node Text=\"a\" Expanded=\"0\"/>")));
}

TEST_F(AddressTree, AThirdLevelLoadsAsAThirdLevel)
{
    EXPECT_EQ(LoadFrom("<Kelvaro><Address><Node Text=\"C\" Expanded=\"true\"><Node Text=\"a\" Expanded=\"1\">"
                       "<Node Text=\"deep\" Expanded=\"0\"/></Node></Node></Address></Kelvaro>"),
              QStringLiteral("C+{a+{deep}}"));
}

TEST_F(AddressTree, ALoadEndsQuietlyAtTheFirstBadNodeKeepingTheNodesBefore)
{
    struct Case {
        const char* name;
        QByteArray section;
        const char* tree;
    };
    const Case cases[] = {
        {"missing Text", "<Node Text=\"A\" Expanded=\"0\"/><Node Expanded=\"0\"/><Node Text=\"C\" Expanded=\"0\"/>",
         "A"},
        {"missing Expanded", "<Node Text=\"A\" Expanded=\"0\"/><Node Text=\"B\"><Node Text=\"b\" Expanded=\"0\"/></Node>",
         "A B{b}"},
        {"bad Expanded", "<Node Text=\"A\" Expanded=\"yes\"><Node Text=\"a\" Expanded=\"0\"/></Node><Node Text=\"C\" "
                         "Expanded=\"0\"/>",
         "A{a}"},
        {"bad child", "<Node Text=\"A\" Expanded=\"-1\"><Node Text=\"a\" Expanded=\"0\"/><Node/></Node>", "A{a}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoadFrom("<Kelvaro><Address>" + c.section + "</Address></Kelvaro>"), QString::fromLatin1(c.tree))
            << c.name;
        EXPECT_TRUE(doc_.BackupPending()) << c.name;
        doc_ = TSettingsDocument();
    }
}

TEST_F(AddressTree, EmptyOrMissingSectionsAndUnreadableFilesGiveAnEmptyTree)
{
    const QByteArray files[] = {"<Kelvaro><Address/></Kelvaro>", "<Kelvaro><Display/></Kelvaro>", "<Kelvaro>",
                                "not xml"};
    for (const QByteArray& file : files) {
        tree_.addTopLevelItem(new QTreeWidgetItem(QStringList{QStringLiteral("old")}));
        EXPECT_EQ(LoadFrom(file), QString()) << file.constData();
        EXPECT_FALSE(doc_.BackupPending());
        EXPECT_FALSE(doc_.Active());
    }
}

TEST_F(AddressTree, AMissingFileIsCreatedWithoutAVersion)
{
    LoadAddressTree(&tree_, doc_);
    EXPECT_EQ(tree_.topLevelItemCount(), 0);
    EXPECT_TRUE(ReadTextFile(path_).startsWith(QStringLiteral("<Kelvaro Path=")));
    EXPECT_FALSE(ReadTextFile(path_).contains(QStringLiteral("Version")));
}

TEST_F(AddressTree, TheUnreadRestOfABadSectionSurvivesInTheBackup)
{
    const QByteArray file = "<Kelvaro><Address><Node Text=\"A\" Expanded=\"0\"/><Node Text=\"B\"/>"
                            "<Node Text=\"C\" Expanded=\"0\"/></Address></Kelvaro>";
    LoadFrom(file);
    kelvaro::test::TBoxRecorder boxes;
    Saved();
    EXPECT_EQ(ReadTextFile(path_ + QStringLiteral(".bak")).toUtf8(), file);
    EXPECT_EQ(boxes.seen.size(), 1);
}

// The agent's path mark survives the desktop's load and save wherever it
// stands, in each spelling a file may hold; a value it cannot read is no mark
// and costs no node; a file without marks saves as it did.
TEST_F(AddressTree, TheAgentPathMarkRoundTripsAndOnlyWhereItWas)
{
    struct Case {
        const char* value;
        bool marked;
    };
    const Case cases[] = {{"-1", true},     {"1", true}, {"TRUE", true}, {"0", false},
                          {"false", false}, {"", false}, {"yes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        LoadFrom("<Kelvaro><Address><Node Text=\"C\" Expanded=\"-1\" AgentPath=\"1\">"
                 "<Node Text=\"a\" Expanded=\"0\" AgentPath=\"" +
                 QByteArray(c.value) + "\"/><Node Text=\"b\" Expanded=\"0\"/></Node></Address></Kelvaro>");
        ASSERT_EQ(Describe(tree_), QStringLiteral("C+{a,b}"));
        const QTreeWidgetItem* category = tree_.topLevelItem(0);
        EXPECT_TRUE(NodeAgentPath(category));
        EXPECT_EQ(NodeAgentPath(category->child(0)), c.marked);
        EXPECT_FALSE(NodeAgentPath(category->child(1)));
        EXPECT_EQ(Saved(),
                  QStringLiteral("<Kelvaro><Address><Node Text=\"C\" Expanded=\"-1\" AgentPath=\"-1\">"
                                 "<Node Text=\"a\" Expanded=\"0\"%1/>"
                                 "<Node Text=\"b\" Expanded=\"0\"/></Node></Address></Kelvaro>")
                      .arg(c.marked ? QStringLiteral(" AgentPath=\"-1\"") : QString()));
        EXPECT_FALSE(doc_.BackupPending());
        doc_ = TSettingsDocument();
    }
}
