#pragma once
// How the monitors tell the desktop that an address went down or came back:
// one handler, installed by the main window's notices (tray icon), called in
// the main thread. Without a handler nothing happens.
#include <QString>

#include <functional>

namespace kelvaro {

enum class TMonitorState { Down, Up, Gone };

struct TMonitorNotice {
    const void* monitor = nullptr; // which run, for telling monitors of one address apart
    QString address;
    TMonitorState state = TMonitorState::Up;
    QString title; // empty for Gone: the run ended, nothing to show
    QString text;
};

using TMonitorNoticeHandler = std::function<void(const TMonitorNotice&)>;

// Main thread only. Returns the handler installed before.
TMonitorNoticeHandler SetMonitorNoticeHandler(TMonitorNoticeHandler handler);
void PostMonitorNotice(const TMonitorNotice& notice);

} // namespace kelvaro
