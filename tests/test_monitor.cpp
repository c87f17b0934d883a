// The monitor run and its e-mail alert, end to end: monitor windows with
// their grid rows, real echoes through the namespace lab (a target made to
// answer or stay silent between echoes), and alerts received by Debian's
// aiosmtpd on loopback. CTest runs this program in the lab's client namespace.
#include "tests/lab/ProbeLab.h"

#include "GridCells.h"

#include "platform/Smtp.h"
#include "platform/MainThread.h"
#include "probe/TMyThread.h"
#include "probe/EmailAlert.h"
#include "board/MonitorNotices.h"
#include "probe/MonitorThread.h"
#include "probe/engine/ProbeEngine.h"
#include "settings/TfrmOptions.h"
#include "windows/TForm3.h"
#include "windows/TfrmGrid.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QMdiSubWindow>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include <cstdio>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelvaro;
using namespace kelvaro::test;

namespace {

const QString kTarget = QStringLiteral("203.0.113.10");
const QString kTimedOut = QStringLiteral("Request timed out.");

class Monitor : public TProbeLabTest {
protected:
    // Alerts on, to the given mail server, after errorCount failures. The
    // recovery mail is left out unless asked for: it has tests of its own.
    void AlertTo(const TMailServer& server, int errorCount, bool ticked = true, bool recovery = false)
    {
        SetOptions([&](TOptions& o) {
            o.EmailAlert = ticked;
            o.RecoveryMail = recovery;
            o.ErrorCount = errorCount;
            o.SMTPServer = QStringLiteral("127.0.0.1");
            o.ServerPort = QString::number(server.Port());
            o.FromEmail = QStringLiteral("monitor@kelvaro.test");
            o.AlertAddress = QStringLiteral("admin@kelvaro.test");
            o.EmailSubject = QStringLiteral("Kelvaro alert");
        });
    }

    // Runs a monitor of the target through a script of answers, one per
    // echo: the target's state for echo k is set while the monitor pauses
    // after line k - 1. Returns how many alerts the server held when each
    // line appeared (an alert follows its line before the next echo).
    // atLine(k) runs as line k appears.
    std::vector<int> Drive(TForm3* window, TTargetSilence& target, const std::vector<bool>& answers,
                           const TMailServer& server, const std::function<void(int)>& atLine = {})
    {
        std::vector<int> alerts;
        for (std::size_t k = 0; k < answers.size(); ++k) {
            if (!WaitForLines(window, static_cast<int>(k) + 1)) {
                ADD_FAILURE() << "no line " << k << "\n" << Lines(window).join(u'\n').toStdString();
                break;
            }
            alerts.push_back(static_cast<int>(server.Messages().size()));
            const QString line = Messages(window).value(static_cast<int>(k));
            EXPECT_EQ(line.startsWith(QStringLiteral("Reply from ")), answers[k])
                << "line " << k << ": " << line.toStdString();
            if (k + 1 < answers.size())
                target.Set(!answers[k + 1]);
            if (atLine)
                atLine(static_cast<int>(k));
        }
        return alerts;
    }

    static QString Trend(const TForm3* window) { return GridCellOf(frmGrid, window->RunId(), colTrend); }
};

// A kernel setting, put back however the test ends.
void WriteSetting(const QString& path, const QByteArray& value)
{
    WriteTextFile(path, value + '\n');
}
class TSysctlRestore {
public:
    explicit TSysctlRestore(const QString& path) : path_(path)
    {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            original_ = file.readAll().trimmed();
    }
    ~TSysctlRestore()
    {
        if (!original_.isEmpty())
            WriteSetting(path_, original_);
    }
    TSysctlRestore(const TSysctlRestore&) = delete;
    TSysctlRestore& operator=(const TSysctlRestore&) = delete;

private:
    QString path_;
    QByteArray original_;
};

const bool A = true;  // the target answers
const bool F = false; // the target is silent

TEST_F(Monitor, AlertAfterErrorCountFailuresAndAgainAfterAnAnswer)
{
    REQUIRE_LAB_ROOT();
    TMailServer server;
    AlertTo(server, 3);
    TTargetSilence target(false);
    TForm3* window = Open(TProbeKind::Monitor, kTarget);
    const std::vector<int> alerts = Drive(window, target, {A, F, F, F, F, F, A, F, F, F, F}, server);
    // Right after the third failure; the fourth and fifth send nothing; an
    // answer and three failures send the next.
    EXPECT_EQ(alerts, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2}));

    const QStringList messages = Messages(window);
    ASSERT_GE(messages.size(), 11);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^Reply from 203\\.0\\.113\\.10  bytes=1044 time=\\d+ms TTL=62$"))
            .match(messages[0])
            .hasMatch())
        << messages[0].toStdString();
    EXPECT_EQ(messages[1], kTimedOut);
    EXPECT_EQ(LineColor(window, 1), Error());
    EXPECT_TRUE(messages[6].startsWith(QStringLiteral("Reply from ")));
    EXPECT_EQ(Trend(window).right(10), QStringLiteral("!!!!!=!!!!"));

    const QList<QJsonObject> mail = server.Messages();
    ASSERT_EQ(mail.size(), 2);
    for (const QJsonObject& m : mail) {
        EXPECT_EQ(m["mail_from"].toString(), QStringLiteral("monitor@kelvaro.test"));
        EXPECT_EQ(m["rcpt_tos"].toArray(), QJsonArray{QStringLiteral("admin@kelvaro.test")});
        EXPECT_EQ(m["subject"].toString(), QStringLiteral("Kelvaro alert"));
        EXPECT_EQ(m["body"].toString().section(QStringLiteral("\r\n"), 0, 0),
                  QStringLiteral("Monitor alert for Address: 203.0.113.10."));
    }
    EXPECT_TRUE(boxes->seen.isEmpty());
}

// Whether alerts are wanted is read when the count is reached: ticking the
// option later in the same run of failures sends nothing for it.
TEST_F(Monitor, AlertUntickedWhenTheCountIsReachedSendsNothingForThatRun)
{
    REQUIRE_LAB_ROOT();
    TMailServer server;
    AlertTo(server, 3, false);
    TTargetSilence target(false);
    TForm3* window = Open(TProbeKind::Monitor, kTarget);
    const std::vector<int> alerts =
        Drive(window, target, {A, F, F, F, F, F, A, F, F, F}, server, [this](int line) {
            if (line == 4)
                SetOptions([&](TOptions& o) { o.EmailAlert = true; });
        });
    EXPECT_EQ(alerts, std::vector<int>(10, 0));
    EXPECT_TRUE(ProcessUntil([&] { return server.Messages().size() == 1; }))
        << "the next run of failures, with the option ticked, sends its alert";
}

// An echo that raises an error (the name stops resolving) writes an error
// line at once, without the pause, and leaves the count of failures alone.
TEST_F(Monitor, ErrorLineBetweenFailuresDoesNotCount)
{
    REQUIRE_LAB_ROOT();
    const QString name = QStringLiteral("monitored.kelvaro.test");
    THostsEntry hosts(QStringLiteral("203.0.113.10\t") + name);
    TMailServer server;
    AlertTo(server, 3);
    TTargetSilence target(false);
    TForm3* window = Open(TProbeKind::Monitor, name);
    Drive(window, target, {A, F, F}, server, [&](int line) {
        if (line == 2)
            hosts.Set(false);
    });
    ASSERT_TRUE(WaitForLines(window, 4));
    hosts.Set(true);
    const QStringList errorLines = Messages(window).mid(3);
    for (const QString& line : errorLines)
        EXPECT_TRUE(line.contains(name)) << line.toStdString();
    EXPECT_EQ(LineColor(window, 3), Error());

    // The third real failure follows the error lines and brings the alert.
    auto timeOuts = [&] { return Messages(window).count(kTimedOut); };
    ASSERT_TRUE(ProcessUntil([&] { return timeOuts() >= 3; }));
    EXPECT_EQ(server.Messages().size(), 0) << "an error line counted as a failure";
    EXPECT_TRUE(ProcessUntil([&] { return server.Messages().size() == 1; }));
}

// Each line's time stamp, to the second: lines an interval of a second or
// more apart never share one.
QStringList TimeStamps(const TForm3* window)
{
    QStringList stamps;
    for (const QString& line : Lines(window))
        stamps.append(line.left(line.size() - WithoutTimeStamp(line).size()));
    return stamps;
}

bool AllDifferent(const QStringList& texts)
{
    return QSet<QString>(texts.begin(), texts.end()).size() == texts.size();
}

// An echo that cannot be sent waits its interval like any other: one error
// line a second, not a flood of lines and name lookups.
TEST_F(Monitor, NameThatDoesNotResolveGivesOneErrorLinePerIntervalAndNoAlert)
{
    // A name the lab does not define: looked up in the lab only.
    REQUIRE_LAB();
    TMailServer server;
    AlertTo(server, 1);
    TForm3* window = Open(TProbeKind::Monitor, QStringLiteral("nosuch.kelvaro.test"));
    ASSERT_TRUE(WaitForLines(window, 3));
    const QStringList messages = Messages(window).mid(0, 3);
    for (int line = 0; line < 3; ++line) {
        EXPECT_TRUE(messages[line].contains(QStringLiteral("nosuch.kelvaro.test")))
            << messages[line].toStdString();
        EXPECT_EQ(messages[line], messages[0]);
        EXPECT_EQ(LineColor(window, line), Error());
    }
    EXPECT_TRUE(AllDifferent(TimeStamps(window).mid(0, 3))) << Lines(window).join(u'\n').toStdString();
    window->SubWindow()->close();
    ASSERT_TRUE(ProcessUntil([] { return RunningRunCount() == 0; }, 30000));
    EXPECT_EQ(server.Messages().size(), 0);
    EXPECT_TRUE(boxes->seen.isEmpty());
}

// A name that stops resolving mid-run gives error lines at the interval, and
// the monitor answers again once it resolves.
TEST_F(Monitor, NameThatStopsResolvingAndComesBack)
{
    REQUIRE_LAB_ROOT();
    THostsEntry entry(QStringLiteral("203.0.113.10 comes-and-goes.kelvaro.test"));
    TForm3* window = Open(TProbeKind::Monitor, QStringLiteral("comes-and-goes.kelvaro.test"));
    ASSERT_TRUE(WaitForLines(window, 1));
    EXPECT_TRUE(Messages(window)[0].startsWith(QStringLiteral("Reply from 203.0.113.10"))) << Messages(window)[0].toStdString();
    entry.Set(false);
    auto errors = [&] { return Messages(window).filter(QStringLiteral("comes-and-goes.kelvaro.test")).size(); };
    ASSERT_TRUE(ProcessUntil([&] { return errors() >= 2; }));
    entry.Set(true);
    ASSERT_TRUE(ProcessUntil([&] { return Messages(window).constLast().startsWith(QStringLiteral("Reply from")); }));
    QStringList errorStamps;
    const QStringList lines = Lines(window);
    for (const QString& line : lines)
        if (line.contains(QStringLiteral("comes-and-goes.kelvaro.test")))
            errorStamps.append(line.left(line.size() - WithoutTimeStamp(line).size()));
    EXPECT_TRUE(AllDifferent(errorStamps)) << lines.join(u'\n').toStdString();
}

// Without any ICMP right (ping_group_range "1 0", a user without raw
// sockets) the monitor writes the advice once per interval, and answers by
// itself once the right is given. The child process is the monitor; the
// parent opens the sockets to the child's group when it has seen the advice.
TEST_F(Monitor, WithoutTheIcmpRightAdvisesOncePerIntervalThenAnswersWhenAllowed)
{
    if (qEnvironmentVariable("KV_MONITOR_NO_RIGHT_CHILD") == QStringLiteral("1")) {
        TForm3* window = Open(TProbeKind::Monitor, QStringLiteral("127.0.0.1"));
        // The advice runs over several lines; only its first has a time stamp.
        auto advice = [&] { return Lines(window).filter(QStringLiteral("- No permission to send ICMP")); };
        ASSERT_TRUE(ProcessUntil([&] { return advice().size() >= 2; }));
        const QString text = window->TasliMemo1->toPlainText();
        EXPECT_TRUE(text.contains(QStringLiteral("ping_group_range"))) << text.toStdString();
        EXPECT_EQ(LineColor(window, 0), Error());
        QStringList stamps;
        for (const QString& line : advice())
            stamps.append(line.left(line.size() - WithoutTimeStamp(line).size()));
        EXPECT_TRUE(AllDifferent(stamps)) << text.toStdString();
        std::printf("KV-ADVICE-SEEN\n");
        std::fflush(stdout);
        EXPECT_TRUE(ProcessUntil([&] { return Messages(window).constLast().startsWith(QStringLiteral("Reply from")); }))
            << Lines(window).join(u'\n').toStdString();
        return;
    }
    REQUIRE_LAB_ROOT();
    const QString setting = QStringLiteral("/proc/sys/net/ipv4/ping_group_range");
    TSysctlRestore restore(setting);
    WriteSetting(setting, "1 0");
    TChildProcess child({QStringLiteral("/usr/bin/env"), QStringLiteral("HOME=/tmp"),
                         QStringLiteral("KV_MONITOR_NO_RIGHT_CHILD=1"), QStringLiteral("setpriv"),
                         QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                         QStringLiteral("--clear-groups"), QStringLiteral("--inh-caps=-all"),
                         QCoreApplication::applicationFilePath(),
                         QStringLiteral("--gtest_filter=Monitor.") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name()},
                        true);
    ASSERT_TRUE(child.Started());
    // Reads the child's output until a line starts with marker or time is up.
    QByteArray output;
    auto readUntil = [&](const QByteArray& marker) {
        const QDeadlineTimer deadline(120000);
        while (!deadline.hasExpired()) {
            const QByteArray line = child.ReadLine(static_cast<int>(deadline.remainingTime()));
            output += line + '\n';
            if (line.startsWith(marker))
                return true;
            // The child's last line: nothing more will come.
            if (line.startsWith("[==========]") && line.contains("ran."))
                return false;
        }
        return false;
    };
    ASSERT_TRUE(readUntil("KV-ADVICE-SEEN")) << output.toStdString();
    WriteSetting(setting, "0 2147483647");
    readUntil("[==========]");
    const int exitCode = child.Wait(120000);
    for (QByteArray line = child.ReadLine(5000); !line.isEmpty(); line = child.ReadLine(5000))
        output += line + '\n';
    EXPECT_EQ(exitCode, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// Without any ICMP right every echo writes the advice, three lines at once:
// the output still holds no more lines than its buffer, however many echoes
// fail. The child process is the monitor, run as nobody.
TEST_F(Monitor, WithoutTheIcmpRightTheOutputKeepsToItsBuffer)
{
    constexpr int kBuffer = 5;
    if (qEnvironmentVariable("KV_MONITOR_NO_RIGHT_CHILD") == QStringLiteral("buffer")) {
        SetOptions([&](TOptions& o) {
            o.BufferSize = kBuffer;
            o.PacketInterval = 1;
        });
        TForm3* window = Open(TProbeKind::Monitor, QStringLiteral("127.0.0.1"));
        // Enough echoes for the advice to fill the buffer three times over.
        ASSERT_TRUE(ProcessUntil([&] { return Statistics(window)[0].toInt() >= 3 * kBuffer; }))
            << Lines(window).join(u'\n').toStdString();
        const QStringList lines = Lines(window);
        EXPECT_EQ(lines.size(), kBuffer) << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines.constFirst().contains(QStringLiteral("- No permission to send ICMP")))
            << lines.constFirst().toStdString();
        EXPECT_TRUE(lines.constLast().contains(QStringLiteral("ping_group_range")))
            << lines.constLast().toStdString();
        return;
    }
    REQUIRE_LAB_ROOT();
    const QString setting = QStringLiteral("/proc/sys/net/ipv4/ping_group_range");
    TSysctlRestore restore(setting);
    WriteSetting(setting, "1 0");
    qputenv("KV_MONITOR_NO_RIGHT_CHILD", "buffer");
    ExpectPassingAsNobody({QStringLiteral("Monitor.WithoutTheIcmpRightTheOutputKeepsToItsBuffer")});
    qunsetenv("KV_MONITOR_NO_RIGHT_CHILD");
}

// Every kind of failed echo counts towards the alert. A lab path is shorter
// than the monitor's hop limit of 30, so the TTL case gets a window whose hop
// limit ends at the first router; the message is the one a target beyond 30
// hops gives, with 30 in it. The other kind is a parameter problem sent back
// by the target.
TEST_F(Monitor, FailuresOfEveryKindCountTowardsTheAlert)
{
    REQUIRE_LAB_ROOT();
    TMailServer server;
    AlertTo(server, 2);
    TIcmpResponder responder(QStringLiteral("203.0.113.11"), 12);
    struct TCase {
        QString address;
        int hopLimit;
        QString failure;
    };
    const std::vector<TCase> cases = {
        {"203.0.113.10", 1, "Hop 1 192.0.2.1: TTL expired."},
        {"203.0.113.70", 30, "198.51.100.2: Destination host unreachable."},
        {"203.0.113.11", 30, "Parameter problem from 203.0.113.11 (ICMP type 12, code 0)."},
    };
    std::vector<TForm3*> windows;
    for (const TCase& c : cases)
        windows.push_back(OpenWithHopLimit(TProbeKind::Monitor, c.address, c.hopLimit));
    ASSERT_TRUE(ProcessUntil([&] { return server.Messages().size() == std::ssize(cases); }));
    QStringList bodies;
    for (const QJsonObject& m : server.Messages())
        bodies.append(m["body"].toString().section(QStringLiteral("\r\n"), 0, 0));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].address.toStdString());
        const QStringList messages = Messages(windows[i]);
        ASSERT_GE(messages.size(), 2);
        EXPECT_EQ(messages.mid(0, 2), (QStringList{cases[i].failure, cases[i].failure}));
        EXPECT_EQ(LineColor(windows[i], 0), Error());
        EXPECT_TRUE(Trend(windows[i]).startsWith(QStringLiteral("!!")));
        EXPECT_TRUE(bodies.contains("Monitor alert for Address: " + cases[i].address + "."));
    }
}

TEST_F(Monitor, ResetDuringFailuresDoesNotPutOffTheAlert)
{
    REQUIRE_LAB_ROOT();
    TMailServer server;
    AlertTo(server, 3);
    TTargetSilence target(false);
    TForm3* window = Open(TProbeKind::Monitor, kTarget);
    QStringList afterReset, afterNextFailure;
    Drive(window, target, {A, F, F, F}, server, [&](int line) {
        if (line == 2) {
            window->Button1->click();
            afterReset = Statistics(window);
        }
        if (line == 3)
            afterNextFailure = Statistics(window);
    });
    EXPECT_EQ(afterReset, (QStringList{"0", "0", "0", "0 ms", "0 ms", "0 ms"}));
    EXPECT_EQ(afterNextFailure.mid(0, 3), (QStringList{"1", "0", "1"})) << "counted from the reset on";
    EXPECT_TRUE(ProcessUntil([&] { return server.Messages().size() == 1; }));
}

TEST_F(Monitor, TwoMonitorsEachWriteTheirOwnGridRow)
{
    REQUIRE_LAB();
    TForm3* answering = Open(TProbeKind::Monitor, kTarget);
    TForm3* silent = Open(TProbeKind::Monitor, QStringLiteral("203.0.113.200"));
    ASSERT_EQ(GridRowOf(frmGrid, answering->RunId()), 1);
    ASSERT_EQ(GridRowOf(frmGrid, silent->RunId()), 2);
    ASSERT_TRUE(ProcessUntil([&] { return Lines(answering).size() >= 2 && Lines(silent).size() >= 2; }));

    for (const auto& [window, mark] : {std::pair{answering, u'='}, std::pair{silent, u'!'}}) {
        const int row = GridRowOf(frmGrid, window->RunId());
        SCOPED_TRACE(window->Address.toStdString());
        EXPECT_EQ(GridCell(frmGrid, colAddress, row), window->Address);
        EXPECT_EQ(GridCell(frmGrid, colPacketsLost, row),
                  window->stPacketsLost->text() + " of " + window->stPacketsSent->text());
        const QString trend = Trend(window);
        EXPECT_EQ(trend.size(), qMin(window->stPacketsSent->text().toInt(), 10));
        EXPECT_EQ(trend.count(QChar(mark)), trend.size()) << trend.toStdString();
    }
    EXPECT_TRUE(Messages(answering)[0].startsWith("Reply from 203.0.113.10 "));
    EXPECT_EQ(Messages(silent)[0], kTimedOut);
}

TEST_F(Monitor, AlertFailureShowsTheErrorBoxAndTheMonitorGoesOn)
{
    REQUIRE_LAB();
    const QString password = QStringLiteral("pw-never-shown-4711");
    struct TShownBox {
        TMessageBoxRequest request;
        bool inMainThread;
    };
    QList<TShownBox> shown;
    struct THandler {
        TMessageBoxHandler previous;
        ~THandler() { SetMessageBoxHandler(previous); }
    } handler{SetMessageBoxHandler([&](const TMessageBoxRequest& r) {
        shown.append({r, QThread::currentThread() == QCoreApplication::instance()->thread()});
        return TModalResult::mrOk;
    })};

    TMailServer loginServer(
        {QStringLiteral("--mechanisms"), QStringLiteral("LOGIN"), QStringLiteral("--require-auth")});
    struct TCase {
        const char* name;
        int port;
    };
    const std::vector<TCase> cases = {{"closed port", ClosedPort()}, {"wrong password", loginServer.Port()}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        shown.clear();
        AlertTo(loginServer, 1);
        SetOptions([&](TOptions& o) {
            o.ServerPort = QString::number(c.port);
            o.Authentication = true;
            o.Username = QStringLiteral("monitor");
            o.Password = password;
        });
        TForm3* window = Open(TProbeKind::Monitor, QStringLiteral("203.0.113.200"));
        // The box comes after the first failure; the monitor then goes on
        // and, its count past the error count, tries no more.
        ASSERT_TRUE(WaitForLines(window, 3));
        EXPECT_FALSE(Lines(window).join(u'\n').contains(password));
        window->SubWindow()->close();
        ASSERT_EQ(shown.size(), 1);
        const TMessageBoxRequest& box = shown[0].request;
        EXPECT_TRUE(shown[0].inMainThread);
        EXPECT_EQ(box.type, TMsgDlgType::mtError);
        EXPECT_TRUE(box.caption.isEmpty() || box.caption == QStringLiteral("Error"));
        EXPECT_EQ(box.buttons, QList<TModalResult>{TModalResult::mrOk});
        EXPECT_FALSE(box.text.isEmpty());
        EXPECT_FALSE(box.text.contains(password)) << box.text.toStdString();
        ASSERT_TRUE(ProcessUntil([] { return RunningRunCount() == 0; }, 30000));
    }
    EXPECT_EQ(loginServer.Messages().size(), 0);
}

// The error box of a failed alert, the real one, held open for 30 s: the
// monitor whose mail failed and another one keep a line per interval behind
// it, since nothing on the board waits for the box.
TEST_F(Monitor, FailedAlertsBoxHeldOpenWhileEveryMonitorKeepsItsLines)
{
    REQUIRE_LAB();
    boxes.reset(); // the program's own box, not the recorder
    SetOptions([&](TOptions& o) {
        o.EmailAlert = true;
        o.ErrorCount = 1;
        o.SMTPServer = QStringLiteral("127.0.0.1");
        o.ServerPort = QString::number(ClosedPort());
        o.FromEmail = QStringLiteral("monitor@kelvaro.test");
        o.AlertAddress = QStringLiteral("admin@kelvaro.test");
    });
    TForm3* failing = Open(TProbeKind::Monitor, QStringLiteral("203.0.113.200"));
    TForm3* answering = Open(TProbeKind::Monitor, kTarget);

    constexpr qint64 kHeldMs = 30000;
    QElapsedTimer held;
    qsizetype failingAtOpen = 0, answeringAtOpen = 0, failingAtClose = 0, answeringAtClose = 0;
    bool closed = false;
    QString boxText;
    QTimer watch;
    // Runs inside the box's own event loop while it is open.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || closed)
            return;
        if (!held.isValid()) {
            held.start();
            boxText = box->text();
            failingAtOpen = Lines(failing).size();
            answeringAtOpen = Lines(answering).size();
            return;
        }
        if (held.elapsed() < kHeldMs)
            return;
        failingAtClose = Lines(failing).size();
        answeringAtClose = Lines(answering).size();
        closed = true;
        box->done(QMessageBox::Ok);
    });
    watch.start(100);
    ASSERT_TRUE(ProcessUntil([&] { return closed; }, 120000)) << "no error box";
    EXPECT_TRUE(boxText.contains(QStringLiteral("127.0.0.1"))) << boxText.toStdString();
    EXPECT_TRUE(AllLines(failing).join(u'\n').contains(QStringLiteral("Alert mail not sent: ")));
    // A cycle is the echo's wait (300 ms for a silent address) and the 1 s
    // pause; a few allowed for the turns of the seconds and a loaded machine.
    EXPECT_GE(failingAtClose - failingAtOpen, kHeldMs / 1300 - 3) << "the failing monitor stopped behind the box";
    EXPECT_GE(answeringAtClose - answeringAtOpen, 25) << "another monitor stopped behind the box";
}

// An alert that falls due while the options dialog is open mails with the
// options in force: what is typed there and not yet confirmed reaches no
// server, whichever option it is; Cancel then leaves the options as they were.
TEST_F(Monitor, AlertWhileOptionsAreEditedMailsWithTheOptionsInForce)
{
    REQUIRE_LAB();
    TMailServer inForce;
    TMailServer typed;
    const struct {
        const char* what;
        std::function<void(TfrmOptions&)> edit;
    } cases[] = {
        {"another server, recipient, sender and subject typed",
         [&](TfrmOptions& d) {
             d.edServerPort->setText(QString::number(typed.Port()));
             d.edAlertAddress->setText(QStringLiteral("typo@kelvaro.test"));
             d.edFromEmail->setText(QStringLiteral("half@kelvaro.test"));
             d.edEmailSubject->setText(QStringLiteral("half typed"));
         }},
        {"the alert unticked", [](TfrmOptions& d) { d.cbxEmailAlert->setChecked(false); }},
    };
    AlertTo(inForce, 1);
    const TOptions before = options.Value();
    TfrmOptions dialog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype sent = inForce.Messages().size();
        bool alerted = false;
        QTimer::singleShot(0, &dialog, [&] {
            c.edit(dialog);
            // The run starts, fails and alerts with the dialog open.
            TForm3* window = Open(TProbeKind::Monitor, QStringLiteral("203.0.113.200"));
            alerted = ProcessUntil([&] { return inForce.Messages().size() > sent; });
            window->SubWindow()->close();
            dialog.reject();
        });
        EXPECT_FALSE(dialog.Execute(options));
        ASSERT_TRUE(alerted) << "no alert reached the server in force";
        const QJsonObject mail = inForce.Messages().last();
        EXPECT_EQ(mail["mail_from"].toString(), QStringLiteral("monitor@kelvaro.test"));
        EXPECT_EQ(mail["rcpt_tos"].toArray(), QJsonArray{QStringLiteral("admin@kelvaro.test")});
        EXPECT_EQ(mail["subject"].toString(), QStringLiteral("Kelvaro alert"));
        EXPECT_TRUE(typed.Messages().isEmpty());
        EXPECT_EQ(options.Value(), before);
        ASSERT_TRUE(ProcessUntil([] { return RunningRunCount() == 0; }, 30000));
    }
}

// Program exit stops every monitor at once: a pause ends early, and a mail
// exchange that hangs is cut short instead of waiting out the server's
// time-out, with no box. Runs in a process of its own, as the exit is for good.
TEST_F(Monitor, ProgramExitEndsPausesAndSkipsTheAlertBox)
{
    if (qEnvironmentVariable("KV_MONITOR_EXIT_CHILD") != QStringLiteral("1")) {
        REQUIRE_LAB();
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KV_MONITOR_EXIT_CHILD"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=Monitor.ProgramExitEndsPausesAndSkipsTheAlertBox")});
        ASSERT_TRUE(child.waitForFinished(120000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return;
    }

    // A mail server that takes the connection and never greets.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    SetOptions([&](TOptions& o) { o.PacketInterval = 3600; });
    TForm3* pausing = Open(TProbeKind::Monitor, QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(WaitForLines(pausing, 1));

    SetOptions([&](TOptions& o) {
        o.PacketInterval = 1;
        o.EmailAlert = true;
        o.ErrorCount = 1;
        o.SMTPServer = QStringLiteral("127.0.0.1");
        o.ServerPort = QString::number(ntohs(address.sin_port));
        o.FromEmail = QStringLiteral("monitor@kelvaro.test");
        o.AlertAddress = QStringLiteral("admin@kelvaro.test");
    });
    Open(TProbeKind::Monitor, QStringLiteral("203.0.113.200"));

    // The alert is under way once its connection arrives.
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_TRUE(ProcessUntil([&] { return poll(&waiting, 1, 0) == 1; }));
    const int connection = accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);

    // As the program ends: its windows, then the board and the mail service.
    QElapsedTimer ending;
    ending.start();
    CloseAll();
    board.reset();
    const qint64 endedMs = ending.elapsed();
    // The exchange's own time-out is 30 s: anything near it means the end waited for the server.
    EXPECT_LT(endedMs, 15000) << "the end waited for the mail server";
    char byte = 0;
    EXPECT_EQ(recv(connection, &byte, 1, 0), 0) << "the exchange was not cut short";
    close(connection);
    close(listener);
    EXPECT_TRUE(ProcessUntil([] { return RunningRunCount() == 0; }, 30000)) << "a run kept waiting";
    EXPECT_TRUE(boxes->seen.isEmpty());
}

// After an alert, the first reply brings one recovery mail with the outage in
// it; a run of failures that sent no alert brings none. The alert carries the
// window's last lines and the grid row as they were shown, and each alert and
// recovery is also a desktop notice.
TEST_F(Monitor, RecoveryMailOncePerAlertWithTheOutageAndTheAlertsEvidence)
{
    REQUIRE_LAB_ROOT();
    TMailServer server;
    AlertTo(server, 3, true, true);
    QList<TMonitorNotice> notices;
    QObject::connect(&board->board, &TMonitorBoard::Notice, [&](const TMonitorNotice& n) { notices.append(n); });

    TTargetSilence target(false);
    TForm3* window = Open(TProbeKind::Monitor, kTarget);
    const std::vector<bool> answers{A, F, F, F, F, A, A, F, F, A, F, F, F, A};
    // What the window and the grid row show when each line has appeared.
    std::vector<QStringList> shown;
    std::vector<QString> lost, trend;
    Drive(window, target, answers, server, [&](int line) {
        // What the window showed up to the line: a mail's note may follow it.
        QStringList all = AllLines(window);
        const QString last = Lines(window).value(line);
        while (!all.isEmpty() && all.constLast() != last)
            all.removeLast();
        shown.push_back(all);
        lost.push_back(GridCellOf(frmGrid, window->RunId(), colPacketsLost));
        trend.push_back(Trend(window));
    });
    ASSERT_EQ(shown.size(), answers.size());
    ASSERT_TRUE(WaitForLines(window, static_cast<int>(answers.size()) + 2));
    ASSERT_EQ(server.Messages().size(), 4) << "alert, recovery, alert, recovery; no more";

    const QList<QJsonObject> mail = server.Messages();
    const QString separator = QStringLiteral("\r\n");
    for (const auto& [index, alertLine] : {std::pair{0, 3}, std::pair{2, 12}}) {
        SCOPED_TRACE(index);
        const QStringList body = mail[index]["body"].toString().split(separator);
        EXPECT_EQ(mail[index]["subject"].toString(), QStringLiteral("Kelvaro alert"));
        QStringList expected{QStringLiteral("Monitor alert for Address: 203.0.113.10."), QString(),
                             QStringLiteral("Last lines of the monitor window:")};
        expected << shown[alertLine].mid(qMax(0, static_cast<int>(shown[alertLine].size()) - 10));
        expected << QString() << QStringLiteral("Monitor grid:");
        const QStringList figures = body.mid(expected.size(), 6);
        EXPECT_EQ(body.mid(0, expected.size()), expected);
        ASSERT_EQ(figures.size(), 6);
        EXPECT_TRUE(figures[0].startsWith(QStringLiteral("Longest Trip: "))) << figures[0].toStdString();
        EXPECT_EQ(figures[3], QStringLiteral("Packets Lost: ") + lost[alertLine]);
        EXPECT_EQ(figures[5], QStringLiteral("Trend: ") + trend[alertLine]);
    }

    const QStringList echoLines = Lines(window);
    const QRegularExpression stamp(QStringLiteral("^(\\d\\d):(\\d\\d)\\.(\\d\\d)- "));
    const auto lineTime = [&](int line) {
        const QRegularExpressionMatch m = stamp.match(echoLines[line]);
        return QTime(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    };
    for (const auto& [index, firstFailure, firstReply, echoesLost] :
         {std::tuple{1, 1, 5, 4}, std::tuple{3, 10, 13, 3}}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(mail[index]["subject"].toString(),
                  QStringLiteral("Kelvaro alert - Recovered: 203.0.113.10"));
        const QStringList body = mail[index]["body"].toString().split(separator);
        ASSERT_GE(body.size(), 6);
        EXPECT_EQ(body[0], QStringLiteral("Monitor recovered for Address: 203.0.113.10."));
        const QDateTime began = QDateTime::fromString(body[2].mid(QStringLiteral("Failures began: ").size()),
                                                      u"yyyy-MM-dd hh:mm:ss");
        const QDateTime replied = QDateTime::fromString(
            body[3].mid(QStringLiteral("First reply:    ").size()), u"yyyy-MM-dd hh:mm:ss");
        ASSERT_TRUE(began.isValid() && replied.isValid()) << body.join(u'|').toStdString();
        // Taken as the lines were written: at most the turn of a second apart.
        EXPECT_LE(qAbs(lineTime(firstFailure).secsTo(began.time())), 1) << body[2].toStdString();
        EXPECT_LE(qAbs(lineTime(firstReply).secsTo(replied.time())), 1) << body[3].toStdString();
        EXPECT_EQ(body[4], QStringLiteral("Down for:       ") + DurationText(began.secsTo(replied)));
        EXPECT_EQ(body[5], QStringLiteral("Echoes lost:    %1").arg(echoesLost));
    }

    QList<TMonitorState> states;
    int mails = 0;
    for (const TMonitorNotice& n : notices) {
        if (n.state == TMonitorState::Mail) {
            EXPECT_TRUE(n.title.contains(QStringLiteral(" mail sent for 203.0.113.10"))) << n.title.toStdString();
            ++mails;
            continue;
        }
        EXPECT_EQ(n.address, kTarget);
        states.append(n.state);
        if (n.state == TMonitorState::Down) {
            EXPECT_EQ(n.title, QStringLiteral("203.0.113.10 does not answer"));
        }
        if (n.state == TMonitorState::Up) {
            EXPECT_EQ(n.title, QStringLiteral("203.0.113.10 answers again"));
        }
    }
    EXPECT_EQ(states, (QList<TMonitorState>{TMonitorState::Down, TMonitorState::Up, TMonitorState::Down,
                                            TMonitorState::Up}));
    EXPECT_EQ(mails, 4) << "each mail's outcome is a notice too";
    window->SubWindow()->close();
    ASSERT_TRUE(ProcessUntil([] { return RunningRunCount() == 0; }, 30000));
    ASSERT_FALSE(notices.isEmpty());
    EXPECT_EQ(notices.last().state, TMonitorState::Gone);
    EXPECT_EQ(server.Messages().size(), 4);
    EXPECT_TRUE(boxes->seen.isEmpty());
}

// The runs do not wait for the main thread: while it is held for three
// seconds (a modal box, a slow repaint), five monitors keep their interval,
// and the lines of those seconds appear, stamped with their own times, once
// it is free again.
TEST_F(Monitor, MainThreadBlockedThreeSecondsWhileFiveMonitorsKeepTheirInterval)
{
    REQUIRE_LAB_ROOT();
    SetOptions([&](TOptions& o) { o.PacketInterval = 1; });
    QList<TForm3*> windows;
    for (int i = 0; i < 5; ++i)
        windows.append(Open(TProbeKind::Monitor, i == 0 ? kTarget : QStringLiteral("127.0.0.%1").arg(i)));
    ASSERT_TRUE(ProcessUntil([&] {
        for (TForm3* w : windows)
            if (Lines(w).isEmpty())
                return false;
        return true;
    }));

    const QTime blockStart = QTime::currentTime();
    // The hold itself, not a wait for something.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const QTime blockEnd = QTime::currentTime();
    const auto linesFromTheBlock = [&](const TForm3* w) {
        int count = 0;
        for (const QString& stamp : TimeStamps(w)) {
            const QTime at = QTime::fromString(stamp.left(8), QStringLiteral("hh:mm.ss"));
            // Stamps are whole seconds; the block's first second counts from its start.
            if (at.isValid() && at >= blockStart.addMSecs(-blockStart.msec()) && at < blockEnd)
                ++count;
        }
        return count;
    };
    ASSERT_TRUE(ProcessUntil([&] {
        for (TForm3* w : windows)
            if (linesFromTheBlock(w) < 3)
                return false;
        return true;
    }, 30000)) << Lines(windows[0]).join(u'\n').toStdString();
    for (TForm3* w : windows) {
        EXPECT_TRUE(AllDifferent(TimeStamps(w))) << Lines(w).join(u'\n').toStdString();
        for (const QString& message : Messages(w))
            EXPECT_TRUE(message.startsWith(QStringLiteral("Reply from "))) << message.toStdString();
    }
}

// Closing a monitor in its pause ends its run at once, however long the
// interval: no run outlives its window.
TEST_F(Monitor, ClosingAMonitorInAnHourLongPauseEndsItsRunAtOnce)
{
    REQUIRE_LAB_ROOT();
    SetOptions([&](TOptions& o) { o.PacketInterval = 3600; });
    TForm3* window = Open(TProbeKind::Monitor, kTarget);
    ASSERT_TRUE(WaitForLines(window, 1));
    ASSERT_EQ(RunningRunCount(), 1);
    window->SubWindow()->close();
    // Any bound far below the hour tells the two apart.
    EXPECT_TRUE(ProcessUntil([] { return RunningRunCount() == 0; }, 20000));
}

} // namespace
