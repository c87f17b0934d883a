#pragma once
// The program's tray icon and desktop notices: the icon is green while every
// monitor answers and red while any is down, a click on it brings the main
// window forward, and a monitor's alert or recovery shows as a desktop
// notification. Where the desktop has no tray there is no icon and no notice,
// and nothing is said about it.
#include "board/MonitorNotices.h"

#include <QHash>
#include <QObject>

class QSystemTrayIcon;
class QWidget;

namespace kelvaro {

class TMonitorBoard;

class TTrayNotices : public QObject {
    Q_OBJECT
public:
    // Main thread; lives as long as the main window, its parent. Hears the
    // board's notices; the board outlives it.
    TTrayNotices(QWidget* mainWindow, TMonitorBoard& board);
    ~TTrayNotices() override;

    // Addresses of the monitors that are down now, one per monitor.
    QStringList DownAddresses() const;
    QSystemTrayIcon* TrayIcon() const { return icon_; }

    // The icon for "every monitor answers" or "some monitor is down".
    static QIcon StateIcon(bool anyDown);

private:
    void Notice(const TMonitorNotice& notice);
    void EnsureIcon();
    void UpdateIcon();
    void RaiseMainWindow();

    QWidget* mainWindow_;
    QSystemTrayIcon* icon_ = nullptr;
    QHash<uint64_t, QString> down_; // monitor run -> its address
};

} // namespace kelvaro
