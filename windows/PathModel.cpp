#include "windows/PathModel.h"

#include <QFont>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <cmath>

#include <algorithm>

namespace kelvaro {

TPathModel::TPathModel(QObject* parent) : QAbstractTableModel(parent)
{
    showTimer_.setSingleShot(true);
    showTimer_.setInterval(kShowDelayMs);
    connect(&showTimer_, &QTimer::timeout, this, &TPathModel::ShowChanged);
}

std::optional<TRouteChange> TPathModel::Apply(const TPathEvent& event)
{
    const std::size_t before = figures_.Hops().size();
    // A new hop's row goes where its number puts it.
    int row = 0;
    while (row < int(before) && figures_.Hops()[row].Hop < event.Hop)
        ++row;
    const bool added = row == int(before) || figures_.Hops()[row].Hop != event.Hop;
    if (added) {
        beginInsertRows({}, row, row);
        std::optional<TRouteChange> change = figures_.Apply(event);
        shown_.insert(shown_.begin() + row, Shown(figures_.Hops()[std::size_t(row)]));
        endInsertRows();
        return change;
    }
    std::optional<TRouteChange> change = figures_.Apply(event);
    Changed(row);
    return change;
}

TPathModel::TShownRow TPathModel::Shown(const THopFigures& hop) const
{
    TShownRow row;
    for (int column = 0; column < colGraph; ++column)
        row.Texts[std::size_t(column)] = CellText(hop, column);
    row.Color = RowColor(hop);
    row.Destination = hop.Destination;
    return row;
}

QColor TPathModel::RowColor(const THopFigures& hop) const
{
    return hop.Sent > hop.Received ? display_.Error : display_.Normal;
}

void TPathModel::Changed(int row)
{
    shown_[std::size_t(row)].Pending = true;
    if (!showTimer_.isActive())
        showTimer_.start();
}

void TPathModel::ShowNow()
{
    showTimer_.stop();
    ShowChanged();
}

void TPathModel::ShowChanged()
{
    for (int row = 0; row < int(shown_.size()); ++row) {
        TShownRow& told = shown_[std::size_t(row)];
        if (!told.Pending)
            continue;
        TShownRow now = Shown(figures_.Hops()[std::size_t(row)]);
        // The colour and the face are the whole row's.
        const bool wholeRow = now.Color != told.Color || now.Destination != told.Destination;
        // Each run of changed cells as one change; the graph has a new echo.
        int first = -1;
        for (int column = 0; column <= colGraph; ++column) {
            const bool changed = column == colGraph || wholeRow ||
                                 now.Texts[std::size_t(column)] != told.Texts[std::size_t(column)];
            if (changed && first < 0)
                first = column;
            if (first >= 0 && (!changed || column == colGraph)) {
                const int last = changed ? column : column - 1;
                emit dataChanged(index(row, first), index(row, last));
                first = -1;
            }
        }
        told = std::move(now);
    }
}

void TPathModel::ShowWhole()
{
    // What waits to be told is told with it.
    for (std::size_t row = 0; row < shown_.size(); ++row)
        shown_[row] = Shown(figures_.Hops()[row]);
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, colCount - 1));
}

void TPathModel::Reset()
{
    figures_.Reset();
    ShowWhole();
}

void TPathModel::SetDisplay(const TPathDisplay& display)
{
    display_ = display;
    ShowWhole();
}

int TPathModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(figures_.Hops().size());
}

int TPathModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : colCount;
}

QString TPathModel::Heading(int column)
{
    switch (column) {
    case colHop:
        return QStringLiteral("Hop");
    case colHost:
        return QStringLiteral("Host");
    case colLoss:
        return QStringLiteral("Loss %");
    case colSent:
        return QStringLiteral("Sent");
    case colReceived:
        return QStringLiteral("Recv");
    case colLast:
        return QStringLiteral("Last");
    case colBest:
        return QStringLiteral("Best");
    case colAverage:
        return QStringLiteral("Avg");
    case colWorst:
        return QStringLiteral("Worst");
    case colDeviation:
        return QStringLiteral("StDev");
    case colGraph:
        return QStringLiteral("Trips");
    }
    return {};
}

QString TPathModel::CellText(const THopFigures& hop, int column)
{
    const bool trips = hop.Received > 0;
    switch (column) {
    case colHop:
        // The destination's row is marked.
        return hop.Destination ? QStringLiteral("%1 >").arg(hop.Hop) : QString::number(hop.Hop);
    case colHost: {
        if (hop.Address.isEmpty())
            return QStringLiteral("(no answer)");
        QString text =
            hop.Name.isEmpty() ? hop.Address : QStringLiteral("%1 [%2]").arg(hop.Address, hop.Name);
        if (!hop.PreviousAddress.isEmpty())
            text += QStringLiteral(" (was %1)").arg(hop.PreviousAddress);
        return text;
    }
    case colLoss:
        return QString::number(hop.LossPercent(), 'f', 1);
    case colSent:
        return QString::number(hop.Sent);
    case colReceived:
        return QString::number(hop.Received);
    case colLast:
        return trips ? TripText(hop.LastUs) : QString();
    case colBest:
        return trips ? TripText(hop.BestUs) : QString();
    case colAverage:
        return trips ? TripText(hop.MeanUs) : QString();
    case colWorst:
        return trips ? TripText(hop.WorstUs) : QString();
    case colDeviation:
        return trips ? TripText(hop.DeviationUs()) : QString();
    }
    return {};
}

QString TPathModel::GraphTip(const THopFigures& hop)
{
    const TTripRing& recent = hop.Recent;
    if (recent.Size() == 0)
        return {};
    int lost = 0;
    uint32_t highest = 0;
    for (int i = 0; i < recent.Size(); ++i) {
        if (recent.LostAt(i))
            ++lost;
        else
            highest = std::max(highest, recent.TripAt(i));
    }
    QString tip = QStringLiteral("Last %1 echoes: ").arg(recent.Size());
    if (lost < recent.Size())
        tip += QStringLiteral("highest %1 ms, ").arg(TripText(double(highest)));
    return tip + QStringLiteral("%1 lost").arg(lost);
}

QVariant TPathModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const THopFigures& hop = figures_.Hops()[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        return CellText(hop, index.column());
    case Qt::ToolTipRole:
        return index.column() == colGraph ? QVariant(GraphTip(hop)) : QVariant();
    case Qt::TextAlignmentRole:
        return index.column() == colHost ? QVariant(Qt::AlignLeft | Qt::AlignVCenter)
                                         : QVariant(Qt::AlignRight | Qt::AlignVCenter);
    case Qt::ForegroundRole: {
        const QColor color = RowColor(hop);
        return color.isValid() ? QVariant(color) : QVariant();
    }
    case Qt::FontRole:
        if (hop.Destination) {
            QFont font = display_.Font;
            font.setBold(true);
            return font;
        }
        return {};
    }
    return {};
}

namespace {

const char* const kFileColumns[] = {"hop",          "destination", "address",  "name",    "previous_address",
                                    "loss_percent", "sent",        "received", "last_ms", "best_ms",
                                    "avg_ms",       "worst_ms",    "stdev_ms"};

QJsonValue Ms(bool present, double microseconds)
{
    return present ? QJsonValue(std::round(microseconds) / 1000.0) : QJsonValue();
}

QString MsText(bool present, double microseconds)
{
    return present ? QString::number(std::round(microseconds) / 1000.0, 'f', 3) : QString();
}

} // namespace

QByteArray TPathModel::SaveBytes(TExportFormat format) const
{
    const std::vector<THopFigures>& hops = figures_.Hops();
    if (format == TExportFormat::Json) {
        QJsonArray rows;
        for (const THopFigures& hop : hops) {
            const bool trips = hop.Received > 0;
            const QJsonValue values[] = {hop.Hop,
                                         hop.Destination,
                                         hop.Address.isEmpty() ? QJsonValue() : QJsonValue(hop.Address),
                                         hop.Name.isEmpty() ? QJsonValue() : QJsonValue(hop.Name),
                                         hop.PreviousAddress.isEmpty() ? QJsonValue()
                                                                       : QJsonValue(hop.PreviousAddress),
                                         std::round(hop.LossPercent() * 10) / 10,
                                         qint64(hop.Sent),
                                         qint64(hop.Received),
                                         Ms(trips, hop.LastUs),
                                         Ms(trips, hop.BestUs),
                                         Ms(trips, hop.MeanUs),
                                         Ms(trips, hop.WorstUs),
                                         Ms(trips, hop.DeviationUs())};
            QJsonObject row;
            for (std::size_t i = 0; i < std::size(kFileColumns); ++i)
                row.insert(QLatin1String(kFileColumns[i]), values[i]);
            rows.append(row);
        }
        return QJsonDocument(rows).toJson(QJsonDocument::Indented);
    }
    QStringList lines;
    if (format == TExportFormat::Csv) {
        QStringList header;
        for (const char* column : kFileColumns)
            header << QLatin1String(column);
        lines << header.join(QLatin1Char(','));
        for (const THopFigures& hop : hops) {
            const bool trips = hop.Received > 0;
            lines << QStringList{QString::number(hop.Hop),
                                 hop.Destination ? QStringLiteral("true") : QStringLiteral("false"),
                                 CsvField(hop.Address),
                                 CsvField(hop.Name),
                                 CsvField(hop.PreviousAddress),
                                 QString::number(hop.LossPercent(), 'f', 1),
                                 QString::number(hop.Sent),
                                 QString::number(hop.Received),
                                 MsText(trips, hop.LastUs),
                                 MsText(trips, hop.BestUs),
                                 MsText(trips, hop.MeanUs),
                                 MsText(trips, hop.WorstUs),
                                 MsText(trips, hop.DeviationUs())}
                         .join(QLatin1Char(','));
        }
    } else {
        // Columns as wide as their widest text; the host's to the left.
        std::vector<QStringList> cells(hops.size() + 1);
        std::vector<qsizetype> widths(colGraph, 0);
        for (int column = 0; column < colGraph; ++column) {
            cells[0] << Heading(column);
            for (std::size_t row = 0; row < hops.size(); ++row)
                cells[row + 1] << CellText(hops[row], column);
            for (const QStringList& row : cells)
                widths[column] = std::max(widths[column], row[column].size());
        }
        for (const QStringList& row : cells) {
            QStringList padded;
            for (int column = 0; column < colGraph; ++column)
                padded << (column == colHost ? row[column].leftJustified(widths[column])
                                             : row[column].rightJustified(widths[column]));
            lines << padded.join(QStringLiteral("  ")).trimmed();
        }
    }
    return (lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

QVariant TPathModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return Heading(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

} // namespace kelvaro
