/*
 * Turns monitor notices from the board into a coloured tray icon, a tooltip and pop-up messages.
 * Each notice first updates the set of down monitors, and the icon and tooltip are then rebuilt
 * from that set. The icon is created lazily, so without a tray the set is still kept and shows
 * once a later notice finds one.
 */
#include "app/TrayNotices.h"

#include "board/MonitorBoard.h"

#include "platform/widgets/MessageBox.h"

#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

namespace kelvaro {

TTrayNotices::TTrayNotices(QWidget* mainWindow, TMonitorBoard& board) : QObject(mainWindow), mainWindow_(mainWindow)
{
    // Passing this as context ends the connection with this object, so the lambda can't run on a
    // destroyed one.
    connect(&board, &TMonitorBoard::Notice, this, [this](const TMonitorNotice& notice) { Notice(notice); });
    EnsureIcon();
}

TTrayNotices::~TTrayNotices()
{
}

QStringList TTrayNotices::DownAddresses() const
{
    // Entries are keyed by monitor, so two down monitors with one address list it twice.
    QStringList addresses = down_.values();
    addresses.sort();
    return addresses;
}

QIcon TTrayNotices::StateIcon(bool anyDown)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x20, 0x20, 0x20), 2));
    painter.setBrush(anyDown ? QColor(0xd3, 0x2f, 0x2f) : QColor(0x2e, 0x9d, 0x3a));
    painter.drawEllipse(QRectF(3, 3, 26, 26));
    return QIcon(pixmap);
}

void TTrayNotices::EnsureIcon()
{
    // A tray may come up after the program (a session that is still starting).
    if (icon_ || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    icon_ = new QSystemTrayIcon(this);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            Guarded([this] { RaiseMainWindow(); });
    });
    // The picture must be set before show(), as a tray icon without one isn't visible.
    UpdateIcon();
    icon_->show();
}

void TTrayNotices::UpdateIcon()
{
    if (!icon_)
        return;
    icon_->setIcon(StateIcon(!down_.isEmpty()));
    const QStringList down = DownAddresses();
    icon_->setToolTip(down.isEmpty()
                          ? QStringLiteral("Kelvaro: every monitor answers")
                          : QStringLiteral("Kelvaro: down: %1").arg(down.join(QStringLiteral(", "))));
}

void TTrayNotices::Notice(const TMonitorNotice& notice)
{
    // A Mail notice says nothing about reachability and leaves the set alone; any other state but
    // Down clears the monitor's entry.
    if (notice.state == TMonitorState::Down)
        down_.insert(notice.monitor, notice.address);
    else if (notice.state != TMonitorState::Mail)
        down_.remove(notice.monitor);
    EnsureIcon();
    UpdateIcon();
    // A notice with an empty title changes icon and tooltip silently.
    if (icon_ && !notice.title.isEmpty() && QSystemTrayIcon::supportsMessages())
        icon_->showMessage(notice.title, notice.text,
                           notice.state == TMonitorState::Down ? QSystemTrayIcon::Warning
                                                               : QSystemTrayIcon::Information);
}

void TTrayNotices::RaiseMainWindow()
{
    // show() alone would leave a minimised window minimised.
    if (mainWindow_->isMinimized())
        mainWindow_->showNormal();
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->activateWindow();
}

} // namespace kelvaro
