#include "windows/ProbeCommands.h"

namespace kelvaro {

void OpenProbeWindow(QMdiArea*, const QList<QIcon>&, QTreeWidgetItem*, TProbeKind) {}

}  // namespace kelvaro
