#pragma once
// The Ping, Trace Route and Monitor commands: open a probe window for the
// selected address, or bring the one already open to the front.
#include "board/MonitorBoard.h"

#include <QIcon>
#include <QList>
#include <QString>
#include <cstdint>

class QMdiArea;
class QTreeWidgetItem;

namespace kelvaro {

class TForm3;

// Does nothing without a selected node. The run takes the options in force
// as it starts. Errors (an unreadable font size) leave the new window open
// without a worker and reach the caller.
void OpenProbeWindow(QMdiArea* workspace, TMonitorBoard& board, const QList<QIcon>& imageList,
                     QTreeWidgetItem* selected, TProbeKind kind);

// Opens a new probe window whose echoes carry the given hop limit (128 for
// a ping, 30 hops for a trace or monitor when opened by a command) and
// starts its run. Errors reach the caller with the window left open.
TForm3* NewProbeWindow(QMdiArea* workspace, TMonitorBoard& board, const QIcon& icon, TProbeKind kind,
                       const QString& address, int hopLimit);

// "Ping - %s", "Trace - %s" or "Monitor - %s" with the address.
QString ProbeCaption(TProbeKind kind, const QString& address);

// The open probe window with exactly this caption, searched from the last
// child to the first; null when there is none.
TForm3* FindProbeWindow(QMdiArea* workspace, const QString& caption);

// Gives a new window the output's font, size and colours from the options in
// force, then its address.
void ApplyDisplayOptions(TForm3* window, const QString& address);

} // namespace kelvaro
