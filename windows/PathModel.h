#pragma once
// The path window's table: one row per hop, a view of the path's figures.
#include "board/PathFigures.h"
#include "windows/RunExport.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>

namespace kelvaro {

class TPathModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TColumn {
        colHop,
        colHost,
        colLoss,
        colSent,
        colReceived,
        colLast,
        colBest,
        colAverage,
        colWorst,
        colDeviation,
        colCount
    };

    explicit TPathModel(QObject* parent = nullptr);

    // Counts one echo; returns the route change it shows, if any.
    std::optional<TRouteChange> Apply(const TPathEvent& event);
    void Reset();
    const TPathFigures& Figures() const { return figures_; }
    // The display options' font and colours: rows with loss take the error
    // colour, the destination's row the bold face.
    void SetDisplay(const QFont& font, const QColor& normal, const QColor& error);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // A cell's text as the table shows it, also for saving.
    static QString CellText(const THopFigures& hop, int column);
    static QString Heading(int column);

    // The table as a file: text as it shows (CRLF line ends), CSV (RFC 4180)
    // or JSON (an array of objects with the CSV's column names; null where a
    // hop has no trip). Trips in ms to the microsecond.
    QByteArray SaveBytes(TExportFormat format) const;

private:
    TPathFigures figures_;
    QFont font_;
    QColor normal_;
    QColor error_;
};

} // namespace kelvaro
