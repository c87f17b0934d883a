// The tray icon and desktop notices of the main window: which monitors are
// down, the icon's colour, and silence where the desktop has no tray (the
// offscreen platform has none).
#include "app/TrayNotices.h"

#include "board/MonitorNotices.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

using namespace kelvaro;

namespace {

QStringList* printed = nullptr;

void Record(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (printed)
        printed->append(message);
}

TMonitorNotice Notice(const void* monitor, const char* address, TMonitorState state)
{
    const QString a = QString::fromLatin1(address);
    return {monitor, a, state, state == TMonitorState::Gone ? QString() : a + QStringLiteral(" changed"),
            QStringLiteral("details")};
}

TEST(TrayNotices, FollowsTheMonitorsThatAreDownAndSaysNothingWithoutATray)
{
    QStringList messages;
    printed = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(Record);
    int first = 0, second = 0, third = 0;
    {
        auto mainWindow = std::make_unique<QWidget>();
        auto* notices = new TTrayNotices(mainWindow.get());
        ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
        EXPECT_EQ(notices->TrayIcon(), nullptr);

        const struct {
            const void* monitor;
            const char* address;
            TMonitorState state;
            QStringList down;
        } steps[] = {
            {&first, "192.0.2.1", TMonitorState::Down, {"192.0.2.1"}},
            {&second, "192.0.2.2", TMonitorState::Down, {"192.0.2.1", "192.0.2.2"}},
            // Two monitors of one address are told apart.
            {&third, "192.0.2.1", TMonitorState::Down, {"192.0.2.1", "192.0.2.1", "192.0.2.2"}},
            {&first, "192.0.2.1", TMonitorState::Up, {"192.0.2.1", "192.0.2.2"}},
            {&second, "192.0.2.2", TMonitorState::Gone, {"192.0.2.1"}},
            {&second, "192.0.2.2", TMonitorState::Gone, {"192.0.2.1"}},
            {&third, "192.0.2.1", TMonitorState::Up, {}},
        };
        for (const auto& s : steps) {
            PostMonitorNotice(Notice(s.monitor, s.address, s.state));
            EXPECT_EQ(notices->DownAddresses(), s.down);
        }
    }
    // The window is gone, and with it the handler: a late notice goes nowhere.
    PostMonitorNotice(Notice(&first, "192.0.2.1", TMonitorState::Down));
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
