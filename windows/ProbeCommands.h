#pragma once
// The Ping, Trace Route and Monitor commands: open a probe window for the
// selected address, or bring the one already open to the front.
#include <QIcon>
#include <QList>
#include <cstdint>

class QMdiArea;
class QTreeWidgetItem;

namespace kelvaro {

enum class TProbeKind : std::uint8_t { Ping = 0, Trace = 1, Monitor = 2 };

void OpenProbeWindow(QMdiArea* workspace, const QList<QIcon>& imageList, QTreeWidgetItem* selected,
                     TProbeKind kind);

}  // namespace kelvaro
