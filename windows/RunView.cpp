#include "windows/RunView.h"

#include "document/OptionsStore.h"
#include "platform/Thread.h"
#include "platform/widgets/MessageBox.h"
#include "probe/TMyThread.h"
#include "settings/MailTest.h"
#include "windows/MonitorHistory.h"
#include "windows/RunOutput.h"
#include "windows/TForm3.h"
#include "windows/TfrmGrid.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

namespace kelvaro {

namespace {

// A display step at most this often while a window in view has lines:
// about one per repaint.
constexpr qint64 kStepMs = 33;
// While only covered windows have lines: nothing on screen changes, and each
// step costs the main thread a wake-up of its own.
constexpr qint64 kCoveredStepMs = 250;

// Every window's lines are shown in one display step: the main thread
// wakes and the screen is repainted once for all that arrived since the
// last, instead of once per window. While lines keep coming the steps follow
// one another on the main thread's own timer, so the runs need not wake it;
// a line for a window in view only brings the next step forward.
class TDisplayPump {
public:
    // Any thread: the view has lines waiting.
    void Due(std::weak_ptr<TRunView> view, bool inView)
    {
        {
            std::lock_guard guard(lock_);
            due_.push_back(std::move(view));
            if (scheduled_ && (hurried_ || !inView))
                return;
            scheduled_ = true;
            hurried_ = hurried_ || inView;
        }
        PostToMainThread([this] { Step(); });
    }

private:
    // Main thread: the next step, as soon as the lines waiting allow.
    void Step()
    {
        bool hurried = false;
        {
            std::lock_guard guard(lock_);
            hurried = hurried_;
        }
        const qint64 gap = hurried ? kStepMs : kCoveredStepMs;
        const qint64 since = lastStep_.isValid() ? lastStep_.elapsed() : gap;
        if (since >= gap || !qApp) {
            StepNow();
            return;
        }
        Timer()->start(int(gap - since));
    }

    void StepNow()
    {
        std::vector<std::weak_ptr<TRunView>> due;
        {
            std::lock_guard guard(lock_);
            due.swap(due_);
            hurried_ = false;
            // Nothing came since the last step: the next line wakes the thread.
            scheduled_ = !due.empty() && qApp;
        }
        lastStep_.start();
        if (due.empty()) {
            if (timer_)
                timer_->stop();
            return;
        }
        // The next step is due whatever happens to these views.
        if (qApp)
            Timer()->start(int(kCoveredStepMs));
        for (const std::weak_ptr<TRunView>& entry : due)
            if (const std::shared_ptr<TRunView> view = entry.lock())
                view->FlushNow();
    }

    QTimer* Timer()
    {
        if (!timer_) {
            timer_ = new QTimer(qApp);
            timer_->setSingleShot(true);
            QObject::connect(timer_, &QTimer::timeout, [this] { StepNow(); });
        }
        return timer_;
    }

    std::mutex lock_;
    std::vector<std::weak_ptr<TRunView>> due_; // guarded
    bool scheduled_ = false;                   // guarded: a step is on its way
    bool hurried_ = false;                     // guarded: ... within kStepMs of the last
    QElapsedTimer lastStep_;                   // main thread
    QPointer<QTimer> timer_;                   // main thread
};

TDisplayPump& Pump()
{
    static TDisplayPump pump;
    return pump;
}

// The alert's copy of the window: as many lines as fit a glance.
constexpr int kEvidenceLines = 10;
// The grid's trend: the marks of the latest echoes.
constexpr qsizetype kTrendMarks = 10;

} // namespace

TRunView::TRunView(TForm3* window, std::weak_ptr<TMyThread> run, QString historyAddress)
    : window_(window), run_(std::move(run)), historyAddress_(std::move(historyAddress))
{
}

void TRunView::Post(TDisplayLine line)
{
    std::lock_guard guard(lock_);
    if (detached_)
        return;
    // To the history as the echo ends, whatever the main thread is doing; the
    // store only queues it.
    if (line.Echo && !historyAddress_.isEmpty()) {
        if (THistoryStore* store = MonitorHistory())
            store->Add({line.At.toMSecsSinceEpoch(), historyAddress_, line.Echo->Lost, line.Echo->TripUs});
    }
    queue_.push_back(std::move(line));
    if (listed_)
        return;
    listed_ = true;
    Pump().Due(weak_from_this(), inView_.load(std::memory_order_relaxed));
}

void TRunView::FlushNow()
{
    std::vector<TDisplayLine> lines;
    {
        std::lock_guard guard(lock_);
        lines.swap(queue_);
        listed_ = false;
    }
    if (lines.empty())
        return;
    for (const TDisplayLine& line : lines)
        Display(line);
    if (!window_)
        return;
    window_->Output().Show();
    // A window with a row in a grid in view counts as in view: the row is.
    inView_.store(!window_->Output().Covered() || (window_->GridKey != 0 && frmGrid && frmGrid->InView()),
                  std::memory_order_relaxed);
}

void TRunView::Detach()
{
    std::lock_guard guard(lock_);
    detached_ = true;
    queue_.clear();
}

void TRunView::UpdateDisplay(const TDisplayLine& line)
{
    Display(line);
    if (window_)
        window_->Output().Show();
}

void TRunView::Display(const TDisplayLine& line)
{
    const std::shared_ptr<TMyThread> run = run_.lock();
    if (!run)
        return;
    TMyThread& r = *run;
    const int64_t tripTime = line.Trip;

    ++r.PacketsSent;
    QChar mark = QLatin1Char('=');
    if (!line.Failed) {
        ++r.PacketsReceived;
        r.TotalTripTime += tripTime;
        if (tripTime > r.LongestTrip)
            r.LongestTrip = tripTime;
        if (tripTime < r.ShortestTrip || (r.ShortestTrip == 0 && r.PacketsReceived == 1))
            r.ShortestTrip = tripTime;
    }

    {
        std::lock_guard guard(lock_);
        if (detached_)
            return;
    }
    if (!window_)
        return;
    TForm3* window = window_.data();

    QColor color = r.NormalColor;
    if (line.Failed) {
        color = r.ErrorColor;
        mark = QLatin1Char('!');
    } else if (line.Trip >= r.SlowTime && !line.Finished) {
        color = r.SlowColor;
        mark = QLatin1Char('-');
    }
    if (line.ClearFirst)
        window->ClearEchoes();
    window->Output().AddLine(line.At, line.Message, color, line.ClearFirst, r.BufferLines);

    window->ShowEcho(line, r.BufferLines);
    if (line.Finished)
        return;

    const TRunFigures figures{r.PacketsSent, r.PacketsReceived, r.LongestTrip, r.ShortestTrip,
                              AverageTrip(r.TotalTripTime, r.PacketsReceived)};
    window->Output().SetFigures(figures);

    // A new text each time: the old one trimmed at its front would keep its
    // room there, and its allocation would grow by a mark at every echo.
    QString trend;
    trend.reserve(kTrendMarks);
    trend.append(QStringView(trend_).right(kTrendMarks - 1)).append(mark);
    trend_ = std::move(trend);

    if (window->GridKey == 0 || !frmGrid)
        return;
    frmGrid->Model()->SetFigures(window->GridKey, {figures.longest, figures.shortest, figures.average,
                                                   tripTime, figures.sent, figures.received, trend_});
}

std::optional<TAlertOptions> TRunView::AlertOptions()
{
    // The options in force now, as last confirmed: never what the dialog holds unconfirmed.
    TForm3* window = window_.data();
    if (!window)
        return std::nullopt;
    const TOptions& options = window->Options().Value();
    if (!options.EmailAlert)
        return std::nullopt;
    return ReadMailOptions(options);
}

TAlertEvidence TRunView::AlertEvidence()
{
    // The line that made the alert due may still wait for its display step.
    FlushNow();
    TAlertEvidence evidence;
    TForm3* window = window_.data();
    if (!window)
        return evidence;
    window->Output().ShowNow();
    const QTextDocument* document = window->TasliMemo1->document();
    QTextBlock block = document->lastBlock();
    // The empty block after the last line break is not a line.
    if (block.isValid() && block.text().isEmpty())
        block = block.previous();
    for (; block.isValid() && evidence.Lines.size() < kEvidenceLines; block = block.previous())
        evidence.Lines.prepend(block.text());

    if (window->GridKey == 0 || !frmGrid)
        return evidence;
    const TMonitorGridModel& grid = *frmGrid->Model();
    const int row = grid.RowOf(window->GridKey);
    if (row < 0)
        return evidence;
    for (int column = colLongestTrip; column <= colTrend; ++column)
        evidence.Figures.append(grid.headerData(column, Qt::Horizontal).toString() + QStringLiteral(": ") +
                                grid.data(grid.index(row, column)).toString());
    return evidence;
}

void TRunView::ShowAlertError(const QString& message)
{
    ShowErrorBox(message);
}

} // namespace kelvaro
