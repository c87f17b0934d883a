#include "board/MonitorBoard.h"

#include "board/MailService.h"
#include "board/RunLines.h"
#include "history/HistoryStore.h"
#include "platform/Error.h"
#include "platform/MainThread.h"
#include "probe/MailOptions.h"
#include "probe/MonitorThread.h"
#include "probe/PingThread.h"
#include "probe/TraceThread.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <mutex>

namespace kelvaro {

namespace {

// A display step at most this often while a view in sight has lines: about
// one per repaint.
constexpr qint64 kStepMs = 33;
// While only covered views have lines: nothing on screen changes, and each
// step costs the main thread a wake-up of its own.
constexpr qint64 kCoveredStepMs = 250;
// The alert's copy of the window: as many lines as fit a glance.
constexpr int kEvidenceLines = 10;
// The grid's trend: the marks of the latest echoes.
constexpr qsizetype kTrendMarks = 10;

qint64 Now()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock.elapsed();
}

QString ClockTime(const QDateTime& moment)
{
    return QLocale::c().toString(moment, u"hh:mm:ss");
}

} // namespace

// Where the steps are scheduled from any thread; lives as long as any inbox
// that may still post, so the board may go first.
class TBoardPost {
public:
    // Any thread: the inbox has lines waiting.
    void Due(std::shared_ptr<TRunInbox> inbox, bool inView)
    {
        {
            std::lock_guard guard(lock_);
            if (closed_)
                return;
            due_.push_back(std::move(inbox));
            if (scheduled_ && (hurried_ || !inView))
                return;
            scheduled_ = true;
            hurried_ = hurried_ || inView;
        }
        PostToMainThread([post = weak_from_this_()] {
            if (const std::shared_ptr<TBoardPost> p = post.lock(); p && p->board)
                p->board->Step();
        });
    }

    // Main thread: the inboxes due now, and whether a view in sight hurried them.
    std::vector<std::shared_ptr<TRunInbox>> Take(bool& hurried)
    {
        std::lock_guard guard(lock_);
        hurried = hurried_;
        hurried_ = false;
        scheduled_ = !due_.empty();
        return std::exchange(due_, {});
    }
    bool Hurried()
    {
        std::lock_guard guard(lock_);
        return hurried_;
    }
    void Idle()
    {
        std::lock_guard guard(lock_);
        scheduled_ = !due_.empty();
    }
    // The board is going: no inbox is held from now on. An inbox holds its
    // post, so one left here would keep both for ever.
    void Close()
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        due_.clear();
    }

    std::weak_ptr<TBoardPost> self;
    TMonitorBoard* board = nullptr; // main thread

private:
    std::weak_ptr<TBoardPost> weak_from_this_() const { return self; }

    std::mutex lock_;
    std::vector<std::shared_ptr<TRunInbox>> due_; // guarded
    bool scheduled_ = false;                      // guarded: a step is on its way
    bool hurried_ = false;                        // guarded: ... within kStepMs of the last
    bool closed_ = false;                         // guarded
};

// A run's sink: its events wait here for the board's next step.
class TRunInbox final : public TRunSink, public std::enable_shared_from_this<TRunInbox> {
public:
    TRunInbox(TRunId id, std::shared_ptr<TBoardPost> post) : id(id), post_(std::move(post)) {}

    void Post(TRunEvent event) override
    {
        std::lock_guard guard(lock_);
        if (detached_)
            return;
        events_.push_back(std::move(event));
        List();
    }
    void Ended() override
    {
        std::lock_guard guard(lock_);
        if (detached_)
            return;
        ended_ = true;
        List();
    }
    // Main thread: what arrived since the last call.
    bool Take(std::vector<TRunEvent>& events)
    {
        std::lock_guard guard(lock_);
        events.swap(events_);
        listed_ = false;
        return std::exchange(ended_, false);
    }
    // Nothing more arrives: its run was let go of.
    void Detach()
    {
        std::lock_guard guard(lock_);
        detached_ = true;
        events_.clear();
    }

    const TRunId id;
    std::atomic<bool> inView{true};

private:
    void List()
    {
        if (listed_)
            return;
        listed_ = true;
        post_->Due(shared_from_this(), inView.load(std::memory_order_relaxed));
    }

    const std::shared_ptr<TBoardPost> post_;
    std::mutex lock_;
    std::vector<TRunEvent> events_; // guarded
    bool ended_ = false;            // guarded
    bool listed_ = false;           // guarded: the next step will come here
    bool detached_ = false;         // guarded
};

TRunFigures TRunState::Figures() const
{
    return {Sent, Received, Longest, Shortest, AverageTrip(TotalTrip, Received)};
}

QStringList TRunState::FigureTexts() const
{
    const TRunFigures f = Shown;
    const QString values[] = {
        MillisecondsText(f.longest), MillisecondsText(f.shortest),
        MillisecondsText(f.average), QStringLiteral("%1 of %2").arg(f.sent - f.received).arg(f.sent),
        MillisecondsText(LastTrip),  Trend};
    QStringList texts;
    for (std::size_t i = 0; i < std::size(values); ++i)
        texts.append(QLatin1String(kFigureHeadings[i]) + QStringLiteral(": ") + values[i]);
    return texts;
}

QStringList TRunState::LatestLines() const
{
    QStringList lines;
    for (const TShown& shown : latest_)
        lines += LineText(shown.at, shown.message).split(QLatin1Char('\n'));
    // Once more lines came than the buffer holds (two at least), the output
    // holds its first line and the newest after it.
    const int64_t held = std::max(BufferLines, 2);
    if (outputLines_ > held) {
        lines.erase(lines.begin(), lines.end() - std::min<qsizetype>(lines.size(), held - 1));
        lines.prepend(LineText(first_.at, first_.message).section(QLatin1Char('\n'), 0, 0));
    }
    if (lines.size() > kEvidenceLines)
        lines.erase(lines.begin(), lines.end() - kEvidenceLines);
    return lines;
}

void TRunState::Shows(const QDateTime& at, const QString& message, bool clear)
{
    if (clear) {
        latest_.clear();
        outputLines_ = 0;
    }
    if (outputLines_ == 0)
        first_ = {at, message};
    // Lines as LineText breaks them: at "\r\n", "\r" or "\n".
    outputLines_ += 1 + message.count(QLatin1Char('\n')) + message.count(QLatin1Char('\r')) -
                    message.count(QLatin1String("\r\n"));
    latest_.push_back({at, message});
    while (latest_.size() > std::size_t(kEvidenceLines))
        latest_.pop_front();
}

TMonitorBoard::TMonitorBoard(TProbeEngine& engine, TOptionsSource options, THistoryStore* history,
                             TMailService* mail, QObject* parent)
    : QObject(parent), engine_(engine), options_(std::move(options)), history_(history), mail_(mail),
      post_(std::make_shared<TBoardPost>())
{
    post_->self = post_;
    post_->board = this;
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] { StepNow(); });
}

TMonitorBoard::~TMonitorBoard()
{
    post_->board = nullptr;
    for (auto& [id, entry] : entries_) {
        TRunState& state = entry.state;
        if (!state.inbox_)
            continue;
        // What the runs said before the end still belongs to the history.
        std::vector<TRunEvent> events;
        state.inbox_->Take(events);
        state.inbox_->Detach();
        if (history_ && state.Kind == TProbeKind::Monitor)
            for (const TRunEvent& event : events)
                if (event.Echo)
                    history_->Add({{event.At.toMSecsSinceEpoch(), event.Echo->Lost, event.Echo->TripUs},
                                   state.Address});
        if (state.run_)
            state.run_->Terminate();
    }
    post_->Close();
}

TMonitorBoard::TEntry* TMonitorBoard::Find(TRunId id)
{
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

const TRunState* TMonitorBoard::State(TRunId id) const
{
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second.state;
}

std::vector<TRunId> TMonitorBoard::Monitors() const
{
    return monitors_;
}

TRunId TMonitorBoard::Add(TProbeKind kind, const QString& address)
{
    const TRunId id = nextId_++;
    TEntry& entry = entries_[id];
    entry.state.Id = id;
    entry.state.Kind = kind;
    entry.state.Address = address;
    if (kind == TProbeKind::Monitor) {
        monitors_.push_back(id);
        emit MonitorAdded(id);
    }
    return id;
}

void TMonitorBoard::Start(TRunId id, const QString& caption, int hopLimit, bool clearFirst)
{
    TEntry* entry = Find(id);
    if (!entry)
        throw EError(QStringLiteral("No such run."));
    TRunState& state = entry->state;
    const TOptions o = options_();

    TRunOrder order = OrderFromOptions(o, state.Address, hopLimit);
    order.Caption = caption;
    order.ClearFirst = clearFirst;
    StartOrder(*entry, order, o);
}

TRunOrder OrderFromOptions(const TOptions& o, const QString& address, int hopLimit)
{
    TRunOrder order;
    order.Address = address;
    order.HopLimit = hopLimit;
    order.ResolveNames = o.ResolveHost;
    order.ReceiveTimeout = o.ReceiveTimeoutMs();
    // A number confirmed as typed may lie outside its range, so the product
    // may leave the 32-bit range.
    const qint64 interval = static_cast<qint64>(o.PacketInterval) * 1000;
    order.Interval =
        static_cast<int32_t>(std::clamp<qint64>(interval, 0, std::numeric_limits<int32_t>::max()));
    order.PacketCount = static_cast<uint8_t>(o.Packets);
    // In the order of the list's entries.
    order.Family = static_cast<TAddressFamily>(std::clamp(o.AddressFamily, 0, 2));
    return order;
}

void TMonitorBoard::Start(TRunId id, const TRunOrder& order)
{
    TEntry* entry = Find(id);
    if (!entry)
        throw EError(QStringLiteral("No such run."));
    StartOrder(*entry, order, options_());
}

void TMonitorBoard::StartOrder(TEntry& entry, TRunOrder order, const TOptions& o)
{
    TRunState& state = entry.state;
    std::shared_ptr<TMyThread> run;
    switch (state.Kind) {
    case TProbeKind::Ping:
        run = std::make_shared<TPingThread>(order);
        break;
    case TProbeKind::Trace:
        order.Interval = 0;
        run = std::make_shared<TTraceThread>(order);
        break;
    case TProbeKind::Monitor:
        run = std::make_shared<TMonitorThread>(order);
        break;
    }

    std::shared_ptr<TRunInbox> inbox = Begin(entry, order, o);
    state.run_ = run;
    run->Start(engine_, std::move(inbox));
}

std::shared_ptr<TRunSink> TMonitorBoard::Attach(TRunId id, const TRunOrder& order)
{
    TEntry* entry = Find(id);
    if (!entry)
        throw EError(QStringLiteral("No such run."));
    return Begin(*entry, order, options_());
}

std::shared_ptr<TRunInbox> TMonitorBoard::Begin(TEntry& entry, const TRunOrder& order, const TOptions& o)
{
    TRunState& state = entry.state;
    Stop(state.Id);
    state.Order = order;
    state.SlowTime = static_cast<uint32_t>(o.SlowTime);
    state.BufferLines = o.BufferSize;
    state.Sent = state.Received = state.Longest = state.Shortest = state.TotalTrip = state.LastTrip = 0;
    state.Shown = {};
    state.Trend.clear();
    state.latest_.clear();
    state.outputLines_ = 0;
    if (state.Kind == TProbeKind::Monitor)
        state.alerts_.emplace(static_cast<uint8_t>(o.ErrorCount));
    state.inbox_ = std::make_shared<TRunInbox>(state.Id, post_);
    state.Running = true;
    return state.inbox_;
}

void TMonitorBoard::Stop(TRunId id)
{
    TEntry* entry = Find(id);
    if (!entry)
        return;
    TRunState& state = entry->state;
    if (state.inbox_)
        state.inbox_->Detach();
    state.inbox_.reset();
    if (state.run_)
        state.run_->Terminate();
    state.run_.reset();
    if (state.Running && state.Kind == TProbeKind::Monitor)
        emit Notice({id, state.Address, TMonitorState::Gone, {}, {}});
    state.Running = false;
}

void TMonitorBoard::Remove(TRunId id)
{
    if (!Find(id))
        return;
    Stop(id);
    entries_.erase(id);
    if (const auto it = std::find(monitors_.begin(), monitors_.end(), id); it != monitors_.end()) {
        monitors_.erase(it);
        emit MonitorRemoved(id);
    }
}

void TMonitorBoard::Reset(TRunId id)
{
    if (TEntry* entry = Find(id)) {
        TRunState& s = entry->state;
        s.Sent = s.Received = s.Longest = s.Shortest = s.TotalTrip = 0;
        s.Shown = {};
    }
}

void TMonitorBoard::SetViewer(TRunId id, TRunViewer* viewer)
{
    if (TEntry* entry = Find(id))
        entry->viewer = viewer;
}

void TMonitorBoard::Step()
{
    const qint64 gap = post_->Hurried() ? kStepMs : kCoveredStepMs;
    const qint64 since = lastStepMs_ < 0 ? gap : Now() - lastStepMs_;
    if (since >= gap) {
        StepNow();
        return;
    }
    timer_->start(int(gap - since));
}

void TMonitorBoard::ApplyNow()
{
    StepNow();
}

void TMonitorBoard::StepNow()
{
    bool hurried = false;
    const std::vector<std::shared_ptr<TRunInbox>> due = post_->Take(hurried);
    lastStepMs_ = Now();
    if (due.empty()) {
        timer_->stop();
        return;
    }
    // The next step is due whatever happens to these runs.
    timer_->start(int(kCoveredStepMs));
    for (const std::shared_ptr<TRunInbox>& inbox : due)
        Apply(*inbox);
}

bool TMonitorBoard::EntryInView(TEntry& entry)
{
    if (entry.viewer && entry.viewer->InView())
        return true;
    return entry.state.Kind == TProbeKind::Monitor && overviewInView_ && overviewInView_();
}

void TMonitorBoard::Apply(TRunInbox& inbox)
{
    std::vector<TRunEvent> events;
    const bool ended = inbox.Take(events);
    TEntry* entry = Find(inbox.id);
    // An inbox of a run let go of since: its lines go nowhere.
    if (!entry || entry->state.inbox_.get() != &inbox)
        return;
    const TRunId id = inbox.id;
    std::vector<TBoardLine> applied;
    applied.reserve(events.size());
    bool figuresMoved = false;
    for (const TRunEvent& event : events) {
        figuresMoved = figuresMoved || !event.Finished;
        UpdateDisplay(*entry, event, applied);
        // An alert's note or a box may have removed the run meanwhile.
        entry = Find(id);
        if (!entry || entry->state.inbox_.get() != &inbox)
            return;
    }
    if (!applied.empty() && entry->viewer)
        entry->viewer->Applied(entry->state, applied);
    inbox.inView.store(EntryInView(*entry), std::memory_order_relaxed);
    if (figuresMoved && entry->state.Kind == TProbeKind::Monitor)
        emit MonitorChanged(id);
    if (ended)
        RunEnded(id);
}

void TMonitorBoard::UpdateDisplay(TEntry& entry, const TRunEvent& event, std::vector<TBoardLine>& applied)
{
    TRunState& s = entry.state;
    const int64_t trip = event.Trip;
    ++s.Sent;
    if (!event.Failed) {
        ++s.Received;
        s.TotalTrip += trip;
        s.Longest = std::max(s.Longest, trip);
        if (trip < s.Shortest || (s.Shortest == 0 && s.Received == 1))
            s.Shortest = trip;
    }
    TLineTone tone = TLineTone::Normal;
    QChar mark = QLatin1Char('=');
    if (event.Failed) {
        tone = TLineTone::Failed;
        mark = QLatin1Char('!');
    } else if (event.Trip >= s.SlowTime && !event.Finished) {
        tone = TLineTone::Slow;
        mark = QLatin1Char('-');
    }
    s.Shows(event.At, event.Message, event.ClearFirst);
    applied.push_back({event, tone, false});

    if (!event.Finished) {
        s.Shown = s.Figures();
        s.LastTrip = trip;
        // A new text each time: the old one trimmed at its front would keep
        // its room there, and its allocation would grow by a mark at every echo.
        QString trend;
        trend.reserve(kTrendMarks);
        trend.append(QStringView(s.Trend).right(kTrendMarks - 1)).append(mark);
        s.Trend = std::move(trend);
    }
    if (s.Kind != TProbeKind::Monitor)
        return;
    if (history_ && event.Echo)
        history_->Add({{event.At.toMSecsSinceEpoch(), event.Echo->Lost, event.Echo->TripUs}, s.Address});
    if (!event.ConsecutiveErrors || !s.alerts_)
        return;
    // Whole seconds, as the mail shows them, so that its times and the
    // length of the outage agree for the reader.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(event.At.toSecsSinceEpoch());
    const TMonitorAlerts::TStep step = s.alerts_->Counted(*event.ConsecutiveErrors, now);
    if (step.recovered)
        Recovered(entry, step);
    if (step.alertDue)
        AlertDue(entry);
}

void TMonitorBoard::AlertDue(TEntry& entry)
{
    TRunState& s = entry.state;
    emit Notice({s.Id, s.Address, TMonitorState::Down, QStringLiteral("%1 does not answer").arg(s.Address),
                 QStringLiteral("%1 echoes failed in a row since %2.")
                     .arg(s.alerts_->ErrorCount())
                     .arg(ClockTime(s.alerts_->Outage().FailuresBegan))});
    // The options in force now and what the window shows now: never what the
    // options dialog holds unconfirmed.
    const TOptions options = options_();
    if (!options.EmailAlert || !mail_)
        return;
    const TAlertOptions mail = ReadMailOptions(options);
    const TAlertEvidence evidence{s.LatestLines(), s.FigureTexts()};
    const TMonitorAlerts::TTicket ticket = s.alerts_->AlertMailing();
    mail_->Send(
        [mail, address = s.Address, evidence] { SendAlertMail(mail, address, evidence); },
        [board = QPointer<TMonitorBoard>(this), id = s.Id, to = mail.AlertAddress, ticket](const QString& failure) {
            if (board)
                board->Mailed(id, ticket, to, failure);
        });
}

void TMonitorBoard::Recovered(TEntry& entry, const TMonitorAlerts::TStep& step)
{
    TRunState& s = entry.state;
    const TOutage& outage = *step.recovered;
    emit Notice({s.Id, s.Address, TMonitorState::Up, QStringLiteral("%1 answers again").arg(s.Address),
                 QStringLiteral("Down for %1 since %2; %3 echoes lost.")
                     .arg(DurationText(outage.FailuresBegan.secsTo(outage.FirstReply)),
                          ClockTime(outage.FailuresBegan))
                     .arg(outage.EchoesLost)});
    if (step.recoveryMail)
        SendRecovery(s.Id, outage);
}

void TMonitorBoard::SendRecovery(TRunId id, const TOutage& outage)
{
    const TRunState* s = State(id);
    // One recovery mail for each alert that went out, if still wanted.
    const TOptions options = options_();
    if (!s || !options.EmailAlert || !options.RecoveryMail || !mail_)
        return;
    const TAlertOptions mail = ReadMailOptions(options);
    mail_->Send(
        [mail, address = s->Address, outage] { SendRecoveryMail(mail, address, outage); },
        [board = QPointer<TMonitorBoard>(this), id, to = mail.AlertAddress](const QString& failure) {
            if (board)
                board->Mailed(id, std::nullopt, to, failure);
        });
}

void TMonitorBoard::Mailed(TRunId id, std::optional<TMonitorAlerts::TTicket> alert, const QString& recipient,
                           const QString& failure)
{
    TEntry* entry = Find(id);
    if (!entry)
        return;
    TRunState& s = entry->state;
    if (alert && s.alerts_) {
        if (const std::optional<TOutage> recovered = s.alerts_->AlertMailed(*alert, failure.isEmpty()))
            SendRecovery(id, *recovered);
    }
    const QString what = alert ? QStringLiteral("Alert mail") : QStringLiteral("Recovery mail");
    if (failure.isEmpty()) {
        Note(id, QStringLiteral("%1 sent to %2.").arg(what, recipient), false);
        emit Notice({id, s.Address, TMonitorState::Mail,
                     QStringLiteral("%1 sent for %2").arg(what, s.Address),
                     QStringLiteral("To %1.").arg(recipient)});
        return;
    }
    Note(id, QStringLiteral("%1 not sent: %2").arg(what, failure), true);
    emit Notice({id, s.Address, TMonitorState::Mail,
                 QStringLiteral("%1 not sent for %2").arg(what, s.Address), failure});
    emit MailFailed(id, failure);
}

void TMonitorBoard::Note(TRunId id, const QString& message, bool failed)
{
    TEntry* entry = Find(id);
    if (!entry)
        return;
    TRunEvent event;
    event.At = QDateTime::currentDateTimeUtc();
    event.Message = message;
    event.Failed = failed;
    entry->state.Shows(event.At, event.Message, false);
    if (entry->viewer)
        entry->viewer->Applied(
            entry->state,
            {TBoardLine{std::move(event), failed ? TLineTone::Failed : TLineTone::Normal, true}});
}

void TMonitorBoard::RunEnded(TRunId id)
{
    TEntry* entry = Find(id);
    if (!entry)
        return;
    TRunState& s = entry->state;
    if (s.Kind == TProbeKind::Monitor)
        emit Notice({id, s.Address, TMonitorState::Gone, {}, {}});
    s.Running = false;
    s.inbox_.reset();
    s.run_.reset();
    if (entry->viewer)
        entry->viewer->Ended(s);
}

} // namespace kelvaro
