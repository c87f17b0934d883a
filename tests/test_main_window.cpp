#include "SettingsFixture.h"
#include "TestSupport.h"
#include "addressbook/TTreeView.h"
#include "app/TfrmMain.h"
#include "platform/Error.h"
#include "platform/widgets/Help.h"
#include "settings/TfrmOptions.h"
#include "windows/TfrmGrid.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>

using namespace kelvaro;
using kelvaro::test::ReadTextFile;
using kelvaro::test::TBoxRecorder;
using kelvaro::test::WriteTextFile;

namespace {

const char* const kNotice = "Kelvaro: Version information has changed please verify mail setup options.";

// The program's three lasting forms, built as the entry builds them.
class MainWindow : public kelvaro::test::TSettingsFixture {
protected:
    void Start()
    {
        main_ = std::make_unique<TfrmMain>();
        frmMain = main_.get();
        options_ = std::make_unique<TfrmOptions>();
        frmOptions = options_.get();
        frmGrid = TfrmGrid::CreateIn(main_->Workspace());
        main_->show();
    }
    void Stop()
    {
        main_->close();
        frmGrid = nullptr;
        main_.reset();
        frmOptions = nullptr;
        options_.reset();
    }
    void TearDown() override
    {
        if (main_)
            Stop();
        TSettingsFixture::TearDown();
    }
    QString File() { return ReadTextFile(path_); }

    std::unique_ptr<TfrmMain> main_;
    std::unique_ptr<TfrmOptions> options_;
};

int Count(const QString& text, const QString& what)
{
    return int(text.count(what));
}

}  // namespace

TEST_F(MainWindow, FirstStartCreatesTheFileAndExitWritesDisplayThenAddress)
{
    TBoxRecorder boxes;
    Start();
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_TRUE(File().contains(QStringLiteral("Version=\"1.0.0.55\"")));
    EXPECT_EQ(main_->TreeView1->topLevelItemCount(), 0);
    EXPECT_EQ(options_->sePackets->Value(), 4);
    Stop();
    const QString file = File();
    EXPECT_TRUE(file.contains(QRegularExpression(
        QStringLiteral("^<Kelvaro Path=\"[^\"]+\" Version=\"1\\.0\\.0\\.55\"><Display><Width>-?\\d+</Width>"
                       "<Left>-?\\d+</Left><Top>-?\\d+</Top><FWidth>\\d+</FWidth><FHeight>\\d+</FHeight>"
                       "<State>0</State></Display><Address/></Kelvaro>$"))))
        << file.toStdString();
    EXPECT_TRUE(boxes.seen.isEmpty());
}

TEST_F(MainWindow, VersionNoticeFollowsTheTextComparison)
{
    struct Case {
        const char* root;
        bool notice;
        const char* after;
    };
    const Case cases[] = {
        {"<Kelvaro Version=\"1.0.0.54\"/>", true, "Version=\"1.0.0.55\""},
        {"<Kelvaro Version=\"1.0.0.100\"/>", true, "Version=\"1.0.0.55\""},
        {"<Kelvaro Path=\"x\"/>", true, "Version=\"1.0.0.55\""},
        {"<Kelvaro Version=\"1.0.0.6\"/>", false, "Version=\"1.0.0.6\""},
        {"<Kelvaro Version=\"1.0.0.56\"/>", false, "Version=\"1.0.0.56\""},
    };
    for (const Case& c : cases) {
        WriteTextFile(path_, c.root);
        TBoxRecorder boxes;
        Start();
        ASSERT_EQ(boxes.seen.size(), c.notice ? 1 : 0) << c.root;
        if (c.notice) {
            EXPECT_EQ(boxes.seen[0].text, QString::fromLatin1(kNotice));
            EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtInformation);
            // Written at once, before any exit.
            EXPECT_TRUE(File().contains(QStringLiteral("Version=\"1.0.0.55\""))) << c.root;
        }
        Stop();
        EXPECT_TRUE(File().contains(QString::fromLatin1(c.after))) << c.root;
        // The next start is quiet.
        TBoxRecorder second;
        Start();
        EXPECT_TRUE(second.seen.isEmpty()) << c.root;
        Stop();
    }
}

TEST_F(MainWindow, DisplayRestoresPlacementOnlyInTheNormalState)
{
    WriteTextFile(path_, "<Kelvaro Version=\"1.0.0.55\"><Display><Width>150</Width><Left>-4</Left><Top>20</Top>"
                         "<FWidth>600</FWidth><FHeight>450</FHeight><State>0</State></Display></Kelvaro>");
    Start();
    EXPECT_EQ(main_->frameGeometry().x(), -4);
    EXPECT_EQ(main_->frameGeometry().y(), 20);
    EXPECT_EQ(main_->frameGeometry().width(), 600);
    EXPECT_EQ(main_->frameGeometry().height(), 450);
    EXPECT_EQ(main_->Splitter1->sizes().value(0), 150);
    Stop();
    EXPECT_TRUE(File().contains(QStringLiteral("<Width>150</Width><Left>-4</Left><Top>20</Top>")));

    const struct {
        int state;
        Qt::WindowState expected;
    } states[] = {{2, Qt::WindowMaximized}, {1, Qt::WindowMinimized}};
    for (const auto& s : states) {
        WriteTextFile(path_, QStringLiteral("<Kelvaro Version=\"1.0.0.55\"><Display><Width>130</Width><Left>333"
                                            "</Left><Top>222</Top><FWidth>300</FWidth><FHeight>200</FHeight>"
                                            "<State>%1</State></Display></Kelvaro>")
                                 .arg(s.state)
                                 .toUtf8());
        Start();
        EXPECT_TRUE(main_->windowState() & s.expected) << s.state;
        EXPECT_NE(main_->frameGeometry().x(), 333) << s.state;
        Stop();
        EXPECT_TRUE(File().contains(QStringLiteral("<State>%1</State>").arg(s.state)));
    }
}

TEST_F(MainWindow, ABadDisplaySectionStillLoadsTheTree)
{
    WriteTextFile(path_, "<Kelvaro Version=\"1.0.0.55\"><Display><Width>wide</Width><State>9</State></Display>"
                         "<Address><Node Text=\"C\" Expanded=\"0\"/></Address></Kelvaro>");
    TBoxRecorder boxes;
    Start();
    EXPECT_EQ(main_->TreeView1->topLevelItemCount(), 1);
    EXPECT_TRUE(boxes.seen.isEmpty());
}

TEST_F(MainWindow, SectionsMovedToTheFrontEndUpLastAfterExit)
{
    WriteTextFile(path_, "<Kelvaro Version=\"1.0.0.55\"><Address><Node Text=\"C\" Expanded=\"0\"/></Address>"
                         "<Display><Width>140</Width><State>0</State></Display><Options/></Kelvaro>");
    Start();
    EXPECT_EQ(main_->TreeView1->topLevelItemCount(), 1);
    Stop();
    const QString file = File();
    EXPECT_LT(file.indexOf(QStringLiteral("<Options/>")), file.indexOf(QStringLiteral("<Display>")));
    EXPECT_LT(file.indexOf(QStringLiteral("<Display>")), file.indexOf(QStringLiteral("<Address>")));
    EXPECT_EQ(Count(file, QStringLiteral("<Display>")), 1);
    EXPECT_EQ(Count(file, QStringLiteral("<Address>")), 1);
}

TEST_F(MainWindow, ExitAndTheCloseBoxWriteTheSameDocument)
{
    const QByteArray start = "<Kelvaro Version=\"1.0.0.55\"><Address><Node Text=\"C\" Expanded=\"-1\">"
                             "<Node Text=\"127.0.0.1\" Expanded=\"0\"/></Node></Address></Kelvaro>";
    WriteTextFile(path_, start);
    Start();
    main_->acExit->trigger();
    EXPECT_FALSE(main_->isVisible());
    const QString byExit = File();
    Stop();

    WriteTextFile(path_, start);
    Start();
    main_->close();
    const QString byCloseBox = File();
    EXPECT_EQ(byExit, byCloseBox);
    EXPECT_TRUE(byExit.contains(QStringLiteral("<Node Text=\"127.0.0.1\" Expanded=\"0\"/>")));
}

TEST_F(MainWindow, AFileDeletedWhileRunningIsWrittenWithAllSections)
{
    WriteTextFile(path_, "<Kelvaro Version=\"1.0.0.55\"><Options><Packets>9</Packets></Options>"
                         "<Address><Node Text=\"C\" Expanded=\"0\"/></Address></Kelvaro>");
    Start();
    ASSERT_TRUE(QFile::remove(path_));
    Stop();
    const QString file = File();
    EXPECT_TRUE(file.contains(QStringLiteral("<Options><Packets>9</Packets></Options>")));
    EXPECT_TRUE(file.contains(QStringLiteral("<Display>")));
    EXPECT_TRUE(file.contains(QStringLiteral("<Node Text=\"C\" Expanded=\"0\"/>")));
}

TEST_F(MainWindow, ADamagedFileIsKeptAndTheWindowStillCloses)
{
    const QByteArray damaged = "<Kelvaro Version=\"1.0.0.55\"><Address><Node Text=\"C\" Expanded=\"0\">";
    WriteTextFile(path_, damaged);
    TBoxRecorder boxes;
    Start();
    ASSERT_EQ(boxes.seen.size(), 1);  // the read error, from the show sequence
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtError);
    EXPECT_TRUE(main_->isVisible());
    EXPECT_EQ(main_->TreeView1->topLevelItemCount(), 0);
    main_->close();
    EXPECT_FALSE(main_->isVisible());
    EXPECT_EQ(boxes.seen.size(), 2);  // one box at exit: not saved
    EXPECT_TRUE(boxes.seen[1].text.contains(path_));
    EXPECT_EQ(ReadTextFile(path_).toUtf8(), damaged);
}

TEST_F(MainWindow, AnUnwritableFileGivesOneErrorBoxNamingThePath)
{
    WriteTextFile(path_, "<Kelvaro Version=\"1.0.0.55\"/>");
    Start();
    kelvaro::test::TReadOnly readOnly(path_);
    if (!readOnly.Ok())
        GTEST_SKIP() << "cannot make a file read-only here";
    TBoxRecorder boxes;
    main_->close();
    EXPECT_FALSE(main_->isVisible());
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtError);
    EXPECT_TRUE(boxes.seen[0].text.contains(path_));
}

TEST_F(MainWindow, ABadNodeKeepsTheFileAsReadInABackup)
{
    const QByteArray file = "<Kelvaro Version=\"1.0.0.55\"><Address><Node Text=\"A\" Expanded=\"0\"/>"
                            "<Node Text=\"B\" Expanded=\"maybe\"/><Node Text=\"C\" Expanded=\"0\"/></Address></Kelvaro>";
    WriteTextFile(path_, file);
    TBoxRecorder boxes;
    Start();
    EXPECT_EQ(main_->TreeView1->topLevelItemCount(), 2);  // A, and B which failed on its flag
    Stop();
    EXPECT_EQ(ReadTextFile(path_ + QStringLiteral(".bak")).toUtf8(), file);
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtInformation);
}

TEST_F(MainWindow, ActionsCarryTheirCaptionsShortcutsAndStartStates)
{
    Start();
    struct Case {
        QAction* action;
        const char* caption;
        const char* shortcut;
        bool enabled;
    };
    const Case cases[] = {
        {main_->acNewCategory, "New Category", "Ctrl+F3", true}, {main_->acNewAddress, "New Address", "F3", false},
        {main_->acDelete, "Remove...", "Del", false},             {main_->acExit, "E&xit", "Ctrl+X", true},
        {main_->acPing, "Ping", "Alt+P", false},                  {main_->acTraceRt, "Trace Route", "Alt+T", false},
        {main_->acMonitor, "Monitor", "Alt+M", false},            {main_->acAbout, "&About...", "", true},
        {main_->acCascade, "&Cascade", "", true},                 {main_->acMinimizeAll, "Minimize All", "", true},
        {main_->acTile, "Tile", "", true},                        {main_->acOptions, "Options...", "Alt+O", true},
        {main_->acRename, "Rename", "F2", false},                 {main_->acHelp, "Kelvaro Help", "", true},
        {main_->acGrid, "Monitor Grid", "", false},               {main_->acCheckVersion, "Check Version", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.action->text(), QString::fromLatin1(c.caption));
        EXPECT_EQ(c.action->shortcut().toString(), QString::fromLatin1(c.shortcut)) << c.caption;
        EXPECT_EQ(c.action->isEnabled(), c.enabled) << c.caption;
    }
    EXPECT_EQ(main_->ActionList1.size(), 21);
    EXPECT_EQ(main_->acMorvent->toolTip(), QStringLiteral("Vist ") + main_->acMorvent->text());
    EXPECT_EQ(main_->ImageList1.size(), 17);
}

TEST_F(MainWindow, MenusAndToolbarStandInTheirOrder)
{
    Start();
    auto captions = [](const QList<QAction*>& actions) {
        QStringList out;
        for (QAction* a : actions)
            out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out.join(QLatin1Char('|'));
    };
    EXPECT_EQ(captions(main_->miAddress->actions()),
              QStringLiteral("Ping|Trace Route|Monitor|-|New Category|New Address|Rename|Remove...|-|Options...|-|E&xit"));
    EXPECT_EQ(captions(main_->PopupMenu1->actions()),
              QStringLiteral("Ping|Trace Route|Monitor|-|New Category|New Address|Rename|Remove..."));
    EXPECT_EQ(captions(main_->ToolBar1->actions()),
              QStringLiteral("New Category|New Address|Remove...|-|Ping|Trace Route|Monitor|-|Monitor Grid"));
    EXPECT_TRUE(captions(main_->miHelp->actions()).endsWith(QStringLiteral("|Check Version|-|&About...")));
    QStringList menus;
    for (QAction* a : main_->menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus, (QStringList{QStringLiteral("&Address"), QStringLiteral("Window"), QStringLiteral("&Help")}));
}

TEST_F(MainWindow, TheGridButtonIsGreyedAndInert)
{
    Start();
    auto* button = qobject_cast<QToolButton*>(main_->ToolBar1->widgetForAction(main_->acGrid));
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isEnabled());
    const int before = int(main_->MDIChildren().size());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(int(main_->MDIChildren().size()), before);
}

TEST_F(MainWindow, WindowMenuListsTheChildWindowsBelowItsOwnItems)
{
    Start();
    emit main_->Window1->aboutToShow();
    QStringList items;
    for (QAction* a : main_->Window1->actions())
        items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(items, (QStringList{QStringLiteral("&Cascade"), QStringLiteral("Tile"), QStringLiteral("Minimize All"),
                                  QStringLiteral("-"), QStringLiteral("&1 Monitor Grid")}));
}

TEST_F(MainWindow, MinimizeAllMinimisesTheGridAndTheGridRefusesToClose)
{
    Start();
    QMdiSubWindow* grid = main_->MDIChildren().value(0);
    ASSERT_NE(grid, nullptr);
    grid->close();
    EXPECT_TRUE(grid->isVisible());
    main_->acMinimizeAll->trigger();
    EXPECT_TRUE(grid->isMinimized());
}

TEST_F(MainWindow, TileStacksTheChildWindowsAtFullWidth)
{
    Start();
    auto* second = main_->Workspace()->addSubWindow(new QWidget);
    second->show();
    main_->acTile->trigger();
    const QList<QMdiSubWindow*> children = main_->MDIChildren();
    const int width = main_->Workspace()->viewport()->width();
    ASSERT_EQ(children.size(), 2);
    EXPECT_EQ(children[0]->geometry().width(), width);
    EXPECT_EQ(children[1]->geometry().width(), width);
    EXPECT_EQ(children[0]->geometry().top(), 0);
    EXPECT_EQ(children[1]->geometry().top(), children[0]->geometry().bottom() + 1);
}

TEST_F(MainWindow, HelpOpensTopic100AndF1TheTopicOfTheFocusedControl)
{
    Start();
    QList<int> topics;
    const THelpHandler previous = SetHelpHandler([&topics](int topic) { topics << topic; });
    main_->acHelp->trigger();
    QApplication::setActiveWindow(main_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(main_.get()));
    main_->TreeView1->setFocus();
    QTest::keyClick(main_->TreeView1, Qt::Key_F1);
    main_->Workspace()->setFocus();
    QTest::keyClick(main_->Workspace(), Qt::Key_F1);
    SetHelpHandler(previous);
    EXPECT_EQ(topics, (QList<int>{100, 301, 100}));
}

TEST_F(MainWindow, AnErrorEscapingAHandlerShowsInTheErrorBoxAndTheProgramGoesOn)
{
    Start();
    TBoxRecorder boxes;
    QAction probe(main_.get());
    QObject::connect(&probe, &QAction::triggered, main_.get(), [] { throw EError("boom"); });
    // Through the application object, as a real event would arrive.
    QTimer::singleShot(0, &probe, &QAction::trigger);
    QTest::qWait(20);
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("boom"));
    EXPECT_EQ(boxes.seen[0].caption, QStringLiteral("Error"));
}
