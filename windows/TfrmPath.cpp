#include "windows/TfrmPath.h"

#include "platform/FormatText.h"
#include "platform/MainThread.h"
#include "platform/widgets/ColorBox.h"
#include "platform/widgets/Help.h"
#include "platform/widgets/MessageBox.h"
#include "probe/PathThread.h"
#include "windows/PathCellDelegate.h"
#include "windows/PathTripGraph.h"
#include "windows/SaveOutput.h"
#include "windows/TForm3.h"

#include <QAbstractItemDelegate>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <algorithm>

namespace kelvaro {

// Both sinks of the run: what it posts crosses into the main thread, where
// it reaches the window if the window is still there.
class TfrmPath::TSink : public TPathSink, public TRunSink {
public:
    TSink(TfrmPath* window, std::shared_ptr<bool> alive) : window_(window), alive_(std::move(alive)) {}
    void Post(TPathEvent event) override
    {
        PostToMainThread([window = window_, alive = alive_, event = std::move(event)] {
            if (*alive)
                window->Apply(event);
        });
    }
    void PostTogether(std::vector<TPathEvent> events) override
    {
        PostToMainThread([window = window_, alive = alive_, events = std::move(events)] {
            if (*alive)
                window->Apply(events);
        });
    }
    void Post(TRunEvent event) override
    {
        PostToMainThread([window = window_, alive = alive_, event = std::move(event)] {
            if (*alive)
                window->WriteLine(event.Message, event.Failed);
        });
    }
    void Ended() override {}

private:
    TfrmPath* window_;
    std::shared_ptr<bool> alive_;
};

namespace {

QList<int> pathColumnWidths;
std::optional<bool> pathGraphSetting;

} // namespace

QList<int> PathColumnWidths()
{
    return pathColumnWidths;
}

void SetPathColumnWidths(const QList<int>& widths)
{
    pathColumnWidths = widths;
}

std::optional<bool> PathGraphSetting()
{
    return pathGraphSetting;
}

void SetPathGraphSetting(std::optional<bool> shown)
{
    pathGraphSetting = shown;
}

bool PathGraphShown()
{
    return pathGraphSetting.value_or(true);
}

QString PathCaption(const QString& address)
{
    return Format("Path - %s", address);
}

TfrmPath::TfrmPath(TMonitorBoard& board, QWidget* parent) : QWidget(parent), board_(board)
{
    Model = new TPathModel(this);
    HopGrid = new QTableView(this);
    HopGrid->setObjectName(QStringLiteral("HopGrid"));
    HopGrid->setModel(Model);
    HopGrid->verticalHeader()->hide();
    HopGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    HopGrid->setShowGrid(false);
    // The figures' columns as the user sets them, the host taking the rest.
    HopGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    HopGrid->horizontalHeader()->setSectionResizeMode(TPathModel::colHost, QHeaderView::Stretch);
    // Rows of one height, set with the font: fitting each row to its
    // contents measured every cell's text at every answer.
    HopGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // A host too long for its column is cut short on its one line.
    HopGrid->setWordWrap(false);
    HopGrid->setItemDelegate(new TPathTextDelegate(HopGrid));
    HopGrid->setItemDelegateForColumn(TPathModel::colGraph, new TTripGraphDelegate(HopGrid));
    connect(HopGrid->horizontalHeader(), &QHeaderView::sectionResized, this, [this] {
        if (placingColumns_)
            return;
        const QHeaderView* header = HopGrid->horizontalHeader();
        const QList<int> stored = PathColumnWidths();
        QList<int> widths;
        for (int column = 0; column < TPathModel::colCount; ++column) {
            if (column == TPathModel::colHost)
                widths << 0;
            else if (header->isSectionHidden(column))
                widths << stored.value(column); // a hidden column has no width of its own to give
            else
                widths << header->sectionSize(column);
        }
        SetPathColumnWidths(widths);
    });
    HopGrid->horizontalHeader()->setHighlightSections(false);
    RouteLog = new QPlainTextEdit(this);
    RouteLog->setObjectName(QStringLiteral("RouteLog"));
    RouteLog->setReadOnly(true);
    RouteLog->setMaximumBlockCount(100);

    ResetButton = new QPushButton(QStringLiteral("Reset"), this);
    connect(ResetButton, &QPushButton::clicked, this, [this] { Guarded([this] { ResetClick(); }); });

    PopupMenu1 = new QMenu(this);
    Save1 = PopupMenu1->addAction(QStringLiteral("Save As.."));
    connect(Save1, &QAction::triggered, this, [this] { Guarded([this] { Save1Click(); }); });
    Graph1 = PopupMenu1->addAction(QStringLiteral("Trip Graph"));
    Graph1->setCheckable(true);
    connect(Graph1, &QAction::triggered, this,
            [this](bool checked) { Guarded([this, checked] { Graph1Click(checked); }); });
    HopGrid->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(HopGrid, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(HopGrid->viewport()->mapToGlobal(at)); });

    ShowGraph(PathGraphShown());
    SetHelpTopic(this, htPath);
    AddHelpKey(PopupMenu1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ResetButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 4);
    layout->addWidget(HopGrid, 1);
    layout->addWidget(RouteLog);
    layout->addLayout(buttons);
}

TfrmPath::~TfrmPath()
{
    *alive_ = false;
    Stop();
}

QSize TfrmPath::sizeHint() const
{
    return {760, 320};
}

QMdiSubWindow* TfrmPath::SubWindow() const
{
    return qobject_cast<QMdiSubWindow*>(parentWidget());
}

void TfrmPath::Start(const QString& address, int hopLimit)
{
    Stop();
    Address = address;
    ApplyDisplayOptions();
    auto sink = std::make_shared<TSink>(this, alive_);
    run_ = std::make_shared<TPathThread>(OrderFromOptions(board_.Options(), address, hopLimit), sink);
    run_->Start(board_.Engine(), sink);
}

void TfrmPath::ApplyDisplayOptions()
{
    const TOptions options = board_.Options();
    QFont font = HopGrid->font();
    if (QFontDatabase::hasFamily(options.Font))
        font.setFamily(options.Font);
    bool isNumber = false;
    const int size = options.FontSizeText().trimmed().toInt(&isNumber);
    if (isNumber && size > 0)
        font.setPointSize(size);
    HopGrid->setFont(font);
    RouteLog->setFont(font);
    // Three lines of the route's log under the table.
    RouteLog->setFixedHeight(QFontMetrics(font).lineSpacing() * 3 + 2 * RouteLog->frameWidth() + 8);
    normal_ = TColorBox::ColorAt(options.ForeColor);
    error_ = TColorBox::ColorAt(options.ErrorColor);
    const TPathDisplay display{font, normal_, TColorBox::ColorAt(options.SlowColor), error_,
                               uint32_t(std::max(options.SlowTime, 0))};
    for (QWidget* widget : {static_cast<QWidget*>(HopGrid), static_cast<QWidget*>(RouteLog)}) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Text, normal_);
        palette.setColor(QPalette::Base, TColorBox::ColorAt(options.BackColor));
        widget->setPalette(palette);
    }
    Model->SetDisplay(display);
    PlaceColumns(font);
    PlaceRows(font);
}

void TfrmPath::PlaceRows(const QFont& font)
{
    // As high as the tallest cell: a line of figures in the destination's
    // bold face, or the trip graph.
    QFont bold = font;
    bold.setBold(true);
    QStyleOptionViewItem option;
    option.initFrom(HopGrid->viewport());
    option.font = bold;
    option.fontMetrics = QFontMetrics(bold);
    option.features = QStyleOptionViewItem::HasDisplay;
    option.text = QStringLiteral("9999.99");
    const int text =
        HopGrid->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, {}, HopGrid).height();
    const int graph = HopGrid->itemDelegateForColumn(TPathModel::colGraph)->sizeHint(option, {}).height();
    QHeaderView* rows = HopGrid->verticalHeader();
    rows->setDefaultSectionSize(std::max({text, graph, rows->minimumSectionSize()}));
}

void TfrmPath::PlaceColumns(const QFont& font)
{
    const QList<int> stored = PathColumnWidths();
    // The widest text each column shows in practice.
    static const char* const samples[] = {"99 >",    "",        "100.0",   "99999",   "99999",
                                          "9999.99", "9999.99", "9999.99", "9999.99", "9999.99"};
    static_assert(std::size(samples) == TPathModel::colGraph);
    const QFontMetrics metrics(font);
    placingColumns_ = true;
    for (int column = 0; column < TPathModel::colCount; ++column) {
        if (column == TPathModel::colHost)
            continue;
        // The graph holds the last half minute at one echo a second.
        const int content = column == TPathModel::colGraph
                                ? TripGraphWidth(30)
                                : metrics.horizontalAdvance(QLatin1String(samples[column])) + 12;
        const int fitting = std::max(HopGrid->horizontalHeader()->sectionSizeHint(column), content);
        // A list stored before the graph came has no width for it.
        const int width = stored.value(column) > 0 ? stored.value(column) : fitting;
        HopGrid->horizontalHeader()->resizeSection(column, width);
    }
    placingColumns_ = false;
}

bool TfrmPath::Running() const
{
    return run_ && !run_->RunEnded();
}

void TfrmPath::Stop()
{
    if (run_)
        run_->Terminate();
    run_.reset();
}

void TfrmPath::Apply(const TPathEvent& event)
{
    const std::optional<TRouteChange> change = Model->Apply(event);
    if (change)
        WriteLine(RouteChangeLine(*change), false);
}

void TfrmPath::Apply(const std::vector<TPathEvent>& events)
{
    for (const TPathEvent& event : events)
        Apply(event);
    // They came together: the table shows them now, in one repaint.
    Model->ShowNow();
}

void TfrmPath::WriteLine(const QString& message, bool failed)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    QTextCharFormat format;
    format.setForeground(failed ? error_ : normal_);
    QTextCursor cursor(RouteLog->document());
    cursor.movePosition(QTextCursor::End);
    if (!RouteLog->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(stamp + QLatin1Char(' ') + message, format);
}

void TfrmPath::ShowGraph(bool shown)
{
    // Qt resizes a column it hides or shows when no column stretches; that
    // is not a width the user set.
    placingColumns_ = true;
    HopGrid->setColumnHidden(TPathModel::colGraph, !shown);
    placingColumns_ = false;
    Graph1->setChecked(shown);
}

void TfrmPath::Graph1Click(bool checked)
{
    SetPathGraphSetting(checked);
    QList<TfrmPath*> windows{this};
    if (QMdiSubWindow* sub = SubWindow(); sub && sub->mdiArea()) {
        windows.clear();
        for (QMdiSubWindow* child : sub->mdiArea()->subWindowList())
            if (auto* window = qobject_cast<TfrmPath*>(child->widget()))
                windows << window;
    }
    for (TfrmPath* window : windows)
        window->ShowGraph(checked);
}

void TfrmPath::ResetClick()
{
    Model->Reset();
}

TfrmPath* OpenPathWindow(QMdiArea* workspace, TMonitorBoard& board, const QIcon& icon,
                         QTreeWidgetItem* selected)
{
    if (!selected || !workspace)
        return nullptr;
    const QString address = selected->text(0);
    const QString caption = PathCaption(address);
    const QList<QMdiSubWindow*> children = workspace->subWindowList(QMdiArea::CreationOrder);
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        auto* found = qobject_cast<TfrmPath*>((*it)->widget());
        if (found && found->windowTitle() == caption) {
            workspace->setActiveSubWindow(*it);
            (*it)->raise();
            return found;
        }
    }
    auto* window = new TfrmPath(board);
    QMdiSubWindow* sub = workspace->addSubWindow(window);
    sub->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(caption);
    window->setWindowIcon(icon);
    sub->setWindowIcon(icon);
    sub->resize(window->sizeHint().boundedTo(workspace->viewport()->size()));
    sub->show();
    // Hop limit as the trace's.
    window->Start(address, 30);
    return window;
}

void TfrmPath::Save1Click()
{
    QString fileName = ChooseFileToSave(this);
    if (fileName.isEmpty())
        return;
    if (QFileInfo(fileName).suffix().isEmpty())
        fileName += QStringLiteral(".txt");
    WriteSaveFile(fileName, Model->SaveBytes(ExportFormatOf(fileName)));
}

void TfrmPath::closeEvent(QCloseEvent* event)
{
    Stop();
    QWidget::closeEvent(event);
}

} // namespace kelvaro
