#include "windows/MailFailureBox.h"

#include "board/MonitorBoard.h"
#include "platform/widgets/MessageBox.h"

namespace kelvaro {

void ShowMailFailuresInBoxes(TMonitorBoard& board)
{
    QObject::connect(
        &board, &TMonitorBoard::MailFailed, &board, [](TRunId, const QString& message) { ShowErrorBox(message); },
        Qt::QueuedConnection);
}

} // namespace kelvaro
