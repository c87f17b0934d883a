// The monitor board without any window: the runs' figures and trend as it
// applies their lines, the closing line, Reset, a monitor's outages and the
// alert and recovery mails they bring (through a real mail server on
// loopback), the lines an alert quotes, and lines of runs let go of.
#include "BoardFixture.h"
#include "TestSupport.h"
#include "board/MailService.h"
#include "board/MonitorAlerts.h"
#include "board/MonitorBoard.h"
#include "board/RunLines.h"
#include "tests/smtp/SmtpServer.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace kelvaro;
using namespace kelvaro::test;

namespace {

// What the board gave a run's viewer, step by step.
class TRecorder final : public TRunViewer {
public:
    void Applied(const TRunState& state, const std::vector<TBoardLine>& lines) override
    {
        steps.push_back(lines);
        lastShown = state.Shown;
    }
    void Ended(const TRunState& state) override
    {
        (void)state;
        ++ended;
        endedAfterLines = int(Lines().size());
    }
    bool InView() override { return inView; }

    std::vector<TBoardLine> Lines() const
    {
        std::vector<TBoardLine> lines;
        for (const auto& step : steps)
            lines.insert(lines.end(), step.begin(), step.end());
        return lines;
    }
    QStringList Messages() const
    {
        QStringList messages;
        for (const TBoardLine& line : Lines())
            messages.append(line.Event.Message);
        return messages;
    }
    // The board's own lines: how the mails fared.
    QStringList Notes() const
    {
        QStringList notes;
        for (const TBoardLine& line : Lines())
            if (line.Note)
                notes.append(line.Event.Message);
        return notes;
    }

    std::vector<std::vector<TBoardLine>> steps;
    TRunFigures lastShown;
    int ended = 0;
    int endedAfterLines = -1;
    bool inView = true;
};

TRunEvent Echo(uint32_t trip, bool failed = false, std::optional<int32_t> consecutiveErrors = std::nullopt)
{
    TRunEvent event =
        RunLine(failed ? QStringLiteral("Request timed out.") : QStringLiteral("Reply, %1 ms").arg(trip),
                trip, failed);
    event.ConsecutiveErrors = consecutiveErrors;
    return event;
}

TRunEvent Closing(uint32_t trip)
{
    TRunEvent event = Echo(trip);
    event.Message = QStringLiteral("Ping - 192.0.2.1 complete.");
    event.Finished = true;
    return event;
}

// A monitor's echo with the failures in a row it leaves.
TRunEvent Monitored(int32_t consecutiveErrors)
{
    return Echo(consecutiveErrors > 0 ? 1000 : 5, consecutiveErrors > 0, consecutiveErrors);
}

class MonitorBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        options.SlowTime = 100;
        options.BufferSize = 1600;
        board = std::make_unique<TMonitorBoard>(
            TestEngine(), [this] { return options; }, nullptr, &mail);
        QObject::connect(board.get(), &TMonitorBoard::Notice,
                         [this](const TMonitorNotice& notice) { notices.append(notice); });
        QObject::connect(board.get(), &TMonitorBoard::MonitorChanged,
                         [this](TRunId id) { changed.append(id); });
        QObject::connect(board.get(), &TMonitorBoard::MailFailed,
                         [this](TRunId, const QString& message) { mailFailures.append(message); });
    }
    void TearDown() override { board.reset(); }

    // A place for a run of the kind, its viewer the recorder, and a sink
    // that feeds it lines as its run would.
    TRunId Place(TProbeKind kind = TProbeKind::Monitor)
    {
        const TRunId id = board->Add(kind, QStringLiteral("192.0.2.1"));
        board->SetViewer(id, &viewer);
        sink = Attach(id);
        return id;
    }
    std::shared_ptr<TRunSink> Attach(TRunId id)
    {
        TRunOrder order;
        order.Address = QStringLiteral("192.0.2.1");
        return board->Attach(id, order);
    }
    // Lines as the run posts them, applied at once.
    void Play(const std::vector<TRunEvent>& events)
    {
        for (const TRunEvent& event : events)
            sink->Post(event);
        board->ApplyNow();
    }
    // Until every mail that fell due has gone and its outcome is told,
    // including mails that an outcome brings.
    void MailsDone()
    {
        do {
            ASSERT_TRUE(QTest::qWaitFor([&] { return mail.Busy() == 0; }, 60000));
            // The outcome is posted before the job counts as done.
            for (int pass = 0; pass < 3; ++pass)
                QCoreApplication::processEvents();
        } while (mail.Busy() != 0);
    }
    void MailTo(int port)
    {
        options.EmailAlert = true;
        options.SMTPServer = QStringLiteral("127.0.0.1");
        options.ServerPort = QString::number(port);
        options.FromEmail = QStringLiteral("monitor@kelvaro.test");
        options.AlertAddress = QStringLiteral("admin@kelvaro.test");
        options.EmailSubject = QStringLiteral("Kelvaro alert");
    }
    QList<TMonitorState> States() const
    {
        QList<TMonitorState> states;
        for (const TMonitorNotice& notice : notices)
            states.append(notice.state);
        return states;
    }

    TOptions options;
    TMailService mail;
    std::unique_ptr<TMonitorBoard> board;
    TRecorder viewer;
    std::shared_ptr<TRunSink> sink;
    QList<TMonitorNotice> notices;
    QList<TRunId> changed;
    QStringList mailFailures;
};

// Every line counts; the figures shown are those after the latest line but
// a closing one, which changes neither them, the last trip nor the trend.
TEST_F(MonitorBoard, FiguresFollowTheLinesButTheClosingLine)
{
    const TRunId id = Place(TProbeKind::Ping);
    Play({Echo(40), Echo(3000, true), Echo(20)});
    const TRunState& state = *board->State(id);
    const TRunFigures after{3, 2, 40, 20, 30};
    EXPECT_EQ(state.Sent, 3);
    EXPECT_EQ(state.Received, 2);
    EXPECT_EQ(state.Shown.sent, after.sent);
    EXPECT_EQ(state.Shown.received, after.received);
    EXPECT_EQ(state.Shown.longest, after.longest);
    EXPECT_EQ(state.Shown.shortest, after.shortest);
    EXPECT_EQ(state.Shown.average, after.average);
    EXPECT_EQ(state.LastTrip, 20);
    EXPECT_EQ(state.Trend, QStringLiteral("=!="));
    EXPECT_EQ(viewer.lastShown.sent, 3);

    Play({Closing(20)});
    EXPECT_EQ(state.Sent, 4) << "the closing line is counted";
    EXPECT_EQ(state.Shown.sent, 3);
    EXPECT_EQ(state.Shown.average, 30);
    EXPECT_EQ(state.LastTrip, 20);
    EXPECT_EQ(state.Trend, QStringLiteral("=!="));
    ASSERT_EQ(viewer.steps.size(), 2u);
    ASSERT_EQ(viewer.steps[1].size(), 1u);
    EXPECT_TRUE(viewer.steps[1][0].Event.Finished);
    EXPECT_EQ(viewer.steps[1][0].Tone, TLineTone::Normal);
}

// Each line's tone and trend mark: failed whatever its trip, slow from the
// slow time on; the trend holds the latest ten marks, a monitor's grid hears
// of each step whose figures moved, and a ping has no row.
TEST_F(MonitorBoard, TonesAndTheTrendOfTheLatestTenLines)
{
    const TRunId id = Place();
    Play({Echo(99), Echo(100), Echo(1, true), Echo(5000)});
    const std::vector<TBoardLine> lines = viewer.Lines();
    ASSERT_EQ(lines.size(), 4u);
    const TLineTone tones[] = {TLineTone::Normal, TLineTone::Slow, TLineTone::Failed, TLineTone::Slow};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(lines[i].Tone, tones[i]) << i;
    EXPECT_EQ(board->State(id)->Trend, QStringLiteral("=-!-"));
    for (int i = 0; i < 9; ++i)
        Play({Echo(5, i % 3 == 0)});
    EXPECT_EQ(board->State(id)->Trend, QStringLiteral("-!==!==!=="));
    EXPECT_EQ(changed.size(), 10);
    Play({Closing(5)});
    EXPECT_EQ(changed.size(), 10) << "a closing line moves no figure";
    EXPECT_EQ(board->Monitors(), std::vector<TRunId>{id});

    const TRunId ping = board->Add(TProbeKind::Ping, QStringLiteral("192.0.2.2"));
    const std::shared_ptr<TRunSink> pingSink = Attach(ping);
    pingSink->Post(Monitored(25));
    board->ApplyNow();
    EXPECT_EQ(board->Monitors(), std::vector<TRunId>{id});
    EXPECT_EQ(changed.size(), 10);
    EXPECT_TRUE(notices.isEmpty()) << "a ping has no alert";
}

// Reset zeroes the figures; the trend stays, and so do the failures in a
// row: an outage under way still reaches the error count.
TEST_F(MonitorBoard, ResetZeroesTheFiguresButNotTheTrendNorTheOutage)
{
    options.ErrorCount = 3;
    const TRunId id = Place();
    Play({Monitored(0), Monitored(1), Monitored(2)});
    board->Reset(id);
    const TRunState& state = *board->State(id);
    EXPECT_EQ(state.Sent, 0);
    EXPECT_EQ(state.Received, 0);
    EXPECT_EQ(state.Longest, 0);
    EXPECT_EQ(state.Shown.sent, 0);
    EXPECT_EQ(state.Shown.longest, 0);
    EXPECT_EQ(state.Trend, QStringLiteral("=!!"));
    EXPECT_TRUE(notices.isEmpty());
    Play({Monitored(3)});
    EXPECT_EQ(States(), QList<TMonitorState>{TMonitorState::Down});
    EXPECT_EQ(state.Shown.sent, 1);
    EXPECT_EQ(state.Shown.received, 0);
}

// A monitor's outages as the board keeps them: one step per counted echo,
// with the alert's mail under way or told between the steps.
TEST(MonitorAlerts, DueAtTheErrorCountAndRecoveryMailOnlyAfterAnAlertThatWentOut)
{
    struct TOp {
        enum { Echo, Mailing, Mailed } kind;
        int32_t value = 0; // the failures in a row, or whether the mail went out
        // What the step gives: due, recovered, recovery mail, recovery waits;
        // for a mail's outcome, whether a recovery mail is due now.
        bool due = false, recovered = false, mail = false, waits = false;
        // Which alert mail's outcome, counted from 0 in the order they went;
        // -1 for the latest.
        int ticket = -1;
    };
    using O = TOp;
    const auto Then = [](std::vector<TOp> ops, const std::vector<TOp>& more) {
        ops.insert(ops.end(), more.begin(), more.end());
        return ops;
    };
    // An outage whose alert is still on its way when it ends, then a second
    // outage whose alert goes too.
    const std::vector<TOp> twoAlertsOnTheirWay = {
        {O::Echo, 1}, {O::Echo, 2}, {O::Echo, 3, true}, {O::Mailing}, {O::Echo, 0, false, true, false, true},
        {O::Echo, 1}, {O::Echo, 2}, {O::Echo, 3, true}, {O::Mailing}};
    const struct {
        const char* name;
        std::vector<TOp> ops;
    } cases[] = {
        {"due once, at the count",
         {{O::Echo, 1},
          {O::Echo, 2},
          {O::Echo, 3, true},
          {O::Echo, 4},
          {O::Echo, 5},
          {O::Echo, 0, false, true}}},
        {"fewer failures are no outage",
         {{O::Echo, 1}, {O::Echo, 2}, {O::Echo, 0}, {O::Echo, 1}, {O::Echo, 0}}},
        {"recovery mail after an alert that went out",
         {{O::Echo, 1},
          {O::Echo, 2},
          {O::Echo, 3, true},
          {O::Mailing},
          {O::Mailed, true},
          {O::Echo, 4},
          {O::Echo, 0, false, true, true}}},
        {"none after an alert that failed",
         {{O::Echo, 1},
          {O::Echo, 2},
          {O::Echo, 3, true},
          {O::Mailing},
          {O::Mailed, false},
          {O::Echo, 0, false, true, false}}},
        {"a recovery while the alert is on its way waits for it, then goes",
         {{O::Echo, 1},
          {O::Echo, 2},
          {O::Echo, 3, true},
          {O::Mailing},
          {O::Echo, 0, false, true, false, true},
          {O::Mailed, true, true}}},
        {"... or does not, when the alert failed",
         {{O::Echo, 1},
          {O::Echo, 2},
          {O::Echo, 3, true},
          {O::Mailing},
          {O::Echo, 0, false, true, false, true},
          {O::Mailed, false, false}}},
        {"the next outage alerts again, its mail on its own",
         {{O::Echo, 1},
          {O::Echo, 2},
          {O::Echo, 3, true},
          {O::Mailing},
          {O::Mailed, true},
          {O::Echo, 0, false, true, true},
          {O::Echo, 1},
          {O::Echo, 2},
          {O::Echo, 3, true},
          {O::Echo, 0, false, true, false}}},
        // Each mail is a job of its own: the second outage's alert may be
        // told before the first's, and each recovery follows its own alert.
        {"outcomes out of order each decide their own outage's recovery",
         Then(twoAlertsOnTheirWay,
              {{O::Mailed, false, false, false, false, false, 1},
               {O::Echo, 0, false, true, false, false},
               {O::Mailed, true, true, false, false, false, 0}})},
        {"... and the first's failure stops only its own",
         Then(twoAlertsOnTheirWay,
              {{O::Mailed, true, false, false, false, false, 1},
               {O::Mailed, false, false, false, false, false, 0},
               {O::Echo, 0, false, true, true, false}})},
        // A reply between two echoes counted as one step: the count falls
        // without reaching 0, and a new outage begins there.
        {"the count falls to a new outage",
         {{O::Echo, 1},
          {O::Echo, 2},
          {O::Echo, 3, true},
          {O::Echo, 1, false, true},
          {O::Echo, 2},
          {O::Echo, 3, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMonitorAlerts alerts(3);
        std::vector<TMonitorAlerts::TTicket> tickets;
        QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000);
        for (std::size_t i = 0; i < c.ops.size(); ++i) {
            SCOPED_TRACE(i);
            const TOp& op = c.ops[i];
            if (op.kind == O::Mailing) {
                tickets.push_back(alerts.AlertMailing());
            } else if (op.kind == O::Mailed) {
                ASSERT_FALSE(tickets.empty());
                const TMonitorAlerts::TTicket ticket = op.ticket < 0 ? tickets.back() : tickets.at(op.ticket);
                EXPECT_EQ(alerts.AlertMailed(ticket, op.value != 0).has_value(), op.due);
            } else {
                now = now.addSecs(1);
                const TMonitorAlerts::TStep step = alerts.Counted(op.value, now);
                EXPECT_EQ(step.alertDue, op.due);
                EXPECT_EQ(step.recovered.has_value(), op.recovered);
                EXPECT_EQ(step.recoveryMail, op.mail);
                EXPECT_EQ(step.recoveryWaits, op.waits);
            }
        }
    }
}

// The outage a recovery names: from the first failure to the reply, with
// the echoes lost between.
TEST(MonitorAlerts, TheRecoveryNamesTheOutage)
{
    TMonitorAlerts alerts(2);
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    alerts.Counted(0, start);
    alerts.Counted(1, start.addSecs(1));
    alerts.Counted(2, start.addSecs(2));
    alerts.Counted(3, start.addSecs(3));
    const TMonitorAlerts::TStep step = alerts.Counted(0, start.addSecs(4));
    ASSERT_TRUE(step.recovered);
    EXPECT_EQ(step.recovered->FailuresBegan, start.addSecs(1));
    EXPECT_EQ(step.recovered->FirstReply, start.addSecs(4));
    EXPECT_EQ(step.recovered->EchoesLost, 3);
}

// Alerts off: the monitor's outage and its end are notices all the same.
TEST_F(MonitorBoard, WithoutMailsAnOutageIsStillTwoNotices)
{
    options.ErrorCount = 2;
    Place();
    Play({Monitored(1), Monitored(2), Monitored(3), Monitored(0)});
    EXPECT_EQ(States(), (QList<TMonitorState>{TMonitorState::Down, TMonitorState::Up}));
    EXPECT_EQ(notices[0].title, QStringLiteral("192.0.2.1 does not answer"));
    EXPECT_EQ(notices[1].title, QStringLiteral("192.0.2.1 answers again"));
    EXPECT_TRUE(notices[1].text.contains(QStringLiteral("3 echoes lost"))) << notices[1].text.toStdString();
    EXPECT_EQ(mail.Busy(), 0);
    EXPECT_TRUE(viewer.Notes().isEmpty());
}

// The run's error count is the one in force as it started.
TEST_F(MonitorBoard, TheErrorCountOfTheRunsStartHolds)
{
    options.ErrorCount = 3;
    Place();
    options.ErrorCount = 5;
    Play({Monitored(1), Monitored(2)});
    EXPECT_TRUE(notices.isEmpty());
    Play({Monitored(3)});
    EXPECT_EQ(States(), QList<TMonitorState>{TMonitorState::Down});
}

// An alert's mail goes out while the monitor goes on; its outcome is a line
// of the board's own in the window, which counts nowhere, and a notice.
TEST_F(MonitorBoard, TheAlertMailsOutcomeIsANoteThatCountsNowhere)
{
    const std::unique_ptr<TServer> server = TServer::Smtp();
    MailTo(server->Port());
    options.ErrorCount = 2;
    const TRunId id = Place();
    Play({Monitored(0), Monitored(1), Monitored(2)});
    EXPECT_EQ(States(), QList<TMonitorState>{TMonitorState::Down});
    // The monitor goes on while the mail is on its way.
    Play({Monitored(3)});
    MailsDone();
    ASSERT_EQ(server->Messages().size(), 1);
    EXPECT_EQ(server->Messages()[0]["subject"].toString(), QStringLiteral("Kelvaro alert"));
    // It quotes what the window showed as the alert fell due.
    EXPECT_TRUE(
        server->Messages()[0]["body"].toString().contains(QStringLiteral("- Request timed out.\r\n")));

    EXPECT_EQ(viewer.Notes(), QStringList{"Alert mail sent to admin@kelvaro.test."});
    const TBoardLine note = viewer.Lines().back();
    EXPECT_TRUE(note.Note);
    EXPECT_EQ(note.Tone, TLineTone::Normal);
    const TRunState& state = *board->State(id);
    EXPECT_EQ(state.Sent, 4);
    EXPECT_EQ(state.Trend, QStringLiteral("=!!!"));
    EXPECT_TRUE(
        state.LatestLines().constLast().endsWith(QLatin1String("- Alert mail sent to admin@kelvaro.test.")));
    EXPECT_EQ(States(), (QList<TMonitorState>{TMonitorState::Down, TMonitorState::Mail}));
    EXPECT_EQ(notices[1].title, QStringLiteral("Alert mail sent for 192.0.2.1"));
    EXPECT_TRUE(mailFailures.isEmpty());
}

// A mail that fails is a note in the error colour, a notice, and the text
// for the error box; no recovery mail follows an alert that did not go out.
TEST_F(MonitorBoard, AFailedAlertMailIsSaidAndNoRecoveryMailFollows)
{
    MailTo(ClosedPort());
    options.ErrorCount = 2;
    Place();
    Play({Monitored(1), Monitored(2)});
    MailsDone();
    ASSERT_EQ(viewer.Notes().size(), 1);
    EXPECT_TRUE(viewer.Notes()[0].startsWith(QStringLiteral("Alert mail not sent: ")))
        << viewer.Notes()[0].toStdString();
    EXPECT_EQ(viewer.Lines().back().Tone, TLineTone::Failed);
    ASSERT_EQ(mailFailures.size(), 1);
    EXPECT_TRUE(viewer.Notes()[0].endsWith(mailFailures[0]));

    // Were a recovery mail sent, this server would have it.
    const std::unique_ptr<TServer> server = TServer::Smtp();
    MailTo(server->Port());
    Play({Monitored(0)});
    MailsDone();
    EXPECT_TRUE(server->Messages().isEmpty());
    EXPECT_EQ(viewer.Notes().size(), 1);
    EXPECT_EQ(States(), (QList<TMonitorState>{TMonitorState::Down, TMonitorState::Mail, TMonitorState::Up}));
}

// A reply while the alert's mail is still on its way: the recovery mail
// waits for the alert's outcome and goes only if the alert went out.
TEST_F(MonitorBoard, ARecoveryWhileTheAlertMailIsOnItsWayWaitsForItsOutcome)
{
    for (const bool alertGoesOut : {true, false}) {
        SCOPED_TRACE(alertGoesOut ? "the alert goes out" : "the alert fails");
        TearDown();
        viewer = TRecorder();
        notices.clear();
        SetUp();
        const std::unique_ptr<TServer> server = TServer::Smtp();
        MailTo(alertGoesOut ? server->Port() : ClosedPort());
        options.ErrorCount = 2;
        options.RecoveryMail = true;
        Place();
        Play({Monitored(1), Monitored(2)});
        // Before the main thread hears how the alert fared.
        Play({Monitored(0)});
        EXPECT_EQ(States(), (QList<TMonitorState>{TMonitorState::Down, TMonitorState::Up}));
        // The recovery, if it goes, goes to the server that has the alert.
        MailTo(server->Port());
        MailsDone();
        if (alertGoesOut) {
            ASSERT_EQ(server->Messages().size(), 2);
            EXPECT_EQ(server->Messages()[0]["subject"].toString(), QStringLiteral("Kelvaro alert"));
            EXPECT_EQ(server->Messages()[1]["subject"].toString(),
                      QStringLiteral("Kelvaro alert - Recovered: 192.0.2.1"));
            EXPECT_EQ(viewer.Notes(), (QStringList{"Alert mail sent to admin@kelvaro.test.",
                                                   "Recovery mail sent to admin@kelvaro.test."}));
        } else {
            EXPECT_TRUE(server->Messages().isEmpty());
            ASSERT_EQ(viewer.Notes().size(), 1);
            EXPECT_TRUE(viewer.Notes()[0].startsWith(QStringLiteral("Alert mail not sent: ")));
        }
    }
}

// The lines an alert quotes are the window's last ten as its output shows
// them: each line of a message on its own, an emptying start where it
// empties, and with a small buffer the first line, which the output keeps,
// followed by the newest.
TEST_F(MonitorBoard, TheAlertQuotesTheOutputsLastLines)
{
    const QDateTime at = QDateTime::currentDateTimeUtc();
    const QString stamp = LineText(at, QString());
    const auto lines = [](int from, int to) {
        QStringList list;
        for (int i = from; i <= to; ++i)
            list.append(QStringLiteral("*%1").arg(i));
        return list;
    };
    const struct {
        const char* name;
        int bufferLines;
        QStringList messages; // "!" in front: the output is emptied first
        QStringList expected; // "*" in front: with the time stamp
    } cases[] = {
        {"fewer than ten", 1600, lines(1, 4), lines(1, 4)},
        {"the latest ten", 1600, lines(1, 25), lines(16, 25)},
        {"a buffer of one keeps two", 1, lines(1, 5), {"*1", "*5"}},
        {"a small buffer keeps the first", 3, lines(1, 8), {"*1", "*7", "*8"}},
        {"lines of a message each count", 3, {"*one", "*two\r\nthree", "*four"}, {"*one", "three", "*four"}},
        {"a message of five in a buffer of four", 4, {"*a\nb\rc\nd\ne"}, {"*a", "c", "d", "e"}},
        {"the first line is not among the ten", 12, lines(1, 15), lines(6, 15)},
        {"the first line and nine", 10, lines(1, 15), QStringList{"*1"} + lines(7, 15)},
        {"an emptying start", 3, {"*x", "*y", "*z", "!*p", "*q", "*r", "*s"}, {"*p", "*r", "*s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options.BufferSize = c.bufferLines;
        const TRunId id = Place();
        for (QString message : c.messages) {
            TRunEvent event = Echo(5);
            event.At = at;
            event.ClearFirst = message.startsWith(QLatin1Char('!'));
            event.Message = message.remove(QLatin1Char('!')).remove(QLatin1Char('*'));
            sink->Post(event);
        }
        board->ApplyNow();
        QStringList expected;
        for (const QString& line : c.expected)
            expected.append(line.startsWith(QLatin1Char('*')) ? stamp + line.mid(1) : line);
        EXPECT_EQ(board->State(id)->LatestLines(), expected);
        board->Remove(id);
    }
}

// Stop and forget: lines on their way, and any the run posts later, reach
// nothing; the grid hears the monitor go and the desktop that it ended.
TEST_F(MonitorBoard, RemovedMidStreamTheLaterLinesGoNowhere)
{
    QList<TRunId> removed;
    QObject::connect(board.get(), &TMonitorBoard::MonitorRemoved, [&](TRunId id) { removed.append(id); });
    const TRunId id = Place();
    Play({Echo(5)});
    sink->Post(Echo(6));
    sink->Post(Echo(7));
    board->Remove(id);
    board->ApplyNow();
    sink->Post(Echo(8));
    sink->Ended();
    board->ApplyNow();
    EXPECT_EQ(viewer.Messages(), QStringList{"Reply, 5 ms"});
    EXPECT_EQ(viewer.ended, 0);
    EXPECT_EQ(board->State(id), nullptr);
    EXPECT_TRUE(board->Monitors().empty());
    EXPECT_EQ(removed, QList<TRunId>{id});
    EXPECT_EQ(States(), QList<TMonitorState>{TMonitorState::Gone});
    EXPECT_EQ(changed, QList<TRunId>{id});
}

// A new run in the place: the earlier run's lines, queued or late, are
// dropped, and the figures start from zero.
TEST_F(MonitorBoard, AReplacedRunsLateLinesAreDropped)
{
    const TRunId id = Place();
    Play({Echo(5), Echo(6)});
    const std::shared_ptr<TRunSink> earlier = sink;
    earlier->Post(Echo(7));
    sink = Attach(id);
    earlier->Post(Echo(8));
    sink->Post(Echo(9));
    board->ApplyNow();
    earlier->Post(Echo(10));
    earlier->Ended();
    board->ApplyNow();
    EXPECT_EQ(viewer.Messages(), (QStringList{"Reply, 5 ms", "Reply, 6 ms", "Reply, 9 ms"}));
    const TRunState& state = *board->State(id);
    EXPECT_EQ(state.Sent, 1);
    EXPECT_EQ(state.Shown.longest, 9);
    EXPECT_TRUE(state.Running);
    EXPECT_EQ(viewer.ended, 0);
}

// A run that ends by itself: its viewer hears of it after its last line,
// and the desktop that the monitor is gone.
TEST_F(MonitorBoard, AnEndedRunTellsItsViewerAfterItsLastLine)
{
    const TRunId id = Place();
    sink->Post(Echo(5));
    sink->Post(Echo(0, true));
    sink->Ended();
    board->ApplyNow();
    EXPECT_EQ(viewer.ended, 1);
    EXPECT_EQ(viewer.endedAfterLines, 2);
    EXPECT_FALSE(board->State(id)->Running);
    EXPECT_EQ(States(), QList<TMonitorState>{TMonitorState::Gone});
    board->Stop(id);
    EXPECT_EQ(notices.size(), 1) << "a run that ended is not stopped again";
}

// The display step's pacing as far as order goes: lines that arrive between
// two steps are applied together, in order, by the board's own step, for a
// view in sight or out of it alike.
TEST_F(MonitorBoard, LinesBetweenTwoStepsAreAppliedTogetherInOrder)
{
    for (const bool inView : {true, false}) {
        SCOPED_TRACE(inView ? "in view" : "out of view");
        viewer = TRecorder();
        viewer.inView = inView;
        const TRunId id = Place();
        for (int i = 1; i <= 5; ++i)
            sink->Post(Echo(i));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !viewer.steps.empty(); }, 10000));
        ASSERT_EQ(viewer.steps.size(), 1u);
        EXPECT_EQ(viewer.Messages(),
                  (QStringList{"Reply, 1 ms", "Reply, 2 ms", "Reply, 3 ms", "Reply, 4 ms", "Reply, 5 ms"}));
        EXPECT_EQ(board->State(id)->Sent, 5);
        board->Remove(id);
    }
}

} // namespace

namespace {

// A run started from its caller's own order (the agent's) probes as the order
// says, and its lines name the address each echo went to, the ICMP code of
// what came back, and whether its name found no address.
TEST_F(MonitorBoard, ARunOfTheCallersOrderProbesAsOrdered)
{
    if (TestEngine().SocketKind() == TProbeEngine::TSocketKind::None)
        GTEST_SKIP() << "neither a raw nor an unprivileged ICMP socket is allowed here";
    struct TCase {
        const char* address;
        TAddressFamily family;
        bool unresolved;
    };
    for (const TCase& c : {TCase{"127.0.0.1", TAddressFamily::Automatic, false},
                           TCase{"::1", TAddressFamily::IPv4Only, true}}) {
        SCOPED_TRACE(c.address);
        viewer = TRecorder();
        const TRunId id = board->Add(TProbeKind::Monitor, QString::fromLatin1(c.address));
        board->SetViewer(id, &viewer);
        TRunOrder order;
        order.Address = QString::fromLatin1(c.address);
        order.HopLimit = 30;
        order.ReceiveTimeout = 1000;
        order.Interval = 50;
        order.Family = c.family;
        order.PacketSize = 1500;
        board->Start(id, order);
        ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.Lines().size() >= 2; }, 30000));
        board->Remove(id);
        for (const TBoardLine& line : viewer.Lines()) {
            EXPECT_EQ(line.Event.Unresolved, c.unresolved) << line.Event.Message.toStdString();
            if (c.unresolved) {
                EXPECT_FALSE(line.Event.Echo) << "an echo went out without an address";
                continue;
            }
            ASSERT_TRUE(line.Event.Echo) << line.Event.Message.toStdString();
            EXPECT_FALSE(line.Event.Echo->Lost) << line.Event.Message.toStdString();
            EXPECT_EQ(line.Event.Echo->Target, QStringLiteral("127.0.0.1"));
            EXPECT_EQ(line.Event.Echo->Code, 0);
            // The reply carries the request's bytes back, the IP header besides.
            EXPECT_GE(line.Event.Echo->Bytes, 1500);
        }
    }
}

} // namespace
