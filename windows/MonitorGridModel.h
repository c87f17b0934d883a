#pragma once
// The monitor grid's rows: one per monitor, in the order the monitors were
// added, each found by the key its owner chose, then the blank row the grid
// always shows last. A row holds figures, not texts: its cells are made when
// a view asks for them, so a grid nobody sees costs no text at all. Main
// thread.
#include <QAbstractTableModel>
#include <QHash>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvaro {

// The grid's columns, after their headings; colAddress has none.
enum TGridColumn : int {
    colAddress = 0,
    colLongestTrip,
    colShortestTrip,
    colAverageTrip,
    colPacketsLost,
    colLastTrip,
    colTrend,
    colCount
};

// What a monitor's row shows after its latest echo; times in ms.
struct TGridFigures {
    int64_t longest = 0;
    int64_t shortest = 0;
    int64_t average = 0;
    int64_t lastTrip = 0;
    int64_t sent = 0;
    int64_t received = 0;
    // "=" normal, "-" slow, "!" failed: the latest replies' marks, oldest first.
    QString trend;
};

class TMonitorGridModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TMonitorGridModel(QObject* parent = nullptr);

    // Appends a row for the key with the address and no figures yet. Key 0
    // means no row and a key already there keeps its row: both give false.
    bool AddRow(quint64 key, const QString& address);
    // The rows after it move up one place with their figures.
    void RemoveRow(quint64 key);
    // Tells the views of the one row; a key without a row is ignored.
    void SetFigures(quint64 key, const TGridFigures& figures);
    // The key's row, -1 when it has none.
    int RowOf(quint64 key) const;
    // The monitors' rows, without the blank one.
    int MonitorRows() const { return int(rows_.size()); }

    // The monitors' rows and the blank last row.
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct TRow {
        quint64 key = 0;
        QString address;
        std::optional<TGridFigures> figures; // none until the first echo
    };
    QString Text(int row, int column) const;

    std::vector<TRow> rows_;
    QHash<quint64, int> rowOf_;
};

} // namespace kelvaro
