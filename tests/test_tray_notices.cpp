// The tray icon and desktop notices of the main window: which monitors are
// down as the board tells it, the icon's colour, and silence where the
// desktop has no tray (the offscreen platform has none).
#include "app/TrayNotices.h"

#include "BoardFixture.h"
#include "OptionsEdit.h"
#include "board/MonitorNotices.h"

#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace kelvaro;
using namespace kelvaro::test;

namespace {

QStringList* printed = nullptr;

void Record(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (printed)
        printed->append(message);
}

// Monitors on a board, each fed the lines of its echoes by the test.
class TMonitors {
public:
    explicit TMonitors(TTestBoard& board) : board_(board) {}

    TRunId Add(const QString& address)
    {
        const TRunId id = board_.board.Add(TProbeKind::Monitor, address);
        TRunOrder order;
        order.Address = address;
        sinks_[id] = board_.board.Attach(id, order);
        return id;
    }
    // An echo with the failures in a row it leaves; applied at once. Any
    // mail it brings is over, and its outcome told, on return.
    void Echo(TRunId id, int32_t consecutiveErrors)
    {
        const bool failed = consecutiveErrors > 0;
        TRunEvent event =
            RunLine(failed ? QStringLiteral("Request timed out.") : QStringLiteral("Reply"), 0, failed);
        event.ConsecutiveErrors = consecutiveErrors;
        sinks_.at(id)->Post(event);
        board_.board.ApplyNow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return board_.mail.Busy() == 0; }, 60000));
        // The outcome is posted before the job counts as done.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

private:
    TTestBoard& board_;
    std::map<TRunId, std::shared_ptr<TRunSink>> sinks_;
};

TEST(TrayNotices, FollowsTheMonitorsThatAreDownAndSaysNothingWithoutATray)
{
    QStringList messages;
    printed = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(Record);
    TOptionsStore options;
    // Down after two failures; each alert's mail fails, which is a notice too.
    EditOptions(options, [](TOptions& o) {
        o.ErrorCount = 2;
        o.EmailAlert = true;
        o.SMTPServer = QStringLiteral("127.0.0.1");
        o.ServerPort = QString::number(ClosedPort());
        o.AlertAddress = QStringLiteral("admin@kelvaro.test");
        o.FromEmail = QStringLiteral("monitor@kelvaro.test");
    });
    TTestBoard board(options);
    TMonitors monitors(board);
    QList<TMonitorState> seen;
    QObject::connect(&board.board, &TMonitorBoard::Notice,
                     [&](const TMonitorNotice& notice) { seen.append(notice.state); });
    const TRunId first = monitors.Add(QStringLiteral("192.0.2.1"));
    const TRunId second = monitors.Add(QStringLiteral("192.0.2.2"));
    const TRunId third = monitors.Add(QStringLiteral("192.0.2.1"));
    {
        auto mainWindow = std::make_unique<QWidget>();
        auto* notices = new TTrayNotices(mainWindow.get(), board.board);
        ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
        EXPECT_EQ(notices->TrayIcon(), nullptr);

        const struct {
            const char* what;
            std::function<void()> step;
            QStringList down;
        } steps[] = {
            {"first fails once", [&] { monitors.Echo(first, 1); }, {}},
            {"first is down", [&] { monitors.Echo(first, 2); }, {"192.0.2.1"}},
            {"second is down",
             [&] {
                 monitors.Echo(second, 1);
                 monitors.Echo(second, 2);
             },
             {"192.0.2.1", "192.0.2.2"}},
            // Two monitors of one address are told apart.
            {"third is down",
             [&] {
                 monitors.Echo(third, 1);
                 monitors.Echo(third, 2);
             },
             {"192.0.2.1", "192.0.2.1", "192.0.2.2"}},
            {"first fails on", [&] { monitors.Echo(first, 3); }, {"192.0.2.1", "192.0.2.1", "192.0.2.2"}},
            {"first answers", [&] { monitors.Echo(first, 0); }, {"192.0.2.1", "192.0.2.2"}},
            {"second stops", [&] { board.board.Stop(second); }, {"192.0.2.1"}},
            {"second stops again", [&] { board.board.Stop(second); }, {"192.0.2.1"}},
            {"third answers", [&] { monitors.Echo(third, 0); }, {}},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            s.step();
            EXPECT_EQ(notices->DownAddresses(), s.down);
        }
    }
    // Each alert's failed mail was told as a notice of its own, and left the
    // monitor down.
    EXPECT_EQ(seen.count(TMonitorState::Mail), 3);
    // The window is gone, and with it the handler: a later notice goes nowhere.
    monitors.Echo(first, 1);
    monitors.Echo(first, 2);
    qInstallMessageHandler(previous);
    printed = nullptr;
    EXPECT_TRUE(messages.isEmpty()) << messages.join(u'\n').toStdString();
}

TEST(TrayNotices, IconIsGreenWhileAllAnswerAndRedWhileAnyIsDown)
{
    const QColor up = TTrayNotices::StateIcon(false).pixmap(32).toImage().pixelColor(16, 16);
    const QColor down = TTrayNotices::StateIcon(true).pixmap(32).toImage().pixelColor(16, 16);
    EXPECT_GT(up.green(), up.red() + 60);
    EXPECT_GT(down.red(), down.green() + 60);
}

} // namespace
