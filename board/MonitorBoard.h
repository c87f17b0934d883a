#pragma once
// The monitor board: the state of every run, kept in the main thread. Runs
// post immutable events from the probe engine's loop; the board applies each
// once, in display steps paced to the screen (about one per repaint while a
// view in sight has lines, less often while all are covered), and the views
// follow it: a run's window through its viewer, the monitor grid, the tray
// and the history through the board's signals. When a monitor's alert falls
// due the board takes the options and its evidence at once and hands the
// mail to the mail service; no run ever waits for it.
#include "board/MonitorAlerts.h"
#include "board/MonitorNotices.h"
#include "document/Options.h"
#include "probe/TMyThread.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace kelvaro {

class THistoryStore;
class TMailService;
class TProbeEngine;

enum class TProbeKind : std::uint8_t { Ping = 0, Trace = 1, Monitor = 2 };

using TRunId = uint64_t;

enum class TLineTone : std::uint8_t { Normal, Slow, Failed };

// A line as the board applied it: the run's event with its tone, or a line
// of the board's own (how an alert's mail fared), which counts nowhere.
struct TBoardLine {
    TRunEvent Event;
    TLineTone Tone = TLineTone::Normal;
    bool Note = false;
};

struct TRunFigures {
    int64_t sent = 0;
    int64_t received = 0;
    int64_t longest = 0;
    int64_t shortest = 0;
    int64_t average = 0;
};

// The grid's headings of the figures, in its column order after the address.
inline constexpr const char* kFigureHeadings[] = {"Longest Trip", "Shortest Trip", "Average Trip",
                                                  "Packets Lost", "Last Trip",     "Trend"};

// One run's state. Main thread.
struct TRunState {
    TRunId Id = 0;
    TProbeKind Kind = TProbeKind::Ping;
    QString Address;
    std::optional<TRunOrder> Order; // of the run under way or the last one; none before the first start
    bool Running = false;
    // Taken from the options as the run started.
    uint32_t SlowTime = 0;
    int32_t BufferLines = 0;

    int64_t Sent = 0;
    int64_t Received = 0;
    int64_t Longest = 0;
    int64_t Shortest = 0;
    int64_t TotalTrip = 0;
    int64_t LastTrip = 0;
    QString Trend; // the marks of the latest ten lines: "=" normal, "-" slow, "!" failed

    TRunFigures Figures() const;
    // The figures as the statistics and the grid show them: those after the
    // latest line but a closing one, which is counted yet changes no text.
    TRunFigures Shown;
    // The figures as the grid shows them, each after its heading:
    // "Longest Trip: 3 ms", ..., "Trend: ==!!!".
    QStringList FigureTexts() const;
    // The output's latest lines as the window shows them, for the alert.
    QStringList LatestLines() const;

private:
    friend class TMonitorBoard;
    struct TShown {
        QDateTime at;
        QString message;
    };
    // A line the output shows, after emptying it if clear.
    void Shows(const QDateTime& at, const QString& message, bool clear);
    std::deque<TShown> latest_;
    // The output keeps its first line whatever follows, so the alert quotes it too.
    TShown first_;
    int64_t outputLines_ = 0; // since it was emptied; each line of a message counts
    std::optional<TMonitorAlerts> alerts_;
    std::shared_ptr<TMyThread> run_;
    std::shared_ptr<class TRunInbox> inbox_;
};

// What a run's window is to the board.
class TRunViewer {
public:
    virtual ~TRunViewer() = default;
    // The lines applied in this step, in order, with the state after them.
    virtual void Applied(const TRunState& state, const std::vector<TBoardLine>& lines) = 0;
    // The run ended by itself (a ping's count, a trace's last hop, an error),
    // after its last line.
    virtual void Ended(const TRunState& state) { (void)state; }
    // Whether anything the viewer shows is in sight: its lines then bring the
    // next display step forward.
    virtual bool InView() { return true; }
};

class TMonitorBoard : public QObject {
    Q_OBJECT
public:
    using TOptionsSource = std::function<TOptions()>;

    // The history and the mail service may be null (no history, no mails).
    // All of them outlive the board.
    TMonitorBoard(TProbeEngine& engine, TOptionsSource options, THistoryStore* history, TMailService* mail,
                  QObject* parent = nullptr);
    // Ends every run at the wait it is in; lines still on their way go to
    // the history but nowhere else.
    ~TMonitorBoard() override;

    TProbeEngine& Engine() const { return engine_; }
    THistoryStore* History() const { return history_; }
    TOptions Options() const { return options_(); }

    // A place for runs of the kind against the address, without a run yet; a
    // monitor's has a row in the grid from now on.
    TRunId Add(TProbeKind kind, const QString& address);
    // Starts a run there with the options in force, after ending the one
    // under way, whose lines then go nowhere. The figures start from zero.
    // Throws EError with nothing started when the options cannot make an order.
    void Start(TRunId id, const QString& caption, int hopLimit, bool clearFirst);
    // As Start, with an order the caller made (a program without the
    // options' fields, such as the agent, which picks its echoes' size).
    void Start(TRunId id, const TRunOrder& order);
    // Takes lines for the place from a source of the caller's own instead of
    // a run of the engine (a replay, a test): as Start, without the run.
    std::shared_ptr<TRunSink> Attach(TRunId id, const TRunOrder& order);
    // Ends the run under way, if any; its later lines go nowhere.
    void Stop(TRunId id);
    // Stop and forget: no signal names the id after this.
    void Remove(TRunId id);
    // Zeroes the figures (a monitor's Reset); the trend stays.
    void Reset(TRunId id);

    const TRunState* State(TRunId id) const;
    // Every monitor, in the order added.
    std::vector<TRunId> Monitors() const;

    // Null to stop viewing. The viewer outlives its registration.
    void SetViewer(TRunId id, TRunViewer* viewer);
    // Whether the monitors' overview (the grid) is in sight: its rows then
    // count as views in sight.
    void SetOverviewInView(std::function<bool()> inView) { overviewInView_ = std::move(inView); }

    // Applies every line that has arrived, now.
    void ApplyNow();

signals:
    void MonitorAdded(kelvaro::TRunId id);
    // Once per display step for a monitor whose figures moved.
    void MonitorChanged(kelvaro::TRunId id);
    void MonitorRemoved(kelvaro::TRunId id);
    void Notice(const kelvaro::TMonitorNotice& notice);
    // A monitor's mail failed: the text for the error box.
    void MailFailed(kelvaro::TRunId id, const QString& message);

private:
    friend class TRunInbox;
    friend class TBoardPost;
    struct TEntry {
        TRunState state;
        TRunViewer* viewer = nullptr;
    };
    std::shared_ptr<TRunInbox> Begin(TEntry& entry, const TRunOrder& order, const TOptions& options);
    void StartOrder(TEntry& entry, TRunOrder order, const TOptions& options);
    void Step();
    void StepNow();
    void Apply(TRunInbox& inbox);
    // The display step of one line: counting, tone, trend, history and alert.
    void UpdateDisplay(TEntry& entry, const TRunEvent& event, std::vector<TBoardLine>& applied);
    void AlertDue(TEntry& entry);
    void Recovered(TEntry& entry, const TMonitorAlerts::TStep& step);
    void SendRecovery(TRunId id, const TOutage& outage);
    // The outcome of a mail: an alert's with its ticket, else a recovery's.
    void Mailed(TRunId id, std::optional<TMonitorAlerts::TTicket> alert, const QString& recipient,
                const QString& failure);
    void Note(TRunId id, const QString& message, bool failed);
    void RunEnded(TRunId id);
    TEntry* Find(TRunId id);
    bool EntryInView(TEntry& entry);

    TProbeEngine& engine_;
    const TOptionsSource options_;
    THistoryStore* const history_;
    TMailService* const mail_;
    std::function<bool()> overviewInView_;
    std::map<TRunId, TEntry> entries_;
    std::vector<TRunId> monitors_;
    TRunId nextId_ = 1;
    std::shared_ptr<class TBoardPost> post_;
    QTimer* timer_ = nullptr;
    qint64 lastStepMs_ = -1;
};

// A run's order from the Ping tab of the options: interval, receive
// time-out, packets, address family, and whether names are looked up.
TRunOrder OrderFromOptions(const TOptions& o, const QString& address, int hopLimit);

} // namespace kelvaro
