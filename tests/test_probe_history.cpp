// A monitor's graph, history and export end to end: echoes through the
// namespace lab into a real history file, that file opened again as after a
// restart, a damaged file, and a window's echoes saved as CSV and read back
// by a real CSV reader. CTest runs this program in the lab's client namespace.
#include "tests/lab/ProbeLab.h"

#include "app/ProgramHistory.h"
#include "graph/LatencyGraph.h"
#include "probe/TMyThread.h"
#include "windows/MailFailureBox.h"
#include "windows/TForm3.h"
#include "GridCells.h"
#include "windows/TfrmGrid.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kelvaro;
using namespace kelvaro::test;

namespace {

const QString kTarget = QStringLiteral("203.0.113.10");

class ProbeHistory : public TProbeLabTest {
protected:
    void SetUp() override
    {
        TProbeLabTest::SetUp();
        if (!InLab() || !IsRoot())
            GTEST_SKIP() << "needs the namespace lab (root)";
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath(QStringLiteral("history.sqlite"));
    }
    void TearDown() override
    {
        TProbeLabTest::TearDown();
        history_.reset();
    }

    // As the program does at start: the history in the file, and a board
    // that writes the monitors' echoes there.
    void OpenHistory()
    {
        history_ = std::make_unique<TProgramHistory>(options, path_);
        board = std::make_unique<TTestBoard>(options, history_->Store());
        frmGrid->Follow(board->board);
        ShowMailFailuresInBoxes(board->board);
    }
    // As at exit: every run ended, the board gone, then the history closed.
    void CloseProgram()
    {
        CloseAll();
        ASSERT_TRUE(ProcessUntil([] { return RunningRunCount() == 0; }));
        board.reset();
        history_->Close();
    }

    QTemporaryDir dir_;
    QString path_;
    std::unique_ptr<TProgramHistory> history_;
};

int LostIn(std::span<const TLatencySample> samples, qint64 before)
{
    int lost = 0;
    for (const TLatencySample& s : samples)
        lost += s.lost && s.timeMs < before;
    return lost;
}

TEST_F(ProbeHistory, AnOutageShowsInTheGraphAfterARestart)
{
    OpenHistory();
    TForm3* window = Open(TProbeKind::Monitor, kTarget);
    ASSERT_TRUE(WaitForLines(window, 2));
    {
        TTargetSilence silent;
        ASSERT_TRUE(WaitForLines(window, 5));
    }
    ASSERT_TRUE(ProcessUntil([&] { return Messages(window).last().startsWith(QStringLiteral("Reply from")); }));
    // The window's own graph has the outage as it happened.
    const int lostBefore = LostIn(window->Graph->Samples(), std::numeric_limits<qint64>::max());
    EXPECT_GE(lostBefore, 2);
    CloseProgram();

    const qint64 restarted = QDateTime::currentMSecsSinceEpoch();
    OpenHistory();
    TForm3* again = Open(TProbeKind::Monitor, kTarget);
    // The history arrives off the main thread: the outage of before the
    // restart, next to the new window's own echoes.
    ASSERT_TRUE(ProcessUntil([&] { return LostIn(again->Graph->Samples(), restarted) == lostBefore; }, 30000));
    EXPECT_GE(again->Graph->Samples().size(), std::size_t(lostBefore + 1));
    // The replies kept their microseconds through the file: a lab path's
    // fraction of a millisecond does not come back as 0.
    for (const TLatencySample& s : again->Graph->Samples())
        if (s.timeMs < restarted && !s.lost) {
            EXPECT_GT(s.tripUs, 0u) << s.timeMs;
        }

    // A longer span comes as buckets that still count the losses.
    again->Graph->SetSpan(TGraphSpan::Day);
    ASSERT_TRUE(ProcessUntil([&] { return !again->Graph->Buckets().empty(); }, 30000));
    uint32_t lostInBuckets = 0;
    for (const TLatencyBucket& b : again->Graph->Buckets())
        lostInBuckets += b.lost;
    EXPECT_EQ(lostInBuckets, uint32_t(lostBefore));
}

TEST_F(ProbeHistory, HistoryOffKeepsNothing)
{
    SetOptions([&](TOptions& o) { o.History = false; });
    OpenHistory();
    TForm3* window = Open(TProbeKind::Monitor, kTarget);
    ASSERT_TRUE(WaitForLines(window, 3));
    CloseProgram();
    THistoryStore store(path_);
    EXPECT_TRUE(store.Working());
    EXPECT_TRUE(store.Samples(kTarget, 0, std::numeric_limits<int64_t>::max()).isEmpty());
}

TEST_F(ProbeHistory, ADamagedFileIsReportedOnceLeftAsItIsAndMonitorsGoOn)
{
    const QByteArray damage(8192, '\x5a');
    {
        QFile file(path_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(damage);
    }
    OpenHistory();
    TForm3* window = Open(TProbeKind::Monitor, kTarget);
    ASSERT_TRUE(WaitForLines(window, 3));
    EXPECT_TRUE(Messages(window).last().startsWith(QStringLiteral("Reply from")));
    ASSERT_TRUE(ProcessUntil([&] { return !boxes->seen.isEmpty(); }, 10000));
    ASSERT_EQ(boxes->seen.size(), 1);
    EXPECT_EQ(boxes->seen[0].type, TMsgDlgType::mtError);
    EXPECT_TRUE(boxes->seen[0].text.startsWith(QStringLiteral("History is off: "))) << boxes->seen[0].text.toStdString();
    CloseProgram();
    QFile file(path_);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), damage);
}

// The graph's menu clears one address's history after a question; the
// window's own echoes stay in its graph, other addresses keep theirs.
TEST_F(ProbeHistory, ClearingOneAddressAfterTheQuestion)
{
    OpenHistory();
    TForm3* kept = Open(TProbeKind::Monitor, QStringLiteral("203.0.113.11"));
    TForm3* window = Open(TProbeKind::Monitor, kTarget);
    ASSERT_TRUE(WaitForLines(window, 3));
    ASSERT_TRUE(WaitForLines(kept, 3));
    const auto stored = [this](const QString& address) {
        THistoryStore* store = history_->Store();
        store->Flush();
        return store->Samples(address, 0, std::numeric_limits<int64_t>::max()).size();
    };
    ASSERT_GE(stored(kTarget), 3);

    QAction* clearOne = nullptr;
    for (QAction* action : window->findChildren<QAction*>())
        if (action->text() == QStringLiteral("Clear History of This Address..."))
            clearOne = action;
    ASSERT_TRUE(clearOne);
    boxes->answers = {TModalResult::mrNo};
    clearOne->trigger();
    ASSERT_EQ(boxes->seen.size(), 1);
    EXPECT_EQ(boxes->seen[0].type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(boxes->seen[0].text, QStringLiteral("Clear the history of %1?").arg(kTarget));
    EXPECT_GE(stored(kTarget), 3);

    boxes->answers = {TModalResult::mrYes};
    const std::size_t shown = window->Graph->Samples().size();
    clearOne->trigger();
    // The clearing is written off the main thread. Echoes that ended since
    // the question may be there again.
    EXPECT_TRUE(ProcessUntil([&] { return stored(kTarget) <= 1; }));
    EXPECT_GE(stored(QStringLiteral("203.0.113.11")), 3);
    EXPECT_GE(window->Graph->Samples().size(), shown);
}

// Save As with a .csv name, read back with Python's csv module.
TEST_F(ProbeHistory, PingSavedAsCsvReadsBackRowByRow)
{
    TForm3* window = Open(TProbeKind::Ping, QStringLiteral("target.kelvaro.test"));
    ASSERT_TRUE(WaitForRunEnd(window));
    const QString csvPath = dir_.filePath(QStringLiteral("ping.csv"));
    const TSaveFileChooser previous = SetSaveFileChooser([&](QWidget*) { return csvPath; });
    window->Save1Click();
    SetSaveFileChooser(previous);

    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), QStringLiteral("import csv, json, sys\n"
                                                       "with open(sys.argv[1], newline='') as f:\n"
                                                       "    print(json.dumps(list(csv.DictReader(f))))\n"),
                  csvPath});
    ASSERT_TRUE(python.waitForFinished(30000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const QJsonArray rows = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    ASSERT_EQ(rows.size(), 4);
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject row = rows[i].toObject();
        EXPECT_EQ(row["sequence"].toString(), QString::number(i + 1));
        EXPECT_EQ(row["address"].toString(), "target.kelvaro.test");
        EXPECT_EQ(row["from"].toString(), kTarget);
        EXPECT_EQ(row["bytes"].toString(), "1044");
        EXPECT_EQ(row["ttl"].toString(), "62");
        EXPECT_EQ(row["outcome"].toString(), "reply");
        const QString trip = row["trip_ms"].toString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d{3}$")).match(trip).hasMatch())
            << trip.toStdString();
        EXPECT_NE(trip, QStringLiteral("0.000"));
        EXPECT_TRUE(QDateTime::fromString(row["time"].toString(), Qt::ISODateWithMs).isValid());
    }
}

} // namespace
