#pragma once
// What the desktop is told of a monitor: its address went down, came back,
// or its run ended; and how an alert's or recovery's mail fared.
#include <QString>

#include <cstdint>

namespace kelvaro {

enum class TMonitorState { Down, Up, Gone, Mail };

struct TMonitorNotice {
    uint64_t monitor = 0; // which run, for telling monitors of one address apart
    QString address;
    TMonitorState state = TMonitorState::Up;
    QString title; // empty for Gone: the run ended, nothing to show
    QString text;
};

} // namespace kelvaro
