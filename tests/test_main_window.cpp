#include "BoardFixture.h"
#include "HourlyMonitor.h"
#include "SettingsFixture.h"
#include "TestSupport.h"
#include "addressbook/TTreeView.h"
#include "app/TfrmMain.h"
#include "graph/LatencyGraph.h"
#include "platform/Error.h"
#include "platform/widgets/Help.h"
#include "probe/TMyThread.h"
#include "windows/ProbeCommands.h"
#include "windows/TForm3.h"
#include "windows/TfrmPath.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSplitter>
#include <QSplitterHandle>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidgetItem>
#include <QWindow>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace kelvaro;
using kelvaro::test::ReadTextFile;
using kelvaro::test::TBoxRecorder;
using kelvaro::test::WriteTextFile;

namespace {

const char* const kNotice = "Kelvaro: Version information has changed please verify mail setup options.";

// The program's three lasting forms, built as the entry builds them.
class MainWindow : public kelvaro::test::TSettingsFixture {
protected:
    // A program of its own each time: the options store, the board and the
    // main window, made and torn down in the program's order.
    void Start()
    {
        options_ = std::make_unique<TOptionsStore>();
        board_ = std::make_unique<kelvaro::test::TTestBoard>(*options_);
        main_ = std::make_unique<TfrmMain>(*options_, board_->board);
        main_->show();
    }
    void Stop()
    {
        main_->close();
        main_.reset();
        board_.reset();
        options_.reset();
    }
    void TearDown() override
    {
        if (main_)
            Stop();
        TSettingsFixture::TearDown();
    }
    QString File() { return ReadTextFile(path_); }

    std::unique_ptr<TOptionsStore> options_;
    std::unique_ptr<kelvaro::test::TTestBoard> board_;
    std::unique_ptr<TfrmMain> main_;
};

int Count(const QString& text, const QString& what)
{
    return int(text.count(what));
}

// The display section of a settings text, "" when there is none.
QString DisplayOf(const QString& file)
{
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("<Display>.*</Display>")).match(file);
    return m.hasMatch() ? m.captured(0) : QString();
}

QString DisplayText(int width, int left, int top, int fwidth, int fheight, int state)
{
    return QStringLiteral("<Display><Width>%1</Width><Left>%2</Left><Top>%3</Top><FWidth>%4</FWidth>"
                          "<FHeight>%5</FHeight><State>%6</State></Display>")
        .arg(width)
        .arg(left)
        .arg(top)
        .arg(fwidth)
        .arg(fheight)
        .arg(state);
}

QByteArray FileWith(const QString& display)
{
    return (QStringLiteral("<Kelvaro Version=\"1.0.0.55\">") + display + QStringLiteral("</Kelvaro>"))
        .toUtf8();
}

// The element's number in a display section, or -1.
int ValueOf(const QString& display, const char* name)
{
    const QRegularExpression re(QStringLiteral("<%1>(-?\\d+)</%1>").arg(QLatin1String(name)));
    const QRegularExpressionMatch m = re.match(display);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

} // namespace

TEST_F(MainWindow, FirstStartCreatesTheFileAndExitWritesDisplayThenAddress)
{
    TBoxRecorder boxes;
    Start();
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_TRUE(File().contains(QStringLiteral("Version=\"1.0.0.55\"")));
    EXPECT_EQ(main_->TreeView1->topLevelItemCount(), 0);
    EXPECT_EQ(main_->Options().Value().Packets, 4);
    Stop();
    const QString file = File();
    EXPECT_TRUE(file.contains(QRegularExpression(QStringLiteral(
        "^<Kelvaro Path=\"[^\"]+\" Version=\"1\\.0\\.0\\.55\"><Display><Width>-?\\d+</Width>"
        "<Left>-?\\d+</Left><Top>-?\\d+</Top><FWidth>\\d+</FWidth><FHeight>\\d+</FHeight>"
        "<State>0</State></Display><Address/><Graph><Height>\\d+</Height></Graph></Kelvaro>$"))))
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
    WriteTextFile(path_,
                  "<Kelvaro Version=\"1.0.0.55\"><Display><Width>150</Width><Left>-4</Left><Top>20</Top>"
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
        WriteTextFile(path_,
                      QStringLiteral("<Kelvaro Version=\"1.0.0.55\"><Display><Width>130</Width><Left>333"
                                     "</Left><Top>222</Top><FWidth>300</FWidth><FHeight>200</FHeight>"
                                     "<State>%1</State></Display></Kelvaro>")
                          .arg(s.state)
                          .toUtf8());
        Start();
        EXPECT_TRUE(main_->windowState() & s.expected) << s.state;
        // Maximised as it shows; a minimised window is not shown.
        if (s.state == 2) {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
        }
        EXPECT_NE(main_->frameGeometry().x(), 333) << s.state;
        Stop();
        EXPECT_TRUE(File().contains(QStringLiteral("<State>%1</State>").arg(s.state)));
    }
}

TEST_F(MainWindow, AWindowLeftAloneWritesBackTheSixValuesItRead)
{
    const struct {
        const char* what;
        QString display;
    } cases[] = {
        {"normal", DisplayText(150, 196, 131, 600, 450, 0)},
        {"left edge off the screen", DisplayText(121, -4, 20, 538, 429, 0)},
        {"maximised", DisplayText(130, 333, 222, 500, 380, 2)},
        {"minimised", DisplayText(140, 50, 60, 500, 400, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteTextFile(path_, FileWith(c.display));
        // Two rounds: the second start reads what the first exit wrote.
        for (int round = 1; round <= 2; ++round) {
            Start();
            if (!main_->isMinimized()) {
                ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
            }
            Stop();
            EXPECT_EQ(DisplayOf(File()), c.display) << "round " << round;
        }
    }
}

TEST_F(MainWindow, AFrameAddedWhenTheWindowIsMappedIsNotAddedToTheSize)
{
    // A reparenting window manager frames the window only when it maps it: the restore
    // then knows no frame, so the inside stands at Left/Top with the size FWidth by
    // FHeight, and the frame comes on top of that.
    const QString display = DisplayText(121, 196, 131, 538, 429, 0);
    WriteTextFile(path_, FileWith(display));
    for (int round = 1; round <= 2; ++round) {
        Start();
        ASSERT_FALSE(main_->windowHandle()->isExposed()) << "the platform maps the window at once";
        main_->windowHandle()->setGeometry(196, 131, 538, 429);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
        EXPECT_EQ(main_->frameGeometry().size(), QSize(538, 429));
        Stop();
        EXPECT_EQ(DisplayOf(File()), display) << "round " << round;
    }
}

TEST_F(MainWindow, ASizeBelowTheWindowsMinimumIsNeitherAppliedNorWritten)
{
    const struct {
        int fwidth, fheight;
    } cases[] = {{1, 1}, {0, 0}, {-20, 300}, {700, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fwidth << "x" << c.fheight);
        WriteTextFile(path_, FileWith(DisplayText(121, 100, 100, c.fwidth, c.fheight, 0)));
        Start();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
        const QSize minimum = main_->minimumSizeHint();
        EXPECT_GE(main_->width(), minimum.width());
        EXPECT_GE(main_->height(), minimum.height());
        Stop();
        const QString first = DisplayOf(File());
        EXPECT_GE(ValueOf(first, "FWidth"), std::max(minimum.width(), c.fwidth)) << first.toStdString();
        EXPECT_GE(ValueOf(first, "FHeight"), std::max(minimum.height(), c.fheight)) << first.toStdString();
        // And what was written comes back unchanged.
        Start();
        Stop();
        EXPECT_EQ(DisplayOf(File()), first);
    }
}

TEST_F(MainWindow, AWindowTheUserChangedIsWrittenAsItStands)
{
    const struct {
        const char* what;
        std::function<void(TfrmMain&)> change;
    } cases[] = {
        {"moved", [](TfrmMain& w) { w.move(w.pos() + QPoint(30, 40)); }},
        {"resized", [](TfrmMain& w) { w.resize(w.size() + QSize(50, 60)); }},
        {"maximised", [](TfrmMain& w) { w.showMaximized(); }},
        {"tree widened",
         [](TfrmMain& w) {
             QSplitterHandle* handle = w.Splitter1->handle(1);
             const QPoint middle = handle->rect().center();
             QTest::mousePress(handle, Qt::LeftButton, {}, middle);
             QTest::mouseMove(handle, middle + QPoint(35, 0));
             QTest::mouseRelease(handle, Qt::LeftButton, {}, middle + QPoint(35, 0));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteTextFile(path_, FileWith(DisplayText(150, 196, 131, 600, 450, 0)));
        Start();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
        const QRect before = main_->frameGeometry();
        c.change(*main_);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return main_->frameGeometry() != QRect(196, 131, 600, 450) ||
                       main_->TreeView1->width() != 150;
            },
            10000));
        // A maximised window keeps the place it is restored to.
        const QRect frame = main_->isMaximized() ? before : main_->frameGeometry();
        const int tree = main_->TreeView1->width();
        const int state = main_->isMaximized() ? 2 : 0;
        Stop();
        EXPECT_EQ(DisplayOf(File()),
                  DisplayText(tree, frame.x(), frame.y(), frame.width(), frame.height(), state));
    }
}

// Maximised at exit, the window comes back maximised, and un-maximising it
// puts it where the user had it, not at its designed place.
TEST_F(MainWindow, UnMaximisingAfterARestartReturnsToTheUsersPlace)
{
    WriteTextFile(path_, FileWith(DisplayText(150, 196, 131, 600, 450, 0)));
    Start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
    main_->move(main_->pos() + QPoint(40, 30));
    main_->resize(main_->size() + QSize(70, 50));
    ASSERT_TRUE(QTest::qWaitFor([&] { return main_->frameGeometry().size() == QSize(670, 500); }, 10000));
    const QRect normal = main_->frameGeometry();
    main_->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return main_->frameGeometry() != normal; }, 10000));
    const int tree = main_->TreeView1->width();
    Stop();
    EXPECT_EQ(DisplayOf(File()),
              DisplayText(tree, normal.x(), normal.y(), normal.width(), normal.height(), 2));

    Start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
    EXPECT_TRUE(main_->isMaximized());
    main_->showNormal();
    EXPECT_TRUE(QTest::qWaitFor([&] { return main_->frameGeometry() == normal; }, 10000))
        << main_->frameGeometry().x() << "," << main_->frameGeometry().y() << " "
        << main_->frameGeometry().width() << "x" << main_->frameGeometry().height();
    Stop();
    EXPECT_EQ(DisplayOf(File()),
              DisplayText(tree, normal.x(), normal.y(), normal.width(), normal.height(), 0));
}

TEST_F(MainWindow, ABadDisplaySectionStillLoadsTheTree)
{
    WriteTextFile(path_,
                  "<Kelvaro Version=\"1.0.0.55\"><Display><Width>wide</Width><State>9</State></Display>"
                  "<Address><Node Text=\"C\" Expanded=\"0\"/></Address></Kelvaro>");
    TBoxRecorder boxes;
    Start();
    EXPECT_EQ(main_->TreeView1->topLevelItemCount(), 1);
    EXPECT_TRUE(boxes.seen.isEmpty());
}

// The graph pane's height: read from its own section, one that cannot be
// read leaves the default, and exit writes what the user last gave.
TEST_F(MainWindow, GraphPaneHeightComesFromItsSectionAndGoesBackAtExit)
{
    const int designed = GraphPaneHeight();
    const struct {
        const char* section;
        int height;
    } cases[] = {
        {"<Graph><Height>0</Height></Graph>", 0},
        {"<Graph><Height>240</Height></Graph>", 240},
        {"<Graph><Height>tall</Height></Graph>", designed},
        {"<Graph><Height>-5</Height></Graph>", designed},
        {"", designed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        SetGraphPaneHeight(designed);
        WriteTextFile(path_,
                      QStringLiteral("<Kelvaro Version=\"1.0.0.55\"><Display><Width>140</Width></Display>"
                                     "<Address/>%1</Kelvaro>")
                          .arg(QString::fromLatin1(c.section))
                          .toUtf8());
        Start();
        EXPECT_EQ(GraphPaneHeight(), c.height);
        SetGraphPaneHeight(77);
        Stop();
        EXPECT_TRUE(File().trimmed().endsWith(
            QStringLiteral("<Address/><Graph><Height>77</Height></Graph></Kelvaro>")))
            << File().toStdString();
    }
    SetGraphPaneHeight(designed);
}

// The path windows' column widths: read from their own section, after every
// earlier one; a list that cannot be read, or none, leaves the designed
// widths and writes no section until the user sets widths.
TEST_F(MainWindow, PathColumnWidthsComeFromTheirSectionAfterTheOthers)
{
    const int designedHeight = GraphPaneHeight(); // the file's Graph section sets it
    const QList<int> widths{40, 0, 50, 44, 44, 60, 60, 60, 60, 61};
    const struct {
        const char* section;
        QList<int> read;
    } cases[] = {
        {"<Path><ColumnWidths>40,0,50,44,44,60,60,60,60,61</ColumnWidths></Path>", widths},
        {"<Path><ColumnWidths>40,0,wide,44,44,60,60,60,60,61</ColumnWidths></Path>", {}},
        {"<Path><ColumnWidths>40,0,50</ColumnWidths></Path>", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        SetPathColumnWidths({});
        WriteTextFile(path_,
                      QStringLiteral("<Kelvaro Version=\"1.0.0.55\"><Display><Width>140</Width></Display>"
                                     "<Address/><Graph><Height>77</Height></Graph>%1</Kelvaro>")
                          .arg(QString::fromLatin1(c.section))
                          .toUtf8());
        Start();
        EXPECT_EQ(PathColumnWidths(), c.read);
        Stop();
        const QString written = File().trimmed();
        const QString expected =
            c.read.isEmpty() ? QStringLiteral("</Graph></Kelvaro>")
                             : QStringLiteral("</Graph><Path><ColumnWidths>40,0,50,44,44,60,60,60,60,61"
                                              "</ColumnWidths></Path></Kelvaro>");
        EXPECT_TRUE(written.endsWith(expected)) << written.toStdString();
    }
    SetPathColumnWidths({});
    SetGraphPaneHeight(designedHeight);
}

// Whether the path windows show their trip graph: an element of the Path
// section after the widths. A file without it shows the graph and is written
// back as it was; a list of widths from before the graph's column still loads.
TEST_F(MainWindow, PathTripGraphSettingIsReadAfterTheWidthsAndWrittenBack)
{
    const int designedHeight = GraphPaneHeight();
    const QList<int> oldWidths{40, 0, 50, 44, 44, 60, 60, 60, 60, 61};
    const struct {
        const char* section;
        std::optional<bool> graph;
        QList<int> widths;
        const char* written; // the file's end after exit, before the root's end tag
    } cases[] = {
        {"<Path><ColumnWidths>40,0,50,44,44,60,60,60,60,61</ColumnWidths><Graph>0</Graph></Path>", false,
         oldWidths,
         "</Graph><Path><ColumnWidths>40,0,50,44,44,60,60,60,60,61</ColumnWidths><Graph>0</Graph></Path>"},
        {"<Path><Graph>1</Graph></Path>", true, {}, "</Graph><Path><Graph>1</Graph></Path>"},
        {"<Path><Graph>0</Graph></Path>", false, {}, "</Graph><Path><Graph>0</Graph></Path>"},
        {"<Path><ColumnWidths>40,0,50,44,44,60,60,60,60,61,130</ColumnWidths></Path>", std::nullopt,
         oldWidths + QList<int>{130},
         "</Graph><Path><ColumnWidths>40,0,50,44,44,60,60,60,60,61,130</ColumnWidths></Path>"},
        {"<Path><Graph>off</Graph></Path>", std::nullopt, {}, "</Graph>"},
        {"", std::nullopt, {}, "</Graph>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        SetPathColumnWidths({});
        SetPathGraphSetting(std::nullopt);
        WriteTextFile(path_,
                      QStringLiteral("<Kelvaro Version=\"1.0.0.55\"><Display><Width>140</Width></Display>"
                                     "<Address/><Graph><Height>77</Height></Graph>%1</Kelvaro>")
                          .arg(QString::fromLatin1(c.section))
                          .toUtf8());
        Start();
        EXPECT_EQ(PathGraphSetting(), c.graph);
        EXPECT_EQ(PathGraphShown(), c.graph.value_or(true));
        EXPECT_EQ(PathColumnWidths(), c.widths);
        Stop();
        const QString written = File().trimmed();
        EXPECT_TRUE(written.endsWith(QString::fromLatin1(c.written) + QStringLiteral("</Kelvaro>")))
            << written.toStdString();
    }
    // The user's choice reaches a file that had none.
    SetPathColumnWidths({});
    SetPathGraphSetting(std::nullopt);
    WriteTextFile(path_, "<Kelvaro Version=\"1.0.0.55\"><Address/></Kelvaro>");
    Start();
    SetPathGraphSetting(false);
    Stop();
    EXPECT_TRUE(File().trimmed().endsWith(QStringLiteral("<Path><Graph>0</Graph></Path></Kelvaro>")))
        << File().toStdString();
    SetPathGraphSetting(std::nullopt);
    SetGraphPaneHeight(designedHeight);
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

// Closing the main window ends every run there and then, even one in an
// hour's pause: the program is ending, and its windows show nothing more.
TEST_F(MainWindow, ClosingEndsEveryRunAtOnce)
{
    Start();
    QList<TForm3*> windows;
    for (int i = 1; i <= 3; ++i)
        windows.append(kelvaro::test::OpenHourlyMonitor(main_->Workspace(), main_->Options(), main_->Board(),
                                                        QStringLiteral("127.0.0.%1").arg(i)));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::all_of(windows.begin(), windows.end(), kelvaro::test::ShowsALine); }, 30000));
    ASSERT_EQ(RunningRunCount(), 3);
    main_->close();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return RunningRunCount() == 0 &&
                   std::none_of(windows.begin(), windows.end(), [](TForm3* w) { return w->Running(); });
        },
        30000));
}

// Path is offered where Ping is, for a selected address, and opens one path
// window per address, whose run measures the route (on loopback, one hop).
TEST_F(MainWindow, PathIsEnabledLikePingAndOpensOnePathWindowPerAddress)
{
    WriteTextFile(path_, "<Kelvaro Version=\"1.0.0.55\"><Address><Node Text=\"C\" Expanded=\"-1\">"
                         "<Node Text=\"127.0.0.1\" Expanded=\"0\"/></Node></Address></Kelvaro>");
    Start();
    QTreeWidgetItem* category = main_->TreeView1->topLevelItem(0);
    ASSERT_NE(category, nullptr);
    ASSERT_EQ(category->childCount(), 1);
    for (QTreeWidgetItem* node : {category->child(0), category, category->child(0)}) {
        main_->TreeView1->setCurrentItem(node);
        main_->TreeView1->TreeView1Click();
        EXPECT_EQ(main_->acPath->isEnabled(), main_->acPing->isEnabled()) << node->text(0).toStdString();
        EXPECT_EQ(main_->acPath->isEnabled(), node != category) << node->text(0).toStdString();
    }
    ASSERT_TRUE(main_->acPath->isEnabled());
    main_->acPath->trigger();
    main_->acPath->trigger();
    QList<TfrmPath*> windows;
    for (QMdiSubWindow* sub : main_->Workspace()->subWindowList())
        if (auto* window = qobject_cast<TfrmPath*>(sub->widget()))
            windows.append(window);
    ASSERT_EQ(windows.size(), 1) << "the second Path brings the first window to the front";
    TfrmPath* window = windows.front();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Path - 127.0.0.1"));
    EXPECT_TRUE(window->Running());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& hops = window->Model->Figures().Hops();
            return hops.size() == 1 && hops.front().Received > 0;
        },
        30000));
    const THopFigures& hop = window->Model->Figures().Hops().front();
    EXPECT_EQ(hop.Address, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(hop.Destination);
    window->SubWindow()->close();
    EXPECT_TRUE(QTest::qWaitFor([] { return RunningRunCount() == 0; }, 30000));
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
    ASSERT_EQ(boxes.seen.size(), 1); // the read error, from the show sequence
    EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtError);
    EXPECT_TRUE(main_->isVisible());
    EXPECT_EQ(main_->TreeView1->topLevelItemCount(), 0);
    main_->close();
    EXPECT_FALSE(main_->isVisible());
    EXPECT_EQ(boxes.seen.size(), 2); // one box at exit: not saved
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

// A settings file beside the program that the user cannot change: what was read there
// carries over to a copy in the config folder, every exit saves to it, and the next
// start reads it.
TEST_F(MainWindow, ASettingsFileThatCannotBeWrittenLosesNoChange)
{
    const struct {
        const char* name;
        bool fileReadOnly;
        bool folderReadOnly;
    } cases[] = {
        {"read-only file", true, false},
        {"unwritable folder", false, true},
        {"read-only file in an unwritable folder", true, true},
    };
    const QString bin = dir_.filePath(QStringLiteral("bin"));
    const QString exe = bin + QStringLiteral("/kelvaro");
    const QString beside = bin + QStringLiteral("/kelvaro.XML");
    const QString config = dir_.filePath(QStringLiteral("config"));
    const QString copy = config + QStringLiteral("/kelvaro/kelvaro.XML");
    const kelvaro::test::TEnvironment configVar("XDG_CONFIG_HOME", config.toUtf8());
    const QByteArray file =
        "<Kelvaro Version=\"1.0.0.55\"><Address><Node Text=\"Office\" Expanded=\"0\"/></Address>"
        "<Options><Packets>7</Packets></Options></Kelvaro>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(config).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(bin));
        WriteTextFile(beside, file);
        // The folder's right comes back first, as it was taken last.
        std::optional<kelvaro::test::TReadOnly> fileReadOnly;
        std::optional<kelvaro::test::TReadOnly> folderReadOnly;
        if ((c.fileReadOnly && !fileReadOnly.emplace(beside).Ok()) ||
            (c.folderReadOnly && !folderReadOnly.emplace(bin).Ok()))
            GTEST_SKIP() << "cannot take the right to write away here";
        TBoxRecorder boxes;
        for (const QString& added : {QStringLiteral("First"), QStringLiteral("Second")}) {
            SetSettingsPathOverride(ChooseSettingsPath(exe, false));
            Start();
            new QTreeWidgetItem(main_->TreeView1, {added});
            Stop();
        }
        // The notice at the first start, and no error at either exit.
        QStringList texts;
        for (const TMessageBoxRequest& box : boxes.seen)
            texts << box.text;
        ASSERT_EQ(boxes.seen.size(), 1) << texts.join(u'\n').toStdString();
        EXPECT_EQ(boxes.seen[0].type, TMsgDlgType::mtInformation);
        EXPECT_TRUE(boxes.seen[0].text.contains(copy)) << boxes.seen[0].text.toStdString();
        const QString saved = ReadTextFile(copy);
        for (const char* node : {"Office", "First", "Second"})
            EXPECT_TRUE(saved.contains(QStringLiteral("<Node Text=\"%1\"").arg(QLatin1String(node))))
                << node << " in " << saved.toStdString();
        EXPECT_TRUE(saved.contains(QStringLiteral("<Options><Packets>7</Packets></Options>")));
        EXPECT_EQ(ReadTextFile(beside).toUtf8(), file);
    }
}

// Root writes past the rights taken away above where the file system has no immutable
// attribute; the user nobody cannot.
TEST_F(MainWindow, ASettingsFileThatCannotBeWrittenLosesNoChangeForAnOrdinaryUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "run as an ordinary user already";
    kelvaro::test::ExpectPassingAsNobody(
        {QStringLiteral("MainWindow.ASettingsFileThatCannotBeWrittenLosesNoChange")});
}

TEST_F(MainWindow, ABadNodeKeepsTheFileAsReadInABackup)
{
    const QByteArray file =
        "<Kelvaro Version=\"1.0.0.55\"><Address><Node Text=\"A\" Expanded=\"0\"/>"
        "<Node Text=\"B\" Expanded=\"maybe\"/><Node Text=\"C\" Expanded=\"0\"/></Address></Kelvaro>";
    WriteTextFile(path_, file);
    TBoxRecorder boxes;
    Start();
    EXPECT_EQ(main_->TreeView1->topLevelItemCount(), 2); // A, and B which failed on its flag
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
        {main_->acNewCategory, "New Category", "Ctrl+F3", true},
        {main_->acNewAddress, "New Address", "F3", false},
        {main_->acDelete, "Remove...", "Del", false},
        {main_->acExit, "E&xit", "Ctrl+X", true},
        {main_->acPing, "Ping", "Alt+P", false},
        {main_->acTraceRt, "Trace Route", "Alt+T", false},
        {main_->acMonitor, "Monitor", "Alt+M", false},
        {main_->acPath, "Path", "Alt+R", false},
        {main_->acAgentPath, "Path in Agent", "", false},
        {main_->acAbout, "&About...", "", true},
        {main_->acCascade, "&Cascade", "", true},
        {main_->acMinimizeAll, "Minimize All", "", true},
        {main_->acTile, "Tile", "", true},
        {main_->acOptions, "Options...", "Alt+O", true},
        {main_->acRename, "Rename", "F2", false},
        {main_->acHelp, "Kelvaro Help", "", true},
        {main_->acGrid, "Monitor Grid", "", false},
        {main_->acCheckVersion, "Check Version", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.action->text(), QString::fromLatin1(c.caption));
        EXPECT_EQ(c.action->shortcut().toString(), QString::fromLatin1(c.shortcut)) << c.caption;
        EXPECT_EQ(c.action->isEnabled(), c.enabled) << c.caption;
    }
    EXPECT_EQ(main_->ActionList1.size(), 23);
    EXPECT_EQ(main_->acMorvent->toolTip(), QStringLiteral("Vist ") + main_->acMorvent->text());
    EXPECT_EQ(main_->ImageList1.size(), 18);
}

// Path in Agent marks the selected address for kelvaro-agent: checked as the
// selected node's mark is, offered for addresses only, and kept in the file
// when the program closes and in the tree when it starts again.
TEST_F(MainWindow, PathInAgentMarksTheAddressInTheFile)
{
    WriteTextFile(path_, "<Kelvaro Version=\"1.0.0.55\"><Address><Node Text=\"C\" Expanded=\"-1\">"
                         "<Node Text=\"127.0.0.1\" Expanded=\"0\"/><Node Text=\"127.0.0.2\" Expanded=\"0\"/>"
                         "</Node></Address></Kelvaro>");
    Start();
    QTreeWidgetItem* category = main_->TreeView1->topLevelItem(0);
    ASSERT_NE(category, nullptr);
    ASSERT_EQ(category->childCount(), 2);
    const auto select = [&](QTreeWidgetItem* node) {
        main_->TreeView1->setCurrentItem(node);
        main_->TreeView1->TreeView1Click();
    };
    select(category);
    EXPECT_FALSE(main_->acAgentPath->isEnabled());
    select(category->child(1));
    ASSERT_TRUE(main_->acAgentPath->isEnabled());
    EXPECT_FALSE(main_->acAgentPath->isChecked());
    main_->acAgentPath->trigger();
    EXPECT_TRUE(main_->acAgentPath->isChecked());
    select(category->child(0));
    EXPECT_FALSE(main_->acAgentPath->isChecked()) << "the mark went with the selection";
    // Selected by keyboard, without a click: the menu shows the node's mark as it opens.
    main_->TreeView1->setCurrentItem(category->child(1));
    main_->PopupMenu1->popup(main_->mapToGlobal(QPoint(20, 20)));
    EXPECT_TRUE(main_->acAgentPath->isChecked());
    main_->PopupMenu1->hide();
    Stop();
    EXPECT_TRUE(File().contains(QStringLiteral("<Node Text=\"127.0.0.2\" Expanded=\"0\" AgentPath=\"-1\"/>")))
        << File().toStdString();
    EXPECT_TRUE(File().contains(QStringLiteral("<Node Text=\"127.0.0.1\" Expanded=\"0\"/>")))
        << File().toStdString();

    Start();
    category = main_->TreeView1->topLevelItem(0);
    ASSERT_NE(category, nullptr);
    ASSERT_EQ(category->childCount(), 2);
    select(category->child(1));
    EXPECT_TRUE(main_->acAgentPath->isChecked());
    main_->acAgentPath->trigger();
    Stop();
    EXPECT_FALSE(File().contains(QLatin1String("AgentPath"))) << File().toStdString();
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
              QStringLiteral("Ping|Trace Route|Monitor|Path|Path in Agent|-|New Category|New "
                             "Address|Rename|Remove...|-|Options...|-|E&xit"));
    EXPECT_EQ(captions(main_->PopupMenu1->actions()),
              QStringLiteral(
                  "Ping|Trace Route|Monitor|Path|Path in Agent|-|New Category|New Address|Rename|Remove..."));
    EXPECT_EQ(
        captions(main_->ToolBar1->actions()),
        QStringLiteral("New Category|New Address|Remove...|-|Ping|Trace Route|Monitor|Path|-|Monitor Grid"));
    EXPECT_TRUE(captions(main_->miHelp->actions()).endsWith(QStringLiteral("|Check Version|-|&About...")));
    QStringList menus;
    for (QAction* a : main_->menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus,
              (QStringList{QStringLiteral("&Address"), QStringLiteral("Window"), QStringLiteral("&Help")}));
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
    EXPECT_EQ(items,
              (QStringList{QStringLiteral("&Cascade"), QStringLiteral("Tile"), QStringLiteral("Minimize All"),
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

TEST_F(MainWindow, CtrlF4ClosesTheActiveChildWindow)
{
    Start();
    QApplication::setActiveWindow(main_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(main_.get()));
    QMdiArea* area = main_->Workspace();
    const QIcon icon = main_->ImageList1.value(2);
    const struct {
        const char* what;
        bool maximised;
        bool fromTree;
    } cases[] = {
        {"in the child window", false, false},
        {"maximised", true, false},
        {"with the focus in the tree", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QPointer<TForm3> first =
            NewProbeWindow(area, main_->Board(), icon, TProbeKind::Trace, QStringLiteral("127.0.0.1"), 1);
        QPointer<TForm3> second =
            NewProbeWindow(area, main_->Board(), icon, TProbeKind::Trace, QStringLiteral("127.0.0.2"), 1);
        area->setActiveSubWindow(second->SubWindow());
        if (c.maximised)
            second->SubWindow()->showMaximized();
        QWidget* focus = c.fromTree ? static_cast<QWidget*>(main_->TreeView1) : second->TasliMemo1;
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_F4, Qt::ControlModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return second.isNull(); }, 10000));
        ASSERT_FALSE(first.isNull());
        first->SubWindow()->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 10000));
    }
    // The monitor grid refuses, as it does at its close box.
    QMdiSubWindow* grid = main_->MDIChildren().value(0);
    area->setActiveSubWindow(grid);
    QTest::keyClick(grid->widget(), Qt::Key_F4, Qt::ControlModifier);
    EXPECT_TRUE(grid->isVisible());
    EXPECT_EQ(main_->MDIChildren().size(), 1);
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

// In a probe window: the graph, reached by a click, and its span box open the
// graph's page; the output, without a page of its own, the contents.
TEST_F(MainWindow, F1InAProbeWindowOpensThePageOfTheFocusedControl)
{
    Start();
    auto* window = new TForm3(main_->Board());
    main_->Workspace()->addSubWindow(window)->show();
    window->Graph->SetSpanSelectorVisible(true);
    QApplication::setActiveWindow(main_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(main_.get()));
    ASSERT_TRUE(window->Graph->isVisible());
    test::THelpRecorder help;

    window->TasliMemo1->setFocus();
    QTest::mouseClick(window->Graph, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(QApplication::focusWidget(), window->Graph);
    QTest::keyClick(window->Graph, Qt::Key_F1);
    window->Graph->SpanSelector()->setFocus();
    QTest::keyClick(window->Graph->SpanSelector(), Qt::Key_F1);
    window->TasliMemo1->setFocus();
    QTest::keyClick(window->TasliMemo1, Qt::Key_F1);
    EXPECT_EQ(help.titles, (QStringList{"The latency graph", "The latency graph", "Kelvaro Help"}));
}

TEST_F(MainWindow, ExitWithTheHelpWindowOpenEndsTheProgram)
{
    Start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
    main_->acHelp->trigger();
    QWidget* help = HelpWindow();
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(help));
    // In the event loop, as the program runs: after Exit the loop must end by itself.
    bool ended = true;
    QTimer::singleShot(0, main_->acExit, &QAction::trigger);
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [&ended] {
        ended = false;
        QApplication::exit(1);
    });
    bound.start(30000);
    QApplication::exec();
    EXPECT_TRUE(ended) << "the program outlived its main window";
    EXPECT_EQ(HelpWindow(), nullptr);
    EXPECT_FALSE(DisplayOf(File()).isEmpty());
}

TEST_F(MainWindow, HintsShowAsTooltipsAndNeverInTheStatusBar)
{
    Start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get()));
    EXPECT_EQ(main_->acPing->toolTip(), QStringLiteral("Ping address"));
    QStatusBar* bar = main_->MyStatusBar1;
    // What a hovered toolbar button or menu item sends.
    for (QAction* action : main_->ActionList1) {
        action->showStatusText(main_->ToolBar1);
        EXPECT_EQ(bar->currentMessage(), QString()) << action->text().toStdString();
    }
    // A menu item hovered in the open menu.
    main_->miAddress->popup(main_->mapToGlobal(QPoint(20, 20)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_->miAddress));
    main_->miAddress->setActiveAction(main_->acNewCategory);
    EXPECT_EQ(bar->currentMessage(), QString());
    main_->miAddress->hide();
    // Nor does any other widget's status tip reach it.
    QStatusTipEvent tip(QStringLiteral("a hint"));
    QApplication::sendEvent(main_->TreeView1, &tip);
    EXPECT_EQ(bar->currentMessage(), QString());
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

namespace {

// The program as a user starts it, on an X server of its own, seen through
// the window system: what the title bars show. Needs Xvfb and xdotool.
class WholeProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        xvfb_ = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        xdotool_ = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (xvfb_.isEmpty() || xdotool_.isEmpty())
            GTEST_SKIP() << "needs Xvfb and xdotool";
        ASSERT_TRUE(dir_.isValid());
        // The settings document lies beside the executable: a copy in the test's own folder.
        program_ = dir_.filePath(QStringLiteral("kelvaro"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(KELVARO_PROGRAM), program_));

        // The server picks a free display and tells its number.
        server_.start(xvfb_, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                              QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                              QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        ASSERT_TRUE(QTest::qWaitFor([this] { return server_.canReadLine(); }, 30000)) << "Xvfb did not start";
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("DISPLAY"),
                    QLatin1Char(':') + QString::fromLatin1(server_.readLine().trimmed()));
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = dir_.filePath(QString::fromLatin1(name));
            ASSERT_TRUE(QDir().mkpath(path));
            QFile::setPermissions(path,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            env_.insert(QString::fromLatin1(name), path);
        }
        kelvaro_.setProcessEnvironment(env_);
        // Its standard error too, so that a start that fails says why.
        kelvaro_.setProcessChannelMode(QProcess::MergedChannels);
        kelvaro_.start(program_, {});
        ASSERT_TRUE(kelvaro_.waitForStarted());
    }
    void TearDown() override
    {
        for (QProcess* process : {&kelvaro_, &server_}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

    QString XDoTool(const QStringList& args)
    {
        QProcess tool;
        tool.setProcessEnvironment(env_);
        tool.start(xdotool_, args);
        tool.waitForFinished();
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }
    // The titles of the program's windows on the screen, sorted.
    QStringList Titles()
    {
        QStringList titles;
        const QString ids = XDoTool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--name"), QStringLiteral(".")});
        for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            titles << XDoTool({QStringLiteral("getwindowname"), id});
        titles.sort();
        return titles;
    }

    QString xvfb_, xdotool_, program_;
    QTemporaryDir dir_;
    QProcess server_, kelvaro_;
    QProcessEnvironment env_;
};

} // namespace

// Titles read exactly as the program gives them: the window system adds no
// second "Kelvaro" to them.
TEST_F(WholeProgram, WindowTitlesReadAsTheProgramGivesThem)
{
    QString main;
    // What it waits for is asserted below, with the program's words if it ended.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            main = XDoTool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                            QStringLiteral("--name"), QStringLiteral("^Kelvaro")});
            return !main.isEmpty() || kelvaro_.state() == QProcess::NotRunning;
        },
        // Generous: a sanitizer build on a busy machine starts ten times slower.
        120000));
    ASSERT_FALSE(main.isEmpty()) << "the main window did not show; "
                                 << (kelvaro_.state() == QProcess::NotRunning
                                         ? (kelvaro_.exitStatus() == QProcess::CrashExit
                                                ? "the program crashed"
                                                : "the program ended with status " +
                                                      std::to_string(kelvaro_.exitCode()))
                                         : std::string("the program still runs"))
                                 << "; it said: " << kelvaro_.readAll().toStdString();
    EXPECT_EQ(Titles(), QStringList{QStringLiteral("Kelvaro")});

    XDoTool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), main});
    XDoTool({QStringLiteral("key"), QStringLiteral("alt+o")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return Titles().size() == 2; }, 30000))
        << "the options dialog did not show";
    EXPECT_EQ(Titles(), (QStringList{QStringLiteral("Kelvaro"), QStringLiteral("Options")}));

    XDoTool({QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return Titles().size() == 1; }, 30000));
    // Without a window manager the focus does not come back by itself.
    XDoTool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), main});
    XDoTool({QStringLiteral("key"), QStringLiteral("ctrl+x")});
    EXPECT_TRUE(kelvaro_.waitForFinished(30000));
    EXPECT_EQ(kelvaro_.exitCode(), 0);
}
