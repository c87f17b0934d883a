#include "windows/TForm3.h"

#include "graph/LatencyGraph.h"
#include "platform/Error.h"
#include "platform/MainThread.h"
#include "platform/widgets/ColorBox.h"
#include "platform/widgets/Help.h"
#include "platform/widgets/MessageBox.h"
#include "platform/widgets/SteadyScrollBar.h"
#include "history/HistoryStore.h"
#include "probe/RunMessages.h"
#include "windows/RunExport.h"
#include "windows/RunOutput.h"
#include "windows/RunView.h"
#include "windows/SaveOutput.h"
#include "windows/WindowFonts.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace kelvaro {

namespace {

// The splitter lays its panes out by their size hints when it is first shown
// and whenever its room changes; the window places the graph pane after each.
class TGraphSplitter : public QSplitter {
public:
    TGraphSplitter(QWidget* parent, std::function<void()> laidOut)
        : QSplitter(Qt::Vertical, parent), laidOut_(std::move(laidOut))
    {
    }

protected:
    bool event(QEvent* event) override
    {
        const bool handled = QSplitter::event(event);
        if (event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest)
            laidOut_();
        return handled;
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QSplitter::resizeEvent(event);
        laidOut_();
    }

private:
    std::function<void()> laidOut_;
};

// The widest reply line a new window is sized for: a full address, a long
// name and long figures.
QString WidestReplyLine()
{
    return FormatTimeStamp(QDateTime(QDate(2000, 1, 1), QTime(23, 59, 59)), false) + QLatin1String("- ") +
           FillFormat(sReplyFrom,
                      {QStringLiteral("255.255.255.255"), QStringLiteral("[host-203-0-113-255.example.net]"),
                       QStringLiteral("1044"), QStringLiteral("9999"), QStringLiteral("255")});
}

// The output lines a new window shows: a ping run of the default count and more.
constexpr int kOutputLines = 15;

// The default height of a new window's graph pane, until the user sets one.
constexpr int kGraphPaneHeight = 100;
int graphPaneHeight = kGraphPaneHeight;

QString ChooseSaveFile(QWidget* parent)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QStringList filters{QStringLiteral("Text File (*.txt)"), QStringLiteral("CSV File (*.csv)"),
                              QStringLiteral("JSON File (*.json)"), QStringLiteral("All Files (*)")};
    dialog.setNameFilters(filters);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    // A name typed without an ending gets the one of the chosen kind.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                     [&dialog, filters](const QString& filter) {
                         static const char* const suffixes[] = {"txt", "csv", "json", "txt"};
                         dialog.setDefaultSuffix(
                             QString::fromLatin1(suffixes[std::max<qsizetype>(0, filters.indexOf(filter))]));
                     });
    SetHelpTopic(&dialog, htExport);
    AddHelpKey(&dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().constFirst();
}

TSaveFileChooser& SaveFileChooser()
{
    static TSaveFileChooser chooser = ChooseSaveFile;
    return chooser;
}

} // namespace

int GraphPaneHeight()
{
    return graphPaneHeight;
}

void SetGraphPaneHeight(int height)
{
    graphPaneHeight = std::max(0, height);
}

TSaveFileChooser SetSaveFileChooser(TSaveFileChooser chooser)
{
    return std::exchange(SaveFileChooser(), chooser ? std::move(chooser) : TSaveFileChooser(ChooseSaveFile));
}

QString ChooseFileToSave(QWidget* parent)
{
    return SaveFileChooser()(parent);
}

TForm3::TForm3(TMonitorBoard& board, QWidget* parent)
    : QWidget(parent), board_(board), view_(std::make_unique<TRunView>(*this))
{
    setFont(CourierNew(11));
    SetHelpTopic(this, 100);
    CreateControls();
    CreatePopupMenu();
}

TForm3::~TForm3()
{
    // Open windows also go with the main window, without their close handling.
    LetGoOfRuns();
}

void TForm3::LetGoOfRuns()
{
    if (runId_ == 0)
        return;
    board_.SetViewer(runId_, nullptr);
    board_.Remove(std::exchange(runId_, 0));
}

bool TForm3::Running() const
{
    const TRunState* run = Run();
    return run && run->Running;
}

void TForm3::CreateControls()
{
    TasliMemo1 = new QPlainTextEdit(this);
    TasliMemo1->setReadOnly(true);
    TasliMemo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    TasliMemo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    TasliMemo1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    TasliMemo1->setUndoRedoEnabled(false);
    TasliMemo1->setContextMenuPolicy(Qt::CustomContextMenu);
    // A short window shrinks the output, never the panel below it.
    TasliMemo1->setMinimumHeight(1);
    // Each line may move the scroll bar: opaque, it repaints alone, and only
    // when it looks different.
    TasliMemo1->setVerticalScrollBar(new TSteadyScrollBar(Qt::Vertical));
    TasliMemo1->setHorizontalScrollBar(new TSteadyScrollBar(Qt::Horizontal));
    TasliMemo1->verticalScrollBar()->setAutoFillBackground(true);
    TasliMemo1->horizontalScrollBar()->setAutoFillBackground(true);

    auto* panel = new QFrame(this);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Raised);
    panel->setFixedHeight(74);
    // Opaque, so that a statistic's new value repaints the panel alone: the
    // labels are transparent over their captions, and without this each one
    // repainted the child window's frame and title beneath.
    panel->setAutoFillBackground(true);
    Panel1 = panel;

    const QFont labelFont = CourierNew(12, true);
    auto label = [&](const QString& text, int left, int top) {
        auto* l = new QLabel(text, Panel1);
        l->setFont(labelFont);
        l->move(left, top);
        l->adjustSize();
        return l;
    };
    auto staticText = [&](const QString& text, const QRect& place) {
        auto* s = new QLabel(text, Panel1);
        s->setAlignment(Qt::AlignRight | Qt::AlignTop);
        s->setGeometry(place);
        return s;
    };
    Label1 = label(QStringLiteral("Packets Sent:"), 7, 7);
    Label2 = label(QStringLiteral("Packets Received:"), 7, 21);
    Label6 = label(QStringLiteral("Packets Lost:"), 7, 36);
    Label3 = label(QStringLiteral("Longest Trip:"), 214, 7);
    Label4 = label(QStringLiteral("Shortest Trip:"), 214, 21);
    Label5 = label(QStringLiteral("Average Trip:"), 214, 36);
    stPacketsSent = staticText(QStringLiteral("0"), QRect(119, 7, 86, 17));
    stPacketsReceived = staticText(QStringLiteral("0"), QRect(119, 21, 86, 18));
    stPacketsLost = staticText(QStringLiteral("0"), QRect(119, 36, 86, 18));
    stLongestTrip = staticText(QStringLiteral("0 ms"), QRect(309, 7, 86, 17));
    stShortestTrip = staticText(QStringLiteral("0 ms"), QRect(309, 21, 86, 18));
    stAverageTrip = staticText(QStringLiteral("0 ms"), QRect(309, 36, 86, 18));
    Label1->setBuddy(stPacketsSent);
    Label2->setBuddy(stPacketsReceived);
    Label6->setBuddy(stPacketsLost);
    Label3->setBuddy(stLongestTrip);
    Label4->setBuddy(stShortestTrip);
    Label5->setBuddy(stAverageTrip);

    Button1 = new QPushButton(QStringLiteral("Reset"), Panel1);
    Button1->setGeometry(7, 52, 61, 18);
    Button1->hide();
    connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });

    stLastCleared = new QLabel(QStringLiteral("0"), Panel1);
    stLastCleared->setAlignment(Qt::AlignRight | Qt::AlignTop);
    stLastCleared->move(72, 52);
    stLastCleared->adjustSize();
    stLastCleared->hide();

    GraphSplitter = new TGraphSplitter(this, [this] { PlaceGraphPane(); });
    GraphSplitter->setChildrenCollapsible(true);
    Graph = new TLatencyGraph;
    // A click gives the graph the focus, so that F1 then opens its page.
    Graph->setFocusPolicy(Qt::ClickFocus);
    SetHelpTopic(Graph, htGraph);
    GraphSplitter->addWidget(TasliMemo1);
    GraphSplitter->addWidget(Graph);
    GraphSplitter->setCollapsible(0, false);
    GraphSplitter->setStretchFactor(0, 1);
    GraphSplitter->setStretchFactor(1, 0);
    // The user's last choice is the next window's.
    connect(GraphSplitter, &QSplitter::splitterMoved, this, [this] {
        graphPlaced_ = true;
        SetGraphPaneHeight(GraphSplitter->sizes().value(1));
    });
    connect(Graph, &TLatencyGraph::SpanChanged, this, [this] { Guarded([this] { LoadHistory(); }); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(GraphSplitter, 1);
    layout->addWidget(Panel1);

    output_ = std::make_unique<TRunOutput>(
        this, TasliMemo1,
        std::array<QLabel*, 6>{stPacketsSent, stPacketsReceived, stPacketsLost, stLongestTrip, stShortestTrip,
                               stAverageTrip});
}

void TForm3::CreatePopupMenu()
{
    PopupMenu1 = new QMenu(this);
    auto item = [this](const QString& caption, const QKeySequence& shortcut, void (TForm3::*handler)()) {
        auto* action = new QAction(caption, this);
        action->setShortcut(shortcut);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QAction::triggered, this,
                [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
        addAction(action);
        PopupMenu1->addAction(action);
        return action;
    };
    SelectAll1 =
        item(QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A), &TForm3::SelectAll1Click);
    Copy1 = item(QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), &TForm3::Copy1Click);
    N1 = PopupMenu1->addSeparator();
    Save1 = item(QStringLiteral("Save As.."), QKeySequence(Qt::CTRL | Qt::Key_S), &TForm3::Save1Click);
    SetHelpTopic(Save1, htExport);
    AddHelpKey(PopupMenu1);
    connect(TasliMemo1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(TasliMemo1->viewport()->mapToGlobal(at)); });
}

QSize TForm3::sizeHint() const
{
    // A whole reply line at the output's font, with room for the vertical scroll bar
    // that a longer run brings; the statistics beside it, whichever is wider.
    const QFontMetricsF metrics(TasliMemo1->font());
    const int margins = 2 * qCeil(TasliMemo1->document()->documentMargin()) + 2 * TasliMemo1->frameWidth();
    const int line = qCeil(metrics.horizontalAdvance(WidestReplyLine())) + 1; // and the cursor
    const int output = line + margins + TasliMemo1->verticalScrollBar()->sizeHint().width();
    const int statistics = Panel1->childrenRect().right() + 1 + Panel1->childrenRect().left();
    // A screenful of lines over the graph pane and the statistics.
    int height = qCeil(metrics.lineSpacing() * kOutputLines) + margins + Panel1->height();
    if (GraphPaneHeight() > 0)
        height += GraphSplitter->handleWidth() + GraphPaneHeight();
    return {std::max(output, statistics), height};
}

QMdiSubWindow* TForm3::SubWindow() const
{
    return qobject_cast<QMdiSubWindow*>(parentWidget());
}

void TForm3::StartRun(TProbeKind kind, bool clearFirst)
{
    // What the options say of colours, read before anything starts, so that
    // a failing read leaves nothing half made.
    const TOptions options = board_.Options();
    const QColor error = TColorBox::ColorAt(options.ErrorColor);
    const QColor normal = TColorBox::ColorAt(options.ForeColor);
    const QColor slow = TColorBox::ColorAt(options.SlowColor);
    if (runId_ != 0 && board_.State(runId_)->Kind != kind)
        LetGoOfRuns();
    if (runId_ == 0) {
        runId_ = board_.Add(kind, Address);
        board_.SetViewer(runId_, view_.get());
    }
    view_->NormalColor = normal;
    view_->SlowColor = slow;
    view_->ErrorColor = error;
    PrepareGraph(slow, error, static_cast<uint32_t>(options.SlowTime));
    board_.Start(runId_, windowTitle(), HopLimit, clearFirst);
}

void TForm3::RunEnded() {}

void TForm3::StartPing(bool clearFirst)
{
    ProbeKind = TProbeKind::Ping;
    Graph->SetMode(TGraphMode::Time);
    StartRun(TProbeKind::Ping, clearFirst);
}

void TForm3::StartTrace(bool clearFirst)
{
    ProbeKind = TProbeKind::Trace;
    // A trace's bars are its hops: a new trace starts a new row of them.
    Graph->SetMode(TGraphMode::Hops);
    Graph->Clear();
    StartRun(TProbeKind::Trace, clearFirst);
}

void TForm3::StartMonitor()
{
    ProbeKind = TProbeKind::Monitor;
    Button1->show();
    stLastCleared->show();
    Graph->SetMode(TGraphMode::Time);
    {
        // The history is asked for once, below, when the run has begun.
        const QSignalBlocker quiet(Graph);
        Graph->SetSpan(TGraphSpan::TenMinutes);
    }
    Graph->SetSpanSelectorVisible(true);
    liveFrom_ = QDateTime::currentMSecsSinceEpoch();
    StartRun(TProbeKind::Monitor, false);
    if (Graph->contextMenuPolicy() != Qt::CustomContextMenu)
        CreateHistoryMenu();
    LoadHistory();
}

void TForm3::CreateHistoryMenu()
{
    auto* menu = new QMenu(this);
    QAction* clearOne = menu->addAction(QStringLiteral("Clear History of This Address..."));
    QAction* clearAll = menu->addAction(QStringLiteral("Clear All Monitor History..."));
    connect(clearOne, &QAction::triggered, this, [this] { Guarded([this] { ClearHistory(false); }); });
    connect(clearAll, &QAction::triggered, this, [this] { Guarded([this] { ClearHistory(true); }); });
    SetHelpTopic(menu, htHistory);
    AddHelpKey(menu);
    Graph->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Graph, &QWidget::customContextMenuRequested, this, [this, menu](const QPoint& at) {
        const bool kept = board_.History() && board_.History()->Working();
        for (QAction* action : menu->actions())
            action->setEnabled(kept);
        menu->popup(Graph->mapToGlobal(at));
    });
}

void TForm3::ClearHistory(bool everything)
{
    THistoryStore* store = board_.History();
    if (!store)
        return;
    TMessageBoxRequest question;
    question.type = TMsgDlgType::mtConfirmation;
    question.text = everything ? QStringLiteral("Clear the history of every monitored address?")
                               : QStringLiteral("Clear the history of %1?").arg(Address);
    question.buttons = {TModalResult::mrYes, TModalResult::mrNo};
    question.defaultButton = TModalResult::mrNo;
    question.escapeButton = TModalResult::mrNo;
    question.parent = this;
    if (MessageDlg(question) != TModalResult::mrYes)
        return;
    // The clearing waits for the history's writer, off the main thread. An
    // error turns history off, and the history's own box says so.
    auto cleared = [window = std::make_shared<QPointer<TForm3>>(this), everything] {
        if (*window)
            (*window)->HistoryCleared(everything);
    };
    auto done = [cleared] { PostToMainThread(cleared); };
    if (everything)
        store->BeginClear(done);
    else
        store->BeginClear(Address, done);
}

void TForm3::HistoryCleared(bool everything)
{
    // What the graphs showed of it goes too; their windows' own echoes stay.
    QList<TForm3*> windows{this};
    if (QMdiSubWindow* sub = SubWindow(); everything && sub && sub->mdiArea()) {
        for (QMdiSubWindow* child : sub->mdiArea()->subWindowList())
            if (auto* other = qobject_cast<TForm3*>(child->widget()); other && other != this)
                windows.append(other);
    }
    for (TForm3* window : windows) {
        if (window->ProbeKind != TProbeKind::Monitor)
            continue;
        ++window->historyRequest_;
        window->Graph->SetBuckets({});
        window->Graph->SetSamples(window->OwnSamples());
    }
}

void TForm3::PrepareGraph(const QColor& slow, const QColor& error, uint32_t slowTime)
{
    // The output's text colour is picked for the output's background, not the
    // graph's, so the graph keeps its own colour for normal echoes.
    Graph->SetColors(QColor(0x00, 0x00, 0xFF), slow, error);
    Graph->SetSlowTime(slowTime);
    // An hour of echoes at one a second; longer spans come from the history.
    Graph->SetCapacity(3600);
}

void TForm3::ShowEcho(const TRunEvent& line, int keep)
{
    if (!line.Echo)
        return;
    const TEchoRecord& echo = *line.Echo;
    Graph->Append({line.At.toMSecsSinceEpoch(), echo.Lost, echo.TripUs});
    echoRows_.push_back(ExportRowOf(line.At, echo, Address));
    while (echoRows_.size() > std::size_t(std::max(keep, 1)))
        echoRows_.pop_front();
}

void TForm3::ClearEchoes()
{
    Graph->Clear();
    echoRows_.clear();
}

void TForm3::LoadHistory()
{
    THistoryStore* store = board_.History();
    if (ProbeKind != TProbeKind::Monitor || !store || !store->Working())
        return;
    const qint64 to = QDateTime::currentMSecsSinceEpoch();
    const qint64 from = HistoryFrom(to);
    const quint64 request = ++historyRequest_;
    // The window's guard is touched in the main thread only; the question's
    // thread just carries it.
    auto window = std::make_shared<QPointer<TForm3>>(this);
    store->Ask([store, address = Address, from, to, request, window] {
        auto range = std::make_shared<THistoryRange>(store->Query(address, from, to));
        PostToMainThread([range, request, window] {
            if (!*window || (*window)->historyRequest_ != request)
                return;
            TForm3& w = **window;
            if (range->tier == THistoryTier::Raw) {
                // The history's echoes up to this window's own, then its own.
                std::vector<TLatencySample> samples;
                for (const TLatencySample& s : range->samples)
                    if (s.timeMs < w.liveFrom_)
                        samples.push_back(s);
                const std::vector<TLatencySample> own = w.OwnSamples();
                samples.insert(samples.end(), own.begin(), own.end());
                w.Graph->SetBuckets({});
                w.Graph->SetSamples(std::move(samples));
                return;
            }
            w.Graph->SetBuckets({range->buckets.cbegin(), range->buckets.cend()});
        });
    });
}

qint64 TForm3::HistoryFrom(qint64 now) const
{
    const qint64 span = SpanLength(Graph->Span());
    return now - (span > 0 ? span : kHourMs);
}

std::vector<TLatencySample> TForm3::OwnSamples() const
{
    std::vector<TLatencySample> own;
    for (const TLatencySample& sample : Graph->Samples())
        if (sample.timeMs >= liveFrom_)
            own.push_back(sample);
    return own;
}

TExportSource TForm3::ExportSource() const
{
    TExportSource source;
    source.own.assign(echoRows_.begin(), echoRows_.end());
    THistoryStore* store = board_.History();
    if (ProbeKind == TProbeKind::Monitor && store && store->Working()) {
        // The span the graph shows, from the history as far back as it
        // keeps single echoes, up to this window's own.
        source.withHistory = true;
        source.address = Address;
        source.toMs = echoRows_.empty() ? QDateTime::currentMSecsSinceEpoch()
                                        : echoRows_.front().at.toMSecsSinceEpoch();
        source.fromMs = HistoryFrom(QDateTime::currentMSecsSinceEpoch());
    }
    return source;
}

void TForm3::TakeGridRow(const QString& text)
{
    if (runId_ != 0)
        return;
    runId_ = board_.Add(TProbeKind::Monitor, text);
    board_.SetViewer(runId_, view_.get());
}

QString TForm3::TimeStamp(bool withDate) const
{
    return FormatTimeStamp(QDateTime::currentDateTime(), withDate);
}

void TForm3::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Once: a child window that is minimised and restored is shown again.
    if (!shown_) {
        shown_ = true;
        Guarded([this] { FormShow(); });
    }
}

void TForm3::PlaceGraphPane()
{
    // Until the user moves the divider: the pane's height, but never more
    // than half the room, so that a small window still shows its output.
    if (graphPlaced_ || !Graph || GraphSplitter->count() < 2)
        return;
    const QList<int> sizes = GraphSplitter->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    if (total <= 0)
        return;
    int graph = std::min(GraphPaneHeight(), total / 2);
    // Too little room for a readable graph: it waits, closed, for the user.
    if (graph < Graph->minimumSizeHint().height())
        graph = 0;
    if (sizes.value(1) != graph)
        GraphSplitter->setSizes({total - graph, graph});
}

void TForm3::FormShow()
{
    stLastCleared->setText(TimeStamp(true));
    stLastCleared->adjustSize();
}

void TForm3::WriteStatistics(int64_t sent, int64_t received, int64_t longest, int64_t shortest,
                             int64_t average)
{
    output_->SetFigures({sent, received, longest, shortest, average});
    output_->ShowNow();
}

void TForm3::Button1Click()
{
    TRunFigures figures;
    if (runId_ != 0) {
        board_.Reset(runId_);
        figures = board_.State(runId_)->Shown;
    }
    WriteStatistics(figures.sent, figures.received, figures.longest, figures.shortest, figures.average);
    stLastCleared->setText(TimeStamp(true));
    stLastCleared->adjustSize();
}

void TForm3::closeEvent(QCloseEvent* event)
{
    Guarded([this] { FormClose(); });
    event->accept();
}

void TForm3::FormClose()
{
    if (closing_)
        return;
    closing_ = true;

    // A monitor's grid row goes with its place on the board.
    LetGoOfRuns();
}

void TForm3::ProgramClosing()
{
    LetGoOfRuns();
    output_->Drop();
}

void TForm3::ShowOutput() const
{
    output_->ShowNow();
}

void TForm3::SelectAll1Click()
{
    ShowOutput();
    TasliMemo1->selectAll();
}

void TForm3::Copy1Click()
{
    ShowOutput();
    TasliMemo1->copy();
}

void TForm3::Save1Click()
{
    QString fileName = SaveFileChooser()(this);
    if (fileName.isEmpty())
        return;
    if (QFileInfo(fileName).suffix().isEmpty())
        fileName += QStringLiteral(".txt");

    const TExportFormat format = ExportFormatOf(fileName);
    if (format != TExportFormat::Text) {
        SaveExport(this, board_.History(), fileName, format, ExportSource());
        return;
    }
    ShowOutput();
    QString text = TasliMemo1->toPlainText();
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    WriteSaveFile(fileName, text.toUtf8());
}

} // namespace kelvaro
