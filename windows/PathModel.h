#pragma once
// The path window's table: one row per hop, a view of the path's figures.
#include "board/PathFigures.h"
#include "windows/RunExport.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QTimer>

#include <array>
#include <vector>

namespace kelvaro {

// How the table draws: the display options' font and colours, and their slow
// time (ms) from which a trip takes the slow colour in the trip graph.
struct TPathDisplay {
    QFont Font;
    QColor Normal;
    QColor Slow;
    QColor Error;
    uint32_t SlowTimeMs = 10;
};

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
        colGraph, // the recent trips, drawn by TTripGraphDelegate
        colCount
    };

    explicit TPathModel(QObject* parent = nullptr);

    // A cycle's echoes go out together and their answers mostly come within
    // this many ms of each other: the cells they change are told to the view
    // together, this long after the first of them, so that it repaints once.
    static constexpr int kShowDelayMs = 100;

    // Counts one echo at once; returns the route change it shows, if any.
    // A new hop's row shows at once, the figures of a row already there
    // with the other answers that come within kShowDelayMs: only the cells
    // whose text or colour changed, and the trip graph.
    std::optional<TRouteChange> Apply(const TPathEvent& event);
    // What waits to be shown, shown now.
    void ShowNow();
    void Reset();
    const TPathFigures& Figures() const { return figures_; }
    // Rows with loss take the error colour, the destination's row the bold face.
    void SetDisplay(const TPathDisplay& display);
    const TPathDisplay& Display() const { return display_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // A cell's text as the table shows it, also for saving.
    static QString CellText(const THopFigures& hop, int column);
    static QString Heading(int column);
    // What the trip graph's cell says on hovering: how many echoes it shows,
    // the highest trip among them and how many were lost.
    static QString GraphTip(const THopFigures& hop);

    // The table as a file, the graph left out: text as it shows (CRLF line ends), CSV (RFC 4180)
    // or JSON (an array of objects with the CSV's column names; null where a
    // hop has no trip). Trips in ms to the microsecond.
    QByteArray SaveBytes(TExportFormat format) const;

private:
    // A row as the view was last told it: most echoes change a few of its
    // figures, and a cell repainted costs the same whether it changed or not.
    struct TShownRow {
        std::array<QString, colGraph> Texts;
        QColor Color; // the row's text colour
        bool Destination = false;
        bool Pending = false; // counted since, not yet told
    };
    TShownRow Shown(const THopFigures& hop) const;
    // The row's text colour: the error colour for a hop with loss.
    QColor RowColor(const THopFigures& hop) const;
    void Changed(int row);
    void ShowChanged();
    // Every row told as it is now.
    void ShowWhole();

    TPathFigures figures_;
    TPathDisplay display_;
    QTimer showTimer_;
    std::vector<TShownRow> shown_; // one per row
};

} // namespace kelvaro
