#include "windows/MonitorGridModel.h"

#include "windows/RunOutput.h"

namespace kelvaro {

namespace {

const char* const kHeadings[colCount] = {
    "", "Longest Trip", "Shortest Trip", "Average Trip", "Packets Lost", "Last Trip", "Trend"};

} // namespace

TMonitorGridModel::TMonitorGridModel(QObject* parent) : QAbstractTableModel(parent) {}

bool TMonitorGridModel::AddRow(quint64 key, const QString& address)
{
    if (key == 0 || rowOf_.contains(key))
        return false;
    // As the grid always did: the blank last row takes the address and a new
    // blank row comes below it, so a selection there stays where it was.
    const int row = int(rows_.size());
    beginInsertRows({}, row + 1, row + 1);
    rows_.push_back({key, address, std::nullopt});
    rowOf_.insert(key, row);
    endInsertRows();
    emit dataChanged(index(row, 0), index(row, colCount - 1), {Qt::DisplayRole, Qt::ToolTipRole});
    return true;
}

void TMonitorGridModel::RemoveRow(quint64 key)
{
    const int row = RowOf(key);
    if (row < 0)
        return;
    beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + row);
    rowOf_.remove(key);
    for (int later = row; later < int(rows_.size()); ++later)
        rowOf_[rows_[later].key] = later;
    endRemoveRows();
}

void TMonitorGridModel::SetFigures(quint64 key, const TGridFigures& figures)
{
    const int row = RowOf(key);
    if (row < 0)
        return;
    rows_[row].figures = figures;
    emit dataChanged(index(row, colLongestTrip), index(row, colTrend), {Qt::DisplayRole});
}

int TMonitorGridModel::RowOf(quint64 key) const
{
    return rowOf_.value(key, -1);
}

int TMonitorGridModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows_.size()) + 1;
}

int TMonitorGridModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : colCount;
}

QString TMonitorGridModel::Text(int row, int column) const
{
    if (row < 0 || row >= int(rows_.size()))
        return {};
    const TRow& r = rows_[row];
    if (column == colAddress)
        return r.address;
    if (!r.figures)
        return {};
    const TGridFigures& f = *r.figures;
    switch (column) {
    case colLongestTrip:
        return MillisecondsText(f.longest);
    case colShortestTrip:
        return MillisecondsText(f.shortest);
    case colAverageTrip:
        return MillisecondsText(f.average);
    case colPacketsLost:
        return QStringLiteral("%1 of %2").arg(f.sent - f.received).arg(f.sent);
    case colLastTrip:
        return MillisecondsText(f.lastTrip);
    case colTrend:
        return f.trend;
    default:
        return {};
    }
}

QVariant TMonitorGridModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    if (role == Qt::DisplayRole)
        return Text(index.row(), index.column());
    // An IPv6 address is elided in its cell; the whole of it is one hover away.
    if (role == Qt::ToolTipRole && index.column() == colAddress) {
        const QString address = Text(index.row(), colAddress);
        if (address.contains(QLatin1Char(':')))
            return address;
    }
    return {};
}

QVariant TMonitorGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= colCount)
        return {};
    return QString::fromLatin1(kHeadings[section]);
}

Qt::ItemFlags TMonitorGridModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // The address column is fixed: it takes no part in a selection.
    return index.column() == colAddress ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

} // namespace kelvaro
