/*
 * Drives the address tree with real mouse, key, drag and drop events inside a shown window, then
 * checks what the tree looks like afterwards. A fixture builds the window, the tree and six
 * disabled actions, and the tests compare compact texts: one for the nodes with their order and
 * expansion, one for the enabled actions, one for the selection or the node being edited. A
 * scripted subclass of the tree replaces the blocking drag loop, so a drop runs synchronously
 * inside the mouse move that started the drag. Most tests are tables whose loop body rebuilds the
 * tree, because nodes, action states and editors would otherwise carry over from case to case. The
 * last test sends a series of edits through the settings file and reads them back into a second
 * tree.
 */
#include "TestSupport.h"
#include "addressbook/AddressTree.h"
#include "addressbook/TTreeView.h"
#include "document/SettingsDocument.h"
#include "platform/Error.h"

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

using namespace kelvaro;
using kelvaro::test::ReadTextFile;
using kelvaro::test::TBoxRecorder;

namespace {

// "text" with "+" when the node is marked expanded (a leaf too, which must never be),
// children in braces: the tree's texts, order and expansion at a glance.
QString Describe(const QTreeWidgetItem* node)
{
    QString s = node->text(0);
    if (node->isExpanded())
        s += QLatin1Char('+');
    // Braces appear only when there are children, so an address or an empty category is its bare
    // text. "Home+{}" therefore means one child whose text is empty, not a category without
    // children.
    if (node->childCount() > 0) {
        QStringList children;
        for (int i = 0; i < node->childCount(); ++i)
            children << Describe(node->child(i));
        s += QLatin1Char('{') + children.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    return s;
}

// Joins the top-level nodes with a space, so an empty tree gives an empty string. Texts are not
// quoted: a space or comma inside a node's text looks the same as a separator, which matters when
// choosing texts for new cases.
QString Describe(const QTreeWidget& tree)
{
    QStringList top;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        top << Describe(tree.topLevelItem(i));
    return top.join(QLatin1Char(' '));
}

// The tree with two seams: its drag runs a script of real drag events instead of the
// desktop's drag loop (which would block a test), and its F2 handler can be watched.
class TScriptedTree : public TTreeView {
public:
    // Runs inside ExecDrag, while the tree still regards its drag as in progress. Drop events sent
    // from anywhere else are refused.
    std::function<void()> duringDrag;
    // Plain pointers to nodes the tree owns. They dangle once the tree is cleared, so a test that
    // rebuilds the tree must empty this list too.
    QList<QTreeWidgetItem*> dragStarts;
    // Runs ahead of the real key handler. If it throws, the handler below is skipped, which is how
    // a test makes the start of editing fail.
    std::function<void()> beforeKeyUp;

    // state() is protected in Qt's item views, so only a subclass can expose it to the tests.
    bool Editing() const { return state() == QAbstractItemView::EditingState; }

    void TreeView1KeyUp(int key, Qt::KeyboardModifiers shift) override
    {
        if (beforeKeyUp)
            beforeKeyUp();
        TTreeView::TreeView1KeyUp(key, shift);
    }

protected:
    // Does not call the base method, so no desktop drag loop is entered. The start is recorded
    // before the script runs, and control returns to the mouse move handler when the script ends,
    // as it would after a finished drag.
    void ExecDrag(QTreeWidgetItem* node) override
    {
        dragStarts.append(node);
        if (duringDrag)
            duringDrag();
    }
};

// Enter and move over pos, as the desktop does; true when the drop is allowed there.
bool DragOverAt(TTreeView& tree, const QPoint& pos)
{
    // The mime data stays empty, so acceptance cannot hang on its content. The events go to the
    // viewport because that is the widget under the pointer in a scroll area; the view receives
    // them from there.
    QMimeData mime;
    QDragEnterEvent enter(pos, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree.viewport(), &enter);
    // A refused enter ends the attempt: Qt sends moves only to a widget that accepted the enter.
    if (!enter.isAccepted())
        return false;
    QDragMoveEvent move(pos, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree.viewport(), &move);
    return move.isAccepted();
}

// Sends the drop without asking DragOverAt first, so a test can check that the drop itself is
// refused and not merely the hovering before it.
bool DropAt(TTreeView& tree, const QPoint& pos)
{
    QMimeData mime;
    QDropEvent drop(QPointF(pos), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree.viewport(), &drop);
    return drop.isAccepted();
}

void MoveWithButtonHeld(QWidget* viewport, const QPoint& pos)
{
    // A move event has no button of its own, hence Qt::NoButton; the held left button is carried
    // in the following argument. Without it the view would see plain hovering and would not start
    // a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), QPointF(viewport->mapToGlobal(pos)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
}

// One flat colour lets the glyph test recognise an icon by exact pixel comparison, with no shading
// or blended edges to allow for.
QIcon SolidIcon(const QColor& color)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(color);
    return QIcon(pixmap);
}

// The edges are the first and last pixel lines inside a row. There an item view may distinguish
// "above" or "below" from "on", so they show whether the drop rule depends on the position within
// the row.
enum class TSpot { Center, TopEdge, BottomEdge };

} // namespace

// Gives each test a fresh window, tree and set of actions. The window owns the tree as its central
// widget and the actions as their parent, so nothing is deleted by hand and the raw pointers stay
// valid for the length of a test.
class TreeEditing : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree_ = new TScriptedTree;
        window_.setCentralWidget(tree_);
        window_.resize(320, 480);
        // Iterating over the addresses of the members lets one loop create the actions and store
        // them. They start disabled, so States() is "000000" until something enables one. Adding
        // an action to the window is what makes its window shortcut reachable.
        for (QAction** action :
             {&acNewAddress_, &acDelete_, &acPing_, &acTraceRt_, &acMonitor_, &acRename_}) {
            *action = new QAction(&window_);
            (*action)->setEnabled(false);
            window_.addAction(*action);
        }
        // As in the main window: F2 is a window shortcut that fires only while Rename is enabled.
        acRename_->setShortcut(QKeySequence(Qt::Key_F2));
        acRename_->setShortcutContext(Qt::WindowShortcut);
        // The slot goes through Guarded because an exception must not travel through Qt's signal
        // dispatch.
        QObject::connect(acRename_, &QAction::triggered, tree_,
                         [this] { Guarded([this] { tree_->acRenameExecute(); }); });
        // A separate connection, so the counter tells how often the shortcut or action fired,
        // independently of whether any editing resulted.
        QObject::connect(acRename_, &QAction::triggered, tree_, [this] { ++renameShortcuts_; });
        tree_->SetActions({acNewAddress_, acDelete_, acPing_, acTraceRt_, acMonitor_, acRename_});
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }

    // Appends the node as the last child of parent, or as the last top-level node when parent is
    // null. Either way the tree takes ownership, so the returned pointer is valid only until the
    // node is removed or the tree cleared.
    QTreeWidgetItem* Add(QTreeWidgetItem* parent, const QString& text)
    {
        auto* node = new QTreeWidgetItem(QStringList{text});
        if (parent)
            parent->addChild(node);
        else
            tree_->addTopLevelItem(node);
        return node;
    }

    // Categories with their addresses, each category with addresses expanded.
    void Build(std::initializer_list<std::pair<QString, QStringList>> categories)
    {
        for (const auto& [text, addresses] : categories) {
            QTreeWidgetItem* category = Add(nullptr, text);
            for (const QString& address : addresses)
                Add(category, address);
            // Expansion comes after the children are in place. A category built without addresses
            // stays unmarked, so the expected texts say "C" and not "C+".
            ExpandAll(category);
        }
    }

    // Searches all levels for the exact text and returns the first match, or null when there is
    // none. With duplicate texts only the first can be reached, so a test should look nodes up
    // while their texts are still unique.
    QTreeWidgetItem* Node(const QString& text) const
    {
        return tree_->findItems(text, Qt::MatchExactly | Qt::MatchRecursive).value(0);
    }

    // Gives a point in viewport coordinates, the ones mouse and drop events use. The node must be
    // visible: under a collapsed parent it has no row and the rectangle is empty. Both edges lie
    // inside the row; with top 20 and height 20, bottom() is 39, so itemAt still finds the node.
    QPoint Spot(const QString& text, TSpot spot = TSpot::Center) const
    {
        const QRect rect = tree_->visualItemRect(Node(text));
        switch (spot) {
        case TSpot::TopEdge:
            return {rect.center().x(), rect.top()};
        case TSpot::BottomEdge:
            return {rect.center().x(), rect.bottom()};
        case TSpot::Center:
            break;
        }
        return rect.center();
    }

    // A point below the last node.
    QPoint EmptySpace() const { return {20, tree_->viewport()->height() - 5}; }

    // NewAddress, Delete, Ping, TraceRt, Monitor, Rename as 1 (enabled) and 0.
    QString States() const
    {
        QString s;
        for (const QAction* action : {acNewAddress_, acDelete_, acPing_, acTraceRt_, acMonitor_, acRename_})
            s += action->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
        return s;
    }

    // Returns an empty string when nothing is selected, which cannot be told from a selected node
    // with empty text.
    QString SelectedText() const
    {
        const QTreeWidgetItem* node = tree_->Selected();
        return node ? node->text(0) : QString();
    }

    // The open in-place editor; a closed one lingers hidden until deleted.
    QLineEdit* Editor() const
    {
        for (QLineEdit* editor : tree_->viewport()->findChildren<QLineEdit*>()) {
            if (editor->isVisible())
                return editor;
        }
        return nullptr;
    }

    // Wants both the editing state and a visible editor before it reports editing. The result is
    // the text stored in the node, so it remains the old one while something else is being typed.
    QString EditedNodeText() const
    {
        if (!tree_->Editing() || !Editor())
            return QStringLiteral("<not editing>");
        return tree_->currentItem()->text(0);
    }

    // Typing replaces the old text, because the editor opens with all of it selected. Finish with
    // Escape to discard the typed text. The assertion leaves only this method, so the calling test
    // carries on after a missing editor.
    void Type(const QString& text, Qt::Key finish = Qt::Key_Return)
    {
        QLineEdit* editor = Editor();
        ASSERT_NE(editor, nullptr);
        QTest::keyClicks(editor, text);
        QTest::keyClick(editor, finish);
        QCoreApplication::processEvents(); // the editor commits through a queued call
    }

    // Press on a node, move past the drag distance: the tree's drag starts.
    void DragFrom(const QString& text, std::function<void()> script)
    {
        // The script runs within the mouse move below, not here. It is reset at the end because it
        // usually captures the caller's local variables by reference.
        tree_->duringDrag = std::move(script);
        const QPoint from = Spot(text);
        QTest::mousePress(tree_->viewport(), Qt::LeftButton, Qt::NoModifier, from);
        // Qt starts a drag only once the pointer has gone beyond the drag distance; with a
        // distance of 10 this moves 15 pixels. The move is horizontal so the pointer stays in the
        // pressed node's row.
        MoveWithButtonHeld(tree_->viewport(), from + QPoint(QApplication::startDragDistance() + 5, 0));
        QTest::mouseRelease(tree_->viewport(), Qt::LeftButton, Qt::NoModifier, from);
        tree_->duringDrag = nullptr;
    }

    QMainWindow window_;
    TScriptedTree* tree_ = nullptr;
    QAction* acNewAddress_ = nullptr;
    QAction* acDelete_ = nullptr;
    QAction* acPing_ = nullptr;
    QAction* acTraceRt_ = nullptr;
    QAction* acMonitor_ = nullptr;
    QAction* acRename_ = nullptr;
    int renameShortcuts_ = 0;
};

// Shows that a left click derives the states from the selection after the click, not from what
// lies under the pointer: clicking empty space with an address selected still gives the address
// states. Other buttons leave states and selection alone.
TEST_F(TreeEditing, ClickSetsTheSixStatesFromTheSelection)
{
    struct TCase {
        const char* name;
        const char* selectedBefore; // nullptr: none
        const char* clicked;        // nullptr: empty space
        Qt::MouseButton button;
        const char* states;
        const char* selectedAfter;
    };
    // Digits follow the order of States(). "110001" enables New Address, Delete and Rename, as for
    // a category; "111111" adds Ping, TraceRt and Monitor, as for any node below the top level.
    const TCase cases[] = {
        {"category", nullptr, "Home", Qt::LeftButton, "110001", "Home"},
        {"address", nullptr, "192.0.2.1", Qt::LeftButton, "111111", "192.0.2.1"},
        {"third level counts as above 0", nullptr, "deep", Qt::LeftButton, "111111", "deep"},
        {"empty space, nothing selected", nullptr, nullptr, Qt::LeftButton, "000000", ""},
        {"empty space keeps the address", "192.0.2.1", nullptr, Qt::LeftButton, "111111", "192.0.2.1"},
        {"empty space keeps the category", "Work", nullptr, Qt::LeftButton, "110001", "Work"},
        {"right button neither selects nor clicks", nullptr, "192.0.2.1", Qt::RightButton, "000000", ""},
        {"right button keeps the selection", "Work", "192.0.2.1", Qt::RightButton, "000000", "Work"},
        {"middle button is no click", nullptr, "Home", Qt::MiddleButton, "000000", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        tree_->clear();
        Build({{"Home", {"192.0.2.1", "router"}}, {"Work", {}}});
        // Expanding "router" makes "deep" visible, otherwise Spot would have no row to click. The
        // actions are disabled again below because they outlive tree_->clear() and would still
        // show the previous case.
        ExpandAll(Add(Node("router"), "deep")->parent());
        for (QAction* action : {acNewAddress_, acDelete_, acPing_, acTraceRt_, acMonitor_, acRename_})
            action->setEnabled(false);
        tree_->clearSelection();
        if (c.selectedBefore)
            tree_->setCurrentItem(Node(c.selectedBefore));

        const QPoint at = c.clicked ? Spot(c.clicked) : EmptySpace();
        // Checks the test's own geometry: the point must hit a node exactly when the case names
        // one. Otherwise an "empty space" case could pass while clicking a node.
        ASSERT_EQ(tree_->itemAt(at) != nullptr, c.clicked != nullptr);
        QTest::mouseClick(tree_->viewport(), c.button, Qt::NoModifier, at);

        EXPECT_EQ(States(), QString::fromLatin1(c.states));
        EXPECT_EQ(SelectedText(), QString::fromLatin1(c.selectedAfter));
    }
}

// Follows one session step by step and shows that creating, selecting by keyboard and removing
// leave the states as the last click set them. States can therefore disagree with the selection,
// and the commands must cope with being called when nothing is selected.
TEST_F(TreeEditing, StatesChangeOnlyOnAClick)
{
    TBoxRecorder boxes;
    boxes.answers = {TModalResult::mrYes};

    tree_->acNewCategoryExecute();
    EXPECT_EQ(Describe(*tree_), kNewCategoryText);
    EXPECT_EQ(EditedNodeText(), kNewCategoryText);
    EXPECT_EQ(States(), QStringLiteral("000000")) << "New Address stays disabled until a click";
    Type(QStringLiteral("Home"));

    QTest::mouseClick(tree_->viewport(), Qt::LeftButton, Qt::NoModifier, Spot(QStringLiteral("Home")));
    EXPECT_EQ(States(), QStringLiteral("110001"));

    tree_->acNewAddressExecute();
    Type(QStringLiteral("192.0.2.1"));
    EXPECT_EQ(SelectedText(), QStringLiteral("192.0.2.1"));
    EXPECT_EQ(States(), QStringLiteral("110001")) << "a new node changes no state";

    QTest::mouseClick(tree_->viewport(), Qt::LeftButton, Qt::NoModifier, Spot(QStringLiteral("192.0.2.1")));
    EXPECT_EQ(States(), QStringLiteral("111111"));

    // The selection moves from the address up to its category. A click there would give "110001",
    // so the unchanged "111111" proves that the key press did not recompute the states.
    QTest::keyClick(tree_, Qt::Key_Up);
    EXPECT_EQ(SelectedText(), QStringLiteral("Home"));
    EXPECT_EQ(States(), QStringLiteral("111111")) << "keyboard selection changes no state";

    // Uses up the single scripted Yes and removes the category together with its address, which
    // empties the tree.
    tree_->acDeleteExecute();
    EXPECT_EQ(Describe(*tree_), QString());
    EXPECT_EQ(States(), QStringLiteral("111111")) << "removal changes no state";

    // With nothing left, the still-enabled commands do nothing.
    boxes.seen.clear();
    tree_->acNewAddressExecute();
    tree_->acRenameExecute();
    tree_->acDeleteExecute();
    QTest::keyClick(tree_, Qt::Key_F3);
    EXPECT_EQ(Describe(*tree_), QString());
    EXPECT_EQ(EditedNodeText(), QStringLiteral("<not editing>"));
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Fixes the placement rules: a category goes to the end of the top level whatever is selected, and
// an address goes to the end of the selected category or of the selected address's category.
// Without a selection no address is created.
TEST_F(TreeEditing, NewNodesGoWhereTheSelectionSays)
{
    struct TCase {
        const char* name;
        const char* selected; // nullptr: none
        bool newAddress;
        const char* after;
        const char* editing; // the node opened for editing, or nullptr
    };
    const TCase cases[] = {
        {"category at the end of the top level", "a1", false, "A+{a1,a2} B{b1} C *New Category*",
         "*New Category*"},
        {"category with nothing selected", nullptr, false, "A+{a1,a2} B{b1} C *New Category*",
         "*New Category*"},
        {"address into a collapsed category, which expands", "B", true, "A+{a1,a2} B+{b1,*New Address*} C",
         "*New Address*"},
        {"address beside a selected address", "a1", true, "A+{a1,a2,*New Address*} B{b1} C", "*New Address*"},
        {"address into an empty category", "C", true, "A+{a1,a2} B{b1} C+{*New Address*}", "*New Address*"},
        {"no address without a selection", nullptr, true, "A+{a1,a2} B{b1} C", nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        tree_->clear();
        Build({{"A", {"a1", "a2"}}, {"B", {"b1"}}, {"C", {}}});
        // Collapsed on purpose, so that "B+" in the expected text can only come from the command
        // expanding it. In the other cases it must stay "B".
        Node(QStringLiteral("B"))->setExpanded(false);
        if (c.selected)
            tree_->setCurrentItem(Node(c.selected));

        if (c.newAddress)
            tree_->acNewAddressExecute();
        else
            tree_->acNewCategoryExecute();

        EXPECT_EQ(Describe(*tree_), QString::fromLatin1(c.after));
        if (c.editing) {
            EXPECT_EQ(SelectedText(), QString::fromLatin1(c.editing));
            EXPECT_EQ(EditedNodeText(), QString::fromLatin1(c.editing));
            // Closes the editor before the next case clears the tree. Escape discards only the
            // edit; the new node itself stays.
            QTest::keyClick(Editor(), Qt::Key_Escape);
        } else {
            EXPECT_EQ(EditedNodeText(), QStringLiteral("<not editing>"));
        }
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        EXPECT_TRUE(tree_->updatesEnabled());
    }
}

// Samples the cursor and the redrawing flag at two moments, when the node is inserted and when
// editing starts, and again after the command has returned or failed. A failure to open the editor
// leaves the new node in place, so both variants expect the same tree.
TEST_F(TreeEditing, NewNodeShowsHourglassAndRestoresCursorAndRedrawingEvenOnFailure)
{
    struct TCase {
        const char* name;
        bool newAddress;
        bool editingFails;
        const char* after;
    };
    const TCase cases[] = {
        {"New Category", false, false, "A+{a1} *New Category*"},
        {"New Category, editing fails", false, true, "A+{a1} *New Category*"},
        {"New Address", true, false, "A+{a1,*New Address*}"},
        {"New Address, editing fails", true, true, "A+{a1,*New Address*}"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        tree_->clear();
        Build({{"A", {"a1"}}});
        tree_->setCurrentItem(Node(QStringLiteral("a1")));

        // These starting values are the opposite of what is expected, here and for the edit
        // samples below. A hook that never runs therefore fails the test instead of passing
        // unnoticed.
        Qt::CursorShape cursorAtAppend = Qt::ArrowCursor;
        bool redrawingAtAppend = true;
        // Connected after Build, so it sees only the command's own insertion. It has to be
        // disconnected at the end of the case: the lambda refers to locals of this iteration, and
        // the next Build would call it again.
        const QMetaObject::Connection watch =
            QObject::connect(tree_->model(), &QAbstractItemModel::rowsInserted, tree_, [&] {
                cursorAtAppend = QApplication::overrideCursor() ? QApplication::overrideCursor()->shape()
                                                                : Qt::ArrowCursor;
                redrawingAtAppend = tree_->updatesEnabled();
            });
        Qt::CursorShape cursorAtEdit = Qt::ArrowCursor;
        bool redrawingAtEdit = false;
        // The commands start editing through the same virtual key handler that F2 uses, so this
        // hook runs at exactly that moment. Throwing from here stands in for an editor that cannot
        // be opened.
        tree_->beforeKeyUp = [&] {
            cursorAtEdit = QApplication::overrideCursor()->shape();
            redrawingAtEdit = tree_->updatesEnabled();
            if (c.editingFails)
                throw EError("The editor could not be opened.");
        };
        // Someone else's cursor, which the command must give back.
        QApplication::setOverrideCursor(Qt::IBeamCursor);

        TBoxRecorder boxes;
        // Turns the thrown error into a message box, which the recorder captures, so the checks
        // below still run.
        Guarded([&] { c.newAddress ? tree_->acNewAddressExecute() : tree_->acNewCategoryExecute(); });

        EXPECT_EQ(cursorAtAppend, Qt::WaitCursor);
        EXPECT_FALSE(redrawingAtAppend);
        EXPECT_EQ(cursorAtEdit, Qt::WaitCursor);
        EXPECT_TRUE(redrawingAtEdit) << "redrawing resumes before the editing starts";
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::IBeamCursor);
        EXPECT_TRUE(tree_->updatesEnabled());
        EXPECT_EQ(Describe(*tree_), QString::fromLatin1(c.after));
        if (c.editingFails) {
            ASSERT_EQ(boxes.seen.size(), 1);
            EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtError);
            EXPECT_EQ(boxes.seen[0].text, QStringLiteral("The editor could not be opened."));
        } else {
            EXPECT_TRUE(boxes.seen.isEmpty());
            QTest::keyClick(Editor(), Qt::Key_Escape);
        }

        QApplication::restoreOverrideCursor();
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        tree_->beforeKeyUp = nullptr;
        QObject::disconnect(watch);
    }
}

// Editing starts when the key is released, and the modifiers are ignored. Keys other than F2, or
// F2 without a selection, open nothing.
TEST_F(TreeEditing, ReleasingF2EditsTheSelectedNodeWhateverTheModifiers)
{
    Build({{"Home", {"192.0.2.1"}}});
    struct TCase {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool select;
        bool edits;
    };
    const TCase cases[] = {
        {"F2", Qt::Key_F2, Qt::NoModifier, true, true},
        {"Shift+F2", Qt::Key_F2, Qt::ShiftModifier, true, true},
        {"Ctrl+F2", Qt::Key_F2, Qt::ControlModifier, true, true},
        {"Alt+F2", Qt::Key_F2, Qt::AltModifier, true, true},
        {"Ctrl+Shift+F2", Qt::Key_F2, Qt::ControlModifier | Qt::ShiftModifier, true, true},
        {"F2 with nothing selected", Qt::Key_F2, Qt::NoModifier, false, false},
        {"F4", Qt::Key_F4, Qt::NoModifier, true, false},
        {"Return", Qt::Key_Return, Qt::NoModifier, true, false},
    };
    // With Rename disabled its shortcut cannot fire, so any editing seen here comes from the
    // tree's own key handler. The zero count after the loop confirms it.
    ASSERT_FALSE(acRename_->isEnabled());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        tree_->clearSelection();
        if (c.select)
            tree_->setCurrentItem(Node(QStringLiteral("192.0.2.1")));
        QTest::keyClick(tree_, c.key, c.modifiers);
        EXPECT_EQ(EditedNodeText(), c.edits ? QStringLiteral("192.0.2.1") : QStringLiteral("<not editing>"));
        if (Editor())
            QTest::keyClick(Editor(), Qt::Key_Escape);
    }
    EXPECT_EQ(renameShortcuts_, 0);

    // A held key repeats its release; only the real release counts.
    tree_->setCurrentItem(Node(QStringLiteral("192.0.2.1")));
    // The last argument marks the event as an auto-repeat, which QTest's key functions do not
    // produce.
    QKeyEvent repeated(QEvent::KeyRelease, Qt::Key_F2, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(tree_, &repeated);
    EXPECT_EQ(EditedNodeText(), QStringLiteral("<not editing>"));
}

// With Rename enabled, one F2 stroke reaches the tree by two ways: the press triggers the shortcut
// and the release arrives at the key handler. The second must not restart an editing that is
// already open.
TEST_F(TreeEditing, EnabledRenameShortcutStartsTheEditingOnce)
{
    Build({{"Home", {"192.0.2.1"}}});
    // Window shortcuts and focusWidget() work only in the active window, so activation has to be
    // awaited before the key is pressed.
    window_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    tree_->setFocus();
    QTest::mouseClick(tree_->viewport(), Qt::LeftButton, Qt::NoModifier, Spot(QStringLiteral("Home")));
    ASSERT_TRUE(acRename_->isEnabled());

    QTest::keyPress(tree_, Qt::Key_F2);
    EXPECT_EQ(renameShortcuts_, 1) << "the key went down through the shortcut";
    QLineEdit* editor = Editor();
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(QApplication::focusWidget(), editor);
    // Typed between press and release so that a restart would show: a reopened editor would lose
    // "Ho" or be a different object. The checks below compare text, pointer and focus for that
    // reason.
    QTest::keyClicks(editor, QStringLiteral("Ho"));
    // The release goes to the editor, which passes it on to the tree.
    QTest::keyRelease(QApplication::focusWidget(), Qt::Key_F2);

    EXPECT_EQ(Editor(), editor);
    EXPECT_EQ(editor->text(), QStringLiteral("Ho"));
    EXPECT_EQ(QApplication::focusWidget(), editor);
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(Describe(*tree_), QStringLiteral("Ho+{192.0.2.1}"));
}

TEST_F(TreeEditing, InPlaceEditingAcceptsAnyTextAndEscKeepsTheOld)
{
    struct TCase {
        const char* name;
        const char* typed;
        Qt::Key finish;
        const char* after;
    };
    const TCase cases[] = {
        {"confirm replaces", "192.0.2.9", Qt::Key_Return, "Home+{192.0.2.9} Work"},
        {"Esc keeps", "192.0.2.9", Qt::Key_Escape, "Home+{192.0.2.1} Work"},
        {"empty text", "", Qt::Key_Return, "Home+{} Work"},
        {"duplicate text", "Work", Qt::Key_Return, "Home+{Work} Work"},
        {"no valid address", "not an address?", Qt::Key_Enter, "Home+{not an address?} Work"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        tree_->clear();
        Build({{"Home", {"192.0.2.1"}}, {"Work", {}}});
        tree_->setCurrentItem(Node(QStringLiteral("192.0.2.1")));
        tree_->acRenameExecute();
        ASSERT_NE(Editor(), nullptr);
        // Typing an empty string sends no keys and would confirm the old text unchanged. Backspace
        // deletes the selected text first, so Return commits an empty one.
        if (*c.typed == '\0')
            QTest::keyClick(Editor(), Qt::Key_Backspace); // the whole text starts selected
        Type(QString::fromLatin1(c.typed), c.finish);
        EXPECT_EQ(Describe(*tree_), QString::fromLatin1(c.after));
        EXPECT_EQ(EditedNodeText(), QStringLiteral("<not editing>"));
    }
}

// Checks the question, its buttons and the result together. The wording depends on the level of
// the node, "Category" or "Address", and the node's text must appear literally even when it holds
// "%1" or "%s".
TEST_F(TreeEditing, RemoveAsksAndRemovesTheNodeWithEverythingBelow)
{
    struct TCase {
        const char* name;
        const char* selected; // nullptr: none
        QList<TModalResult> answers;
        const char* question; // nullptr: no box
        const char* after;
    };
    // The Esc case scripts no answer and expects the outcome of No. The last case offers a Yes
    // that must not be asked for, as nothing is selected.
    const TCase cases[] = {
        {"category with three addresses",
         "A",
         {TModalResult::mrYes},
         "Are you sure you want to remove Category A?",
         "B+{b1,50%1 %s}"},
        {"address, Yes",
         "a2",
         {TModalResult::mrYes},
         "Are you sure you want to remove Address a2?",
         "A+{a1,a3} B+{b1,50%1 %s}"},
        {"address, No",
         "a2",
         {TModalResult::mrNo},
         "Are you sure you want to remove Address a2?",
         "A+{a1,a2,a3} B+{b1,50%1 %s}"},
        {"address, Esc",
         "a2",
         {},
         "Are you sure you want to remove Address a2?",
         "A+{a1,a2,a3} B+{b1,50%1 %s}"},
        {"text with placeholders stays as typed",
         "50%1 %s",
         {TModalResult::mrYes},
         "Are you sure you want to remove Address 50%1 %s?",
         "A+{a1,a2,a3} B+{b1}"},
        {"nothing selected", nullptr, {TModalResult::mrYes}, nullptr, "A+{a1,a2,a3} B+{b1,50%1 %s}"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        tree_->clear();
        Build({{"A", {"a1", "a2", "a3"}}, {"B", {"b1", "50%1 %s"}}});
        if (c.selected)
            tree_->setCurrentItem(Node(QString::fromLatin1(c.selected)));
        TBoxRecorder boxes;
        boxes.answers = c.answers;

        tree_->acDeleteExecute();

        if (c.question) {
            ASSERT_EQ(boxes.seen.size(), 1);
            const TMessageBoxRequest& box = boxes.seen[0];
            EXPECT_EQ(box.type, TMsgDlgType::mtConfirmation);
            EXPECT_EQ(box.text, QString::fromLatin1(c.question));
            EXPECT_EQ(box.buttons, (QList<TModalResult>{TModalResult::mrYes, TModalResult::mrNo}));
            EXPECT_EQ(box.defaultButton, TModalResult::mrYes);
            EXPECT_EQ(box.escapeButton, TModalResult::mrNo);
        } else {
            EXPECT_TRUE(boxes.seen.isEmpty());
        }
        EXPECT_EQ(Describe(*tree_), QString::fromLatin1(c.after));
    }
}

// Runs whole drags and checks the drop rule: only second-level nodes move. Dropped onto a
// category, the node becomes its first child; dropped onto an address, it is placed directly
// before that address. Being allowed does not mean that something moves, as the cases with an
// unchanged tree show.
TEST_F(TreeEditing, DragMovesAddressesOnlyByTheDropRule)
{
    struct TCase {
        const char* name;
        const char* dragged;
        const char* target; // nullptr: empty space
        TSpot spot;
        bool allowed;
        const char* after;
    };
    const char* unchanged = "A+{a1,a2,a3} B+{b1,b2+{deep}} C";
    // For a1 onto a3, taking a1 out leaves a2,a3, and inserting before a3 gives a2,a1,a3. An index
    // taken before the removal would be one too high and put a1 last. For a3 onto its own category
    // A, the result is a3,a1,a2.
    const TCase cases[] = {
        {"onto an address of another category", "a3", "b1", TSpot::Center, true,
         "A+{a1,a2} B+{a3,b1,b2+{deep}} C"},
        {"onto its own category", "a3", "A", TSpot::Center, true, "A+{a3,a1,a2} B+{b1,b2+{deep}} C"},
        {"onto another category", "a1", "B", TSpot::Center, true, "A+{a2,a3} B+{a1,b1,b2+{deep}} C"},
        {"onto itself", "a2", "a2", TSpot::Center, true, unchanged},
        {"onto a later sibling", "a1", "a3", TSpot::Center, true, "A+{a2,a1,a3} B+{b1,b2+{deep}} C"},
        {"onto an empty collapsed category", "a2", "C", TSpot::Center, true,
         "A+{a1,a3} B+{b1,b2+{deep}} C+{a2}"},
        {"lower edge of a category: still onto it", "a3", "B", TSpot::BottomEdge, true,
         "A+{a1,a2} B+{a3,b1,b2+{deep}} C"},
        {"upper edge of an address: still before it", "a1", "b2", TSpot::TopEdge, true,
         "A+{a2,a3} B+{b1,a1,b2+{deep}} C"},
        {"onto a third-level node: allowed, nothing moves", "a1", "deep", TSpot::Center, true, unchanged},
        {"onto empty space", "a1", nullptr, TSpot::Center, false, unchanged},
        {"a category onto a category", "A", "B", TSpot::Center, false, unchanged},
        {"a category onto an address", "A", "b1", TSpot::Center, false, unchanged},
        {"a category onto itself", "C", "C", TSpot::Center, false, unchanged},
        {"a third-level node", "deep", "A", TSpot::Center, false, unchanged},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        tree_->clear();
        // Emptied along with the tree, since the recorded pointers refer to nodes that clear() has
        // just deleted.
        tree_->dragStarts.clear();
        Build({{"A", {"a1", "a2", "a3"}}, {"B", {"b1", "b2"}}, {"C", {}}});
        // Going up twice from "deep" leads over b2 to B. Expanding from there opens both, so that
        // "deep" has a row to drag from and drop onto.
        ExpandAll(Add(Node(QStringLiteral("b2")), QStringLiteral("deep"))->parent()->parent());
        ASSERT_EQ(Describe(*tree_), QString::fromLatin1(unchanged));
        const QPoint at = c.target ? Spot(QString::fromLatin1(c.target), c.spot) : EmptySpace();
        // For empty space both sides are null strings, since fromLatin1 turns a null pointer into
        // one, so this single check covers hits and misses.
        ASSERT_EQ(tree_->itemAt(at) ? tree_->itemAt(at)->text(0) : QString(), QString::fromLatin1(c.target));

        // Both start out as the wrong answer, so a drag whose script never ran fails the case.
        bool allowed = !c.allowed;
        bool dropped = !c.allowed;
        QString selectedDuringDrag;
        DragFrom(QString::fromLatin1(c.dragged), [&] {
            selectedDuringDrag = SelectedText();
            allowed = DragOverAt(*tree_, at);
            dropped = DropAt(*tree_, at);
        });

        // Nodes that may not be moved still start a drag; they are refused at the target, not at
        // the source.
        ASSERT_EQ(tree_->dragStarts.size(), 1);
        EXPECT_EQ(tree_->dragStarts[0]->text(0), QString::fromLatin1(c.dragged));
        EXPECT_EQ(selectedDuringDrag, QString::fromLatin1(c.dragged))
            << "the dragged node is the selected node";
        EXPECT_EQ(allowed, c.allowed);
        EXPECT_EQ(dropped, c.allowed);
        EXPECT_EQ(Describe(*tree_), QString::fromLatin1(c.after));
        EXPECT_EQ(SelectedText(), QString::fromLatin1(c.dragged));
        EXPECT_EQ(States(), QStringLiteral("000000")) << "a drag is no click";
        EXPECT_EQ(tree_->DraggedNode(), nullptr);
    }
}

// The press decides: begun on empty space, the gesture never becomes a drag, even though it ends
// over A. The release still counts as a click, and the states come from a1, which stayed selected.
TEST_F(TreeEditing, PressOnEmptySpaceStartsNoDragAndRemainsAClick)
{
    Build({{"A", {"a1"}}});
    tree_->setCurrentItem(Node(QStringLiteral("a1")));
    const QPoint from = EmptySpace();
    QTest::mousePress(tree_->viewport(), Qt::LeftButton, Qt::NoModifier, from);
    MoveWithButtonHeld(tree_->viewport(), Spot(QStringLiteral("A")));
    EXPECT_EQ(SelectedText(), QStringLiteral("a1")) << "the selection does not follow a held button";
    QTest::mouseRelease(tree_->viewport(), Qt::LeftButton, Qt::NoModifier, Spot(QStringLiteral("A")));
    EXPECT_TRUE(tree_->dragStarts.isEmpty());
    EXPECT_EQ(States(), QStringLiteral("111111"));
}

// Calls the handlers directly, without mouse or drag events, to show that each one applies the
// rule itself. The drop handler must not rely on the drag-over handler having been asked first.
TEST_F(TreeEditing, DragHandlersRefuseWhatTheRuleRefuses)
{
    Build({{"A", {"a1", "a2"}}, {"B", {}}});
    QTreeWidgetItem* a2 = Node(QStringLiteral("a2"));
    QTreeWidgetItem* categoryA = Node(QStringLiteral("A"));
    EXPECT_TRUE(tree_->TreeView1DragOver(a2, Spot(QStringLiteral("B"))));
    EXPECT_FALSE(tree_->TreeView1DragOver(a2, EmptySpace()));
    EXPECT_FALSE(tree_->TreeView1DragOver(nullptr, Spot(QStringLiteral("B"))));
    EXPECT_FALSE(tree_->TreeView1DragOver(categoryA, Spot(QStringLiteral("B"))));

    // Called on its own, the drop still never moves a category into another.
    tree_->TreeView1DragDrop(categoryA, Spot(QStringLiteral("B")));
    tree_->TreeView1DragDrop(a2, EmptySpace());
    EXPECT_EQ(Describe(*tree_), QStringLiteral("A+{a1,a2} B"));

    // Drag events while no drag of ours runs (a file from elsewhere) are refused.
    EXPECT_FALSE(DragOverAt(*tree_, Spot(QStringLiteral("B"))));
    EXPECT_FALSE(DropAt(*tree_, Spot(QStringLiteral("B"))));
    EXPECT_EQ(Describe(*tree_), QStringLiteral("A+{a1,a2} B"));
}

// Checks the glyphs in the drawn pixels as well as through the image index, which equals the
// node's level: 0 for A, 1 for a1, 2 for "deep". A move keeps a node on its level, so its glyph
// must stay the same.
TEST_F(TreeEditing, EachNodeShowsTheGlyphOfItsLevelWhereverItMoves)
{
    const QColor category(255, 0, 0);
    const QColor address(0, 0, 255);
    const QColor level2(0, 160, 0);
    tree_->SetImages({SolidIcon(category), SolidIcon(address), SolidIcon(level2)});
    Build({{"A", {"a1", "a2"}}, {"B", {"b1"}}});
    ExpandAll(Add(Node(QStringLiteral("b1")), QStringLiteral("deep"))->parent()->parent());

    // The colours found in a node's row, drawn by the real tree.
    auto glyphsOf = [&](const QString& text) {
        // A selected row may be drawn with tinted icons and a highlight, and the exact colour
        // comparison would then miss the glyph.
        tree_->clearSelection();
        const QImage image = tree_->viewport()->grab().toImage();
        const QRect row = tree_->visualItemRect(Node(text));
        QStringList found;
        for (const auto& [name, color] :
             {std::pair{"category", category}, {"address", address}, {"level2", level2}}) {
            bool seen = false;
            for (int y = row.top(); y <= row.bottom() && !seen; ++y) {
                // Scans the full width because the icon's position shifts with the depth of the
                // node. Any second colour found in the row would be listed too, so a wrong extra
                // glyph also fails the comparison.
                for (int x = 0; x < image.width() && !seen; ++x)
                    seen = image.pixelColor(x, y) == color;
            }
            if (seen)
                found << QString::fromLatin1(name);
        }
        return found.join(QLatin1Char(','));
    };

    const struct {
        const char* node;
        const char* glyph;
    } before[] = {
        {"A", "category"}, {"a1", "address"}, {"B", "category"}, {"b1", "address"}, {"deep", "level2"}};
    for (const auto& c : before) {
        SCOPED_TRACE(c.node);
        EXPECT_EQ(glyphsOf(QString::fromLatin1(c.node)), QString::fromLatin1(c.glyph));
        EXPECT_EQ(tree_->TreeView1GetImageIndex(Node(QString::fromLatin1(c.node))),
                  NodeLevel(Node(QString::fromLatin1(c.node))));
    }

    // Dropping onto category B makes a2 its first child, ahead of b1.
    tree_->TreeView1DragDrop(Node(QStringLiteral("a2")), Spot(QStringLiteral("B")));
    ASSERT_EQ(Describe(*tree_), QStringLiteral("A+{a1} B+{a2,b1+{deep}}"));
    EXPECT_EQ(glyphsOf(QStringLiteral("a2")), QStringLiteral("address"));
    EXPECT_EQ(glyphsOf(QStringLiteral("b1")), QStringLiteral("address"));
    EXPECT_EQ(glyphsOf(QStringLiteral("B")), QStringLiteral("category"));
}

// Builds a tree through the commands, a deletion, a rename and a drag, saves it, and loads it into
// a second tree. The expected text covers order, texts and both expansion states.
TEST_F(TreeEditing, EditsSurviveTheSettingsFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("kelvaro.XML"));
    // Redirects the settings path into the temporary directory, so the test does not touch real
    // settings. The override outlives this test's objects and is therefore cleared in the last
    // line.
    SetSettingsPathOverride(path);
    TBoxRecorder boxes;
    boxes.answers = {TModalResult::mrYes};

    tree_->acNewCategoryExecute();
    Type(QStringLiteral("Home"));
    tree_->acNewAddressExecute();
    Type(QStringLiteral("192.0.2.1"));
    tree_->acNewAddressExecute(); // an address selected: into the same category
    Type(QStringLiteral("router"));
    tree_->acNewAddressExecute();
    Type(QStringLiteral("gone"));
    tree_->acNewCategoryExecute();
    Type(QStringLiteral("Lab"));
    tree_->acNewAddressExecute();
    Type(QStringLiteral("198.51.100.7"));
    tree_->acNewCategoryExecute();
    // Escape rejects the typed text but not the node, so the category remains under its default
    // text and must be saved like the others.
    Type(QStringLiteral("ignored"), Qt::Key_Escape);

    tree_->setCurrentItem(Node(QStringLiteral("gone")));
    tree_->acDeleteExecute();
    tree_->setCurrentItem(Node(QStringLiteral("Home")));
    tree_->acRenameExecute();
    Type(QStringLiteral("House"));
    // Dropping onto the address in "Lab" places "router" before it and takes it out of "Home", by
    // then renamed "House".
    DragFrom(QStringLiteral("router"), [&] {
        DragOverAt(*tree_, Spot(QStringLiteral("198.51.100.7")));
        DropAt(*tree_, Spot(QStringLiteral("198.51.100.7")));
    });
    // Collapsed so that the saved tree holds one collapsed and one expanded category; otherwise a
    // loader that expanded everything would pass.
    Node(QStringLiteral("House"))->setExpanded(false);
    const QString built = QStringLiteral("House{192.0.2.1} Lab+{router,198.51.100.7} *New Category*");
    ASSERT_EQ(Describe(*tree_), built);

    // The file has to exist before the document opens it, so this comes first.
    CreateSettingsIfMissing(true);
    TSettingsDocument doc;
    doc.SetFileName(path);
    doc.Open();
    SaveAddressTree(tree_, doc);
    EXPECT_TRUE(ReadTextFile(path).contains(QStringLiteral("<Node Text=\"router\" Expanded=\"0\"/>")));

    // A new tree and a new document share no nodes with the first pair, so equal descriptions mean
    // that the content came back from the file.
    TTreeView fresh;
    TSettingsDocument reread;
    LoadAddressTree(&fresh, reread);
    EXPECT_EQ(Describe(fresh), built);
    SetSettingsPathOverride({});
}
