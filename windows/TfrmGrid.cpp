#include "windows/TfrmGrid.h"

#include "board/MonitorBoard.h"
#include "board/RunLines.h"

#include "windows/WindowFonts.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace kelvaro {

namespace {

const QColor kFixedColor(0xA6, 0xCA, 0xF0); // sky blue
const QColor kGridColor(Qt::black);
const QColor kFontColor(Qt::white);
const QColor kErrorMarkColor(0xFF, 0x00, 0x00);
const QColor kSlowMarkColor(0xFF, 0xFF, 0x00);
const QColor kNormalMarkColor(0x00, 0x80, 0x00);
constexpr int kGridFontPixels = 15;
constexpr int kIpv6AddressChars = 30;

// Grid rows 1 and on are drawn through the table's delegate.
class TGridDelegate : public QStyledItemDelegate {
public:
    TGridDelegate(TfrmGrid* grid, QObject* parent) : QStyledItemDelegate(parent), grid_(grid) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        TGridDrawState state;
        state.fixed = index.column() == colAddress;
        state.selected = option.state.testFlag(QStyle::State_Selected);
        state.focused = option.state.testFlag(QStyle::State_HasFocus);
        grid_->StringGrid1DrawCell(painter, index.column(), index.row() + 1, option.rect, state);
    }

private:
    TfrmGrid* grid_;
};

// Row 0, the headings: fixed cells with the lines a table draws between cells.
class TGridHeader : public QHeaderView {
public:
    TGridHeader(TfrmGrid* grid, QWidget* parent) : QHeaderView(Qt::Horizontal, parent), grid_(grid) {}

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override
    {
        if (!rect.isValid())
            return;
        const QRect cell = rect.adjusted(0, 0, -1, -1);
        TGridDrawState state;
        state.fixed = true;
        grid_->StringGrid1DrawCell(painter, logicalIndex, 0, cell, state);
        painter->save();
        QStyleOptionViewItem option;
        option.initFrom(grid_->StringGrid1);
        const auto lineColor = static_cast<QRgb>(grid_->StringGrid1->style()->styleHint(
            QStyle::SH_Table_GridLineColor, &option, grid_->StringGrid1));
        painter->setPen(QColor::fromRgba(lineColor));
        painter->drawLine(rect.topRight(), rect.bottomRight());
        painter->drawLine(rect.bottomLeft(), rect.bottomRight());
        painter->restore();
    }

private:
    TfrmGrid* grid_;
};

} // namespace

TfrmGrid::TfrmGrid(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Monitor Grid"));
    setFont(Tahoma(14));

    model_ = new TMonitorGridModel(this);
    StringGrid1 = new QTableView(this);
    StringGrid1->setFont(Tahoma(kGridFontPixels));
    QPalette palette = StringGrid1->palette();
    palette.setColor(QPalette::Base, kGridColor);
    palette.setColor(QPalette::Window, kGridColor);
    palette.setColor(QPalette::Text, kFontColor);
    StringGrid1->setPalette(palette);

    auto* header = new TGridHeader(this, StringGrid1);
    StringGrid1->setHorizontalHeader(header);
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(1);
    header->setDefaultSectionSize(kDefaultColWidth);
    header->setFixedHeight(kDefaultRowHeight);
    header->setAutoFillBackground(true);
    header->setPalette(palette);

    StringGrid1->verticalHeader()->hide();
    StringGrid1->verticalHeader()->setMinimumSectionSize(1);
    StringGrid1->verticalHeader()->setDefaultSectionSize(kDefaultRowHeight);
    StringGrid1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    StringGrid1->setShowGrid(true);
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGrid1->setSelectionMode(QAbstractItemView::ContiguousSelection);
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectItems);
    StringGrid1->setTabKeyNavigation(true);
    StringGrid1->setWordWrap(false);
    StringGrid1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    StringGrid1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    StringGrid1->setItemDelegate(new TGridDelegate(this, StringGrid1));
    StringGrid1->setModel(model_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(StringGrid1);
}

TfrmGrid* TfrmGrid::CreateIn(QMdiArea* workspace)
{
    auto* grid = new TfrmGrid;
    QMdiSubWindow* sub = workspace->addSubWindow(grid);
    sub->installEventFilter(grid);
    sub->resize(472, 240);
    sub->move(0, 0);
    sub->show();
    return grid;
}

void TfrmGrid::Follow(TMonitorBoard& board)
{
    connect(&board, &TMonitorBoard::MonitorAdded, this,
            [this, &board](TRunId id) { model_->AddRow(id, board.State(id)->Address); });
    connect(&board, &TMonitorBoard::MonitorChanged, this, [this, &board](TRunId id) {
        if (const TRunState* state = board.State(id)) {
            const TRunFigures& f = state->Shown;
            model_->SetFigures(id, {f.longest, f.shortest, f.average, state->LastTrip, f.sent, f.received,
                                    state->Trend});
        }
    });
    connect(&board, &TMonitorBoard::MonitorRemoved, this, [this](TRunId id) { model_->RemoveRow(id); });
    board.SetOverviewInView([grid = QPointer<TfrmGrid>(this)] { return grid && grid->InView(); });
}

int TfrmGrid::RowOf(uint64_t monitor) const
{
    return model_->RowOf(monitor) + 1;
}

QMdiSubWindow* TfrmGrid::SubWindow() const
{
    return qobject_cast<QMdiSubWindow*>(parentWidget());
}

QString TfrmGrid::CellText(int column, int row) const
{
    const QVariant text =
        row == 0 ? model_->headerData(column, Qt::Horizontal) : model_->data(model_->index(row - 1, column));
    return text.toString();
}

int TfrmGrid::RowCount() const
{
    return model_->rowCount() + 1;
}

int TfrmGrid::ColWidths(int column) const
{
    return StringGrid1->columnWidth(column);
}

void TfrmGrid::SetColWidths(int column, int width)
{
    StringGrid1->setColumnWidth(column, width);
}

int TfrmGrid::RowHeights(int row) const
{
    return row == 0 ? StringGrid1->horizontalHeader()->height() : StringGrid1->rowHeight(row - 1);
}

void TfrmGrid::StringGrid1DrawCell(QPainter* painter, int column, int row, const QRect& rect,
                                   TGridDrawState state)
{
    painter->save();

    // The default drawing: the grid's font afresh for every cell, the cell's
    // background, the text 2 pixels in from the left and top edges.
    QFont font = StringGrid1->font();
    QColor textColor = kFontColor;
    QColor background = kGridColor;
    const QPalette::ColorGroup group = StringGrid1->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
    if (state.fixed) {
        background = kFixedColor;
    } else if (state.selected && !state.focused) {
        background = StringGrid1->palette().color(group, QPalette::Highlight);
        textColor = StringGrid1->palette().color(group, QPalette::HighlightedText);
    }
    const QString text = CellText(column, row);
    painter->setFont(font);
    painter->setPen(textColor);
    painter->fillRect(rect, background);
    // An IPv6 address too long for its cell keeps its start and its end,
    // which tell hosts apart.
    const bool ipv6 = column == colAddress && row > 0 && text.contains(QLatin1Char(':'));
    const QString shown = ipv6 ? painter->fontMetrics().elidedText(text, Qt::ElideMiddle, rect.width() - 2) : text;
    painter->drawText(rect.adjusted(2, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);

    // 1. Data cells: Courier New, the default text wiped, the offset that
    //    centres the text in the row's height.
    int offset = 0;
    if (!state.fixed) {
        font = CourierNew(kGridFontPixels);
        painter->setFont(font);
        painter->fillRect(rect, background);
        offset = (QFontMetrics(font).height() - RowHeights(row)) / 2;
    }
    const QFontMetrics metrics(font);

    // 2. Columns only ever widen, to fit the widest text drawn in them.
    const int wWidth = metrics.horizontalAdvance(QLatin1Char('W'));
    int textWidth = metrics.horizontalAdvance(text);
    // Room for most IPv6 addresses, not for the longest forms at any cost.
    if (ipv6)
        textWidth = std::min(textWidth, kIpv6AddressChars * metrics.averageCharWidth());
    int columnWidth = ColWidths(column);
    if (columnWidth <= wWidth + textWidth) {
        columnWidth = textWidth + 3 * wWidth;
        SetColWidths(column, columnWidth);
    }

    const int baseline = rect.top() - offset + metrics.ascent();
    if (!state.fixed && column >= colLongestTrip && column <= colLastTrip) {
        // 3. Right-aligned with a margin of two "W" widths.
        painter->drawText(rect.left() + columnWidth - textWidth - 2 * wWidth, baseline, text);
    } else if (!state.fixed && column == colTrend) {
        // 4. One coloured mark per reply.
        int x = rect.left() + wWidth;
        for (const QChar mark : text) {
            if (mark == QLatin1Char('!'))
                painter->setPen(kErrorMarkColor);
            else if (mark == QLatin1Char('-'))
                painter->setPen(kSlowMarkColor);
            else
                painter->setPen(kNormalMarkColor);
            painter->drawText(x, baseline, QString(mark));
            x += metrics.horizontalAdvance(mark);
        }
    }

    if (state.focused && !state.fixed) {
        painter->setPen(QPen(textColor, 1, Qt::DotLine));
        painter->drawRect(rect.adjusted(0, 0, -1, -1));
    }
    painter->restore();
}

bool TfrmGrid::eventFilter(QObject* watched, QEvent* event)
{
    // The grid lives as long as the program: its close box leaves it open.
    if (watched == SubWindow() && event->type() == QEvent::Close) {
        event->ignore();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace kelvaro
