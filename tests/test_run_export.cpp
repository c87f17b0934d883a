// A probe window's echoes as CSV and JSON: the columns, the quoting that a
// real CSV reader (Python's csv module) reads back, and JSON's nulls.
#include "windows/RunExport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace kelvaro;

namespace {

QDateTime At(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Reads CSV with Python's csv module and gives the rows back as JSON.
QJsonArray ReadWithPythonCsv(const QByteArray& csv)
{
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import csv, io, json, sys\n"
                                 "text = sys.stdin.buffer.read().decode('utf-8')\n"
                                 "print(json.dumps(list(csv.reader(io.StringIO(text, newline='')))))\n")});
    python.write(csv);
    python.closeWriteChannel();
    EXPECT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

TEST(RunExport, RowsOfEchoesOfEachOutcome)
{
    using enum TReplyStatusTypes;
    const struct {
        const char* why;
        TEchoRecord echo;
        QString outcome;
        bool hasTrip, hasReply;
    } cases[] = {
        {"reply", {1, "203.0.113.10", 1044, 12'345, 63, rsEcho, false}, "reply", true, true},
        {"reply without bytes is lost", {2, "203.0.113.10", 0, 0, 0, rsEcho, true}, "timeout", false, true},
        {"time-out", {3, "", 0, 300, 0, rsTimeOut, true}, "timeout", false, false},
        {"unreachable", {4, "198.51.100.2", 88, 1, 64, rsErrorUnreachable, true}, "unreachable", false, true},
        {"a trace's hop", {5, "192.0.2.1", 88, 1, 64, rsErrorTTLExceeded, false}, "ttl-expired", true, true},
        {"a ping's expired echo",
         {6, "192.0.2.1", 88, 1, 64, rsErrorTTLExceeded, true},
         "ttl-expired",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const TExportRow row = ExportRowOf(At(1000), c.echo, QStringLiteral("target.kelvaro.test"));
        EXPECT_EQ(row.address, "target.kelvaro.test");
        EXPECT_EQ(row.number, c.echo.Number);
        EXPECT_EQ(row.outcome, c.outcome);
        EXPECT_EQ(row.tripUs.has_value(), c.hasTrip);
        if (c.hasTrip) {
            EXPECT_EQ(*row.tripUs, c.echo.TripUs);
        }
        EXPECT_EQ(row.bytes.has_value(), c.hasReply);
        EXPECT_EQ(row.ttl.has_value(), c.hasReply);
        EXPECT_EQ(row.from, c.echo.From);
    }
}

TEST(RunExport, CsvReadBackByACsvReader)
{
    std::vector<TExportRow> rows;
    TExportRow plain;
    plain.at = At(1'765'000'000'123);
    plain.number = 1;
    plain.address = "203.0.113.10";
    plain.from = "203.0.113.10";
    plain.bytes = 1044;
    plain.tripUs = 7'000;
    plain.ttl = 62;
    plain.outcome = "reply";
    rows.push_back(plain);
    TExportRow awkward = plain;
    awkward.number = 2;
    awkward.address = QStringLiteral("host,with \"quotes\", commas\nand a break");
    awkward.from.clear();
    awkward.bytes.reset();
    awkward.tripUs.reset();
    awkward.ttl.reset();
    awkward.outcome = "timeout";
    rows.push_back(awkward);

    const QByteArray csv = ExportCsv(rows);
    EXPECT_TRUE(csv.startsWith("time,sequence,address,from,bytes,trip_ms,ttl,outcome\r\n"));
    const QJsonArray table = ReadWithPythonCsv(csv);
    ASSERT_EQ(table.size(), 3);
    const QJsonArray first = table[1].toArray();
    const QJsonArray second = table[2].toArray();
    ASSERT_EQ(first.size(), 8);
    ASSERT_EQ(second.size(), 8);
    // The time has its date and offset, and reads back as the same moment.
    EXPECT_EQ(QDateTime::fromString(first[0].toString(), Qt::ISODateWithMs).toMSecsSinceEpoch(), 1'765'000'000'123);
    EXPECT_EQ(first[1].toString(), "1");
    EXPECT_EQ(first[4].toString(), "1044");
    EXPECT_EQ(first[5].toString(), "7.000");
    EXPECT_EQ(first[6].toString(), "62");
    EXPECT_EQ(second[2].toString(), awkward.address);
    for (int column : {3, 4, 5, 6})
        EXPECT_EQ(second[column].toString(), "") << column;
    EXPECT_EQ(second[7].toString(), "timeout");
}

TEST(RunExport, JsonHasTheSameFieldsWithNulls)
{
    TExportRow lost;
    lost.at = At(5000);
    lost.address = "a\"b";
    lost.outcome = "lost";
    const QJsonDocument doc = QJsonDocument::fromJson(ExportJson({lost}));
    ASSERT_TRUE(doc.isArray());
    const QJsonObject o = doc.array().at(0).toObject();
    EXPECT_EQ(o.keys().size(), 8);
    EXPECT_EQ(o["address"].toString(), "a\"b");
    for (const char* key : {"sequence", "from", "bytes", "trip_ms", "ttl"})
        EXPECT_TRUE(o[key].isNull()) << key;
    EXPECT_EQ(QDateTime::fromString(o["time"].toString(), Qt::ISODateWithMs).toMSecsSinceEpoch(), 5000);
}

// Trips in ms to the microsecond: three places in the CSV's text, the same
// value as a JSON number written no longer than it needs.
TEST(RunExport, TripsInMillisecondsWithThreePlaces)
{
    const struct {
        uint32_t us;
        const char* csv;
        const char* json;
    } cases[] = {
        {0, "0.000", "0"},
        {2, "0.002", "0.002"},
        {42, "0.042", "0.042"},
        {140, "0.140", "0.14"},
        {999, "0.999", "0.999"},
        {1'000, "1.000", "1"},
        {12'345, "12.345", "12.345"},
        {3'000'000, "3000.000", "3000"},
    };
    std::vector<TExportRow> rows;
    for (const auto& c : cases) {
        EXPECT_EQ(ExportTripText(c.us), QString::fromLatin1(c.csv)) << c.us;
        TExportRow row;
        row.at = At(1000);
        row.address = "192.0.2.1";
        row.tripUs = c.us;
        row.outcome = "reply";
        rows.push_back(row);
    }
    const QJsonArray table = ReadWithPythonCsv(ExportCsv(rows));
    const QByteArray json = ExportJson(rows);
    const QJsonArray objects = QJsonDocument::fromJson(json).array();
    ASSERT_EQ(table.size(), std::ssize(cases) + 1);
    ASSERT_EQ(objects.size(), std::ssize(cases));
    for (int i = 0; i < std::ssize(cases); ++i) {
        SCOPED_TRACE(cases[i].us);
        EXPECT_EQ(table[i + 1].toArray()[5].toString(), QString::fromLatin1(cases[i].csv));
        EXPECT_EQ(objects[i].toObject()["trip_ms"].toDouble(), QByteArray(cases[i].json).toDouble());
        EXPECT_TRUE(json.contains("\"trip_ms\": " + QByteArray(cases[i].json) + ",")) << json.toStdString();
    }
}

TEST(RunExport, FormatFollowsTheEnding)
{
    EXPECT_EQ(ExportFormatOf("/tmp/a.csv"), TExportFormat::Csv);
    EXPECT_EQ(ExportFormatOf("/tmp/a.CSV"), TExportFormat::Csv);
    EXPECT_EQ(ExportFormatOf("/tmp/a.json"), TExportFormat::Json);
    EXPECT_EQ(ExportFormatOf("/tmp/a.txt"), TExportFormat::Text);
    EXPECT_EQ(ExportFormatOf("/tmp/a.log"), TExportFormat::Text);
    EXPECT_EQ(ExportFormatOf("/tmp/csv"), TExportFormat::Text);
}

} // namespace
