// The path window without a run: events played into it as the run would
// post them. Its table, the route-change line, Reset and saving the table.
#include "BoardFixture.h"
#include "TestSupport.h"
#include "platform/widgets/ColorBox.h"
#include "platform/widgets/Help.h"
#include "windows/TForm3.h"
#include "windows/TfrmPath.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "PathEvents.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

using namespace kelvaro::test;

using test::PathAnswer;
using test::PathSilence;

class PathWindow : public ::testing::Test {
protected:
    void TearDown() override { SetSaveFileChooser({}); }

    QString Cell(int row, int column) const
    {
        return window->Model->data(window->Model->index(row, column)).toString();
    }
    // Two hops: the first answers three times of four, the second, the
    // destination, always.
    void PlayRoute()
    {
        for (uint32_t trip : {80u, 120u, 100u}) {
            window->Apply(PathAnswer(1, "192.0.2.1", trip));
            window->Apply(PathAnswer(2, "203.0.113.10", trip + 12'000, true));
        }
        window->Apply(PathSilence(1));
        window->Apply(PathAnswer(2, "203.0.113.10", 12'100, true));
    }

    TOptionsStore options;
    TTestBoard board{options};
    std::unique_ptr<TfrmPath> window = std::make_unique<TfrmPath>(board.board);
};

TEST_F(PathWindow, OneRowPerHopWithItsFiguresAndTheDestinationMarked)
{
    PlayRoute();
    ASSERT_EQ(window->Model->rowCount(), 2);
    // The rows as the table shows them, column by column.
    const QStringList rows[] = {
        {"1", "192.0.2.1", "25.0", "4", "3", "0.10", "0.08", "0.10", "0.12", "0.02"},
        {"2 >", "203.0.113.10", "0.0", "4", "4", "12.1", "12.1", "12.1", "12.1", "0.02"}};
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < TPathModel::colCount; ++column)
            EXPECT_EQ(Cell(row, column), rows[row][column])
                << "row " << row << ", " << TPathModel::Heading(column).toStdString();
    EXPECT_TRUE(window->Model->data(window->Model->index(1, 0), Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(window->Model->data(window->Model->index(0, 0), Qt::FontRole).isValid());
}

TEST_F(PathWindow, AHopThatNeverAnswersShowsAsSuchInTheErrorColour)
{
    window->ApplyDisplayOptions();
    window->Apply(PathSilence(3, true));
    window->Apply(PathAnswer(1, "192.0.2.1", 100));
    EXPECT_EQ(Cell(1, TPathModel::colHost), "(no answer)");
    EXPECT_EQ(Cell(1, TPathModel::colLoss), "100.0");
    EXPECT_EQ(Cell(1, TPathModel::colLast), "");
    const TOptions o = options.Value();
    EXPECT_EQ(window->Model->data(window->Model->index(1, 0), Qt::ForegroundRole).value<QColor>(),
              TColorBox::ColorAt(o.ErrorColor));
    EXPECT_EQ(window->Model->data(window->Model->index(0, 0), Qt::ForegroundRole).value<QColor>(),
              TColorBox::ColorAt(o.ForeColor));
}

TEST_F(PathWindow, ARouteChangeShowsBothAddressesAndWritesATimestampedLine)
{
    PlayRoute();
    EXPECT_TRUE(window->RouteLog->toPlainText().isEmpty());
    window->Apply(PathAnswer(1, "192.0.2.9", 90));
    EXPECT_EQ(Cell(0, TPathModel::colHost), "192.0.2.9 (was 192.0.2.1)");
    const QStringList lines = window->RouteLog->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )"
                                          R"(Hop 1 now answers from 192\.0\.2\.9 \(was 192\.0\.2\.1\)\.$)"))
            .match(lines[0])
            .hasMatch())
        << lines[0].toStdString();
    window->Apply(PathAnswer(1, "192.0.2.9", 90));
    EXPECT_EQ(window->RouteLog->toPlainText().split('\n').size(), 1) << "one line per change";
}

TEST_F(PathWindow, ResetZeroesTheFiguresAndKeepsTheRows)
{
    PlayRoute();
    QTest::mouseClick(window->ResetButton, Qt::LeftButton);
    ASSERT_EQ(window->Model->rowCount(), 2);
    EXPECT_EQ(Cell(0, TPathModel::colHost), "192.0.2.1");
    EXPECT_EQ(Cell(0, TPathModel::colSent), "0");
    EXPECT_EQ(Cell(0, TPathModel::colLoss), "0.0");
    EXPECT_EQ(Cell(0, TPathModel::colWorst), "");
    window->Apply(PathAnswer(1, "192.0.2.1", 500));
    EXPECT_EQ(Cell(0, TPathModel::colBest), "0.50");
}

// F1 anywhere in the window opens the Path page, which the contents link to.
TEST_F(PathWindow, ItsHelpPageIsThePathPageLinkedFromTheContents)
{
    THelpRecorder help;
    ShowHelp(HelpTopicOf(window->HopGrid));
    ShowHelp(HelpTopicOf(window->ResetButton));
    EXPECT_EQ(help.titles, QStringList({"Path", "Path"}));
    EXPECT_TRUE(
        ReadTextFile(QStringLiteral(":/help/100.html")).contains(QStringLiteral("href=\"403.html\"")));
}

// Widths the user set go to every new window; a user's drag is kept for the
// next, the host's column taking the rest.
TEST_F(PathWindow, ColumnWidthsAreTheStoredOnesAndAUsersResizeIsStored)
{
    const QList<int> stored{41, 0, 52, 43, 44, 65, 66, 67, 68, 69};
    SetPathColumnWidths(stored);
    TfrmPath second(board.board);
    second.ApplyDisplayOptions();
    QHeaderView* header = second.HopGrid->horizontalHeader();
    for (int column = 0; column < TPathModel::colCount; ++column) {
        if (column != TPathModel::colHost) {
            EXPECT_EQ(header->sectionSize(column), stored[column]) << column;
        }
    }
    header->resizeSection(TPathModel::colLoss, 90);
    QList<int> expected = stored;
    expected[TPathModel::colLoss] = 90;
    EXPECT_EQ(PathColumnWidths(), expected);
    SetPathColumnWidths({});
}

struct TSaveCase {
    const char* name;
    const char* fileName;
    std::function<void(const QByteArray&)> check;
};

TEST_F(PathWindow, SavesTheTableAsTextCsvOrJsonByTheFilesEnding)
{
    PlayRoute();
    window->Apply(PathSilence(3, false));
    QTemporaryDir dir;
    const TSaveCase cases[] = {
        {"text", "path",
         [](const QByteArray& bytes) {
             const QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
             ASSERT_EQ(lines.size(), 5) << bytes.toStdString(); // heading, three hops, the last line end
             EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Hop  Host"))) << lines[0].toStdString();
             EXPECT_TRUE(lines[1].contains(QStringLiteral("192.0.2.1"))) << lines[1].toStdString();
             EXPECT_TRUE(lines[1].endsWith(QStringLiteral("0.02"))) << lines[1].toStdString();
             EXPECT_TRUE(lines[3].contains(QStringLiteral("(no answer)"))) << lines[3].toStdString();
         }},
        {"csv", "path.csv",
         [](const QByteArray& bytes) {
             const QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
             ASSERT_GE(lines.size(), 4);
             EXPECT_EQ(lines[0], "hop,destination,address,name,previous_address,loss_percent,sent,received,"
                                 "last_ms,best_ms,avg_ms,worst_ms,stdev_ms");
             EXPECT_EQ(lines[1], "1,false,192.0.2.1,,,25.0,4,3,0.100,0.080,0.100,0.120,0.020");
             EXPECT_EQ(lines[2], "2,true,203.0.113.10,,,0.0,4,4,12.100,12.080,12.100,12.120,0.016");
             EXPECT_EQ(lines[3], "3,false,,,,100.0,1,0,,,,,");
         }},
        {"json", "path.json",
         [](const QByteArray& bytes) {
             const QJsonArray rows = QJsonDocument::fromJson(bytes).array();
             ASSERT_EQ(rows.size(), 3) << bytes.toStdString();
             const QJsonObject first = rows[0].toObject();
             EXPECT_EQ(first["hop"].toInt(), 1);
             EXPECT_EQ(first["address"].toString(), "192.0.2.1");
             EXPECT_DOUBLE_EQ(first["loss_percent"].toDouble(), 25.0);
             EXPECT_DOUBLE_EQ(first["best_ms"].toDouble(), 0.08);
             EXPECT_TRUE(rows[1].toObject()["destination"].toBool());
             const QJsonObject silent = rows[2].toObject();
             EXPECT_TRUE(silent["address"].isNull());
             EXPECT_TRUE(silent["last_ms"].isNull());
             EXPECT_EQ(silent["sent"].toInt(), 1);
         }},
    };
    for (const TSaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString chosen = dir.filePath(QString::fromLatin1(c.fileName));
        SetSaveFileChooser([&](QWidget*) { return chosen; });
        window->Save1->trigger();
        const QString written = QFileInfo(chosen).suffix().isEmpty() ? chosen + ".txt" : chosen;
        QFile file(written);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << written.toStdString();
        c.check(file.readAll());
    }
}

} // namespace
} // namespace kelvaro
