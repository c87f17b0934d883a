/*
 * Delivers each event inside Guarded, so that errors from handlers end there.
 */
#include "platform/widgets/Application.h"

#include "platform/MainThread.h"
#include "platform/widgets/MessageBox.h"

namespace kelvaro {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    PrepareMainThreadCalls();
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    // Remains false when an error cuts the handler short.
    bool result = false;
    Guarded([&] { result = QApplication::notify(receiver, event); });
    return result;
}

}  // namespace kelvaro
