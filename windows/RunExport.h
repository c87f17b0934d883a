#pragma once
// A probe window's echoes as CSV or JSON, for spreadsheets and scripts: one
// row per echo with its time and date, what went out and what came back.
#include "history/HistoryStore.h"
#include "probe/RunEvents.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

#include <optional>
#include <vector>

namespace kelvaro {

struct TExportRow {
    QDateTime at; // when the echo ended
    std::optional<uint32_t> number; // the run's echoes counted from 1
    QString address;                // the window's address, as the user typed it
    QString from;                   // who answered
    std::optional<int> bytes;
    std::optional<uint32_t> tripUs; // microseconds; absent when lost
    std::optional<int> ttl;         // of the reply
    QString outcome;                // reply, timeout, unreachable, ttl-expired, ...
};

// The row of an echo a run reported; address is the window's, as the user typed it.
TExportRow ExportRowOf(const QDateTime& at, const TEchoRecord& echo, const QString& address);
// The outcome's word in the export.
QString OutcomeName(TReplyStatusTypes kind, bool lost);
// A trip in microseconds as the export's ms with three places: 42 is "0.042".
QString ExportTripText(uint32_t microseconds);

// What CSV and JSON of a window hold: the run's echoes and, for a monitor,
// its history over a span, which is read apart (off the main thread).
struct TExportSource {
    std::vector<TExportRow> own; // the window's rows, oldest first
    bool withHistory = false;
    QString address;              // whose history
    int64_t fromMs = 0, toMs = 0; // the history's span [from, to)
};

// The rows saved: the history's samples, then the window's own from the
// history's span on (all of them without history).
std::vector<TExportRow> ExportRowsOf(const TExportSource& source, const QVector<THistorySample>& history);

enum class TExportFormat { Text, Csv, Json };
// By the file name's suffix: ".csv", ".json", anything else is text.
TExportFormat ExportFormatOf(const QString& fileName);

// A CSV field, quoted where it holds a comma, a quote or a line break.
QString CsvField(const QString& text);

// RFC 4180: a header line, CRLF line ends, fields quoted where they hold a
// comma, a quote or a line break. Times are local with their UTC offset;
// trips are in ms with three places, to the microsecond ("0.042").
QByteArray ExportCsv(const std::vector<TExportRow>& rows);
// An array of objects with the CSV's column names; absent figures are null.
// A trip is a number of ms to the microsecond, written as short as it reads
// back exactly (0.042, 12.5).
QByteArray ExportJson(const std::vector<TExportRow>& rows);
// ExportCsv or ExportJson by the format; Text is not made here.
QByteArray ExportBytes(TExportFormat format, const std::vector<TExportRow>& rows);

} // namespace kelvaro
