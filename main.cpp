#include "app/ProgramHistory.h"
#include "app/TfrmMain.h"
#include "platform/Error.h"
#include "platform/Smtp.h"
#include "platform/Thread.h"
#include "platform/widgets/Application.h"
#include "probe/engine/ProbeEngine.h"
#include "windows/TfrmGrid.h"

#include <QIcon>
#include <cstdio>

int main(int argc, char** argv)
{
    // The only step that needs the raw-socket right; the windows never hold
    // it. The rights go before any thread of the program starts.
    try {
        kelvaro::OpenProbeEngine(kelvaro::DropAllCapabilities);
    } catch (const kelvaro::EError& e) {
        std::fprintf(stderr, "kelvaro: %s\n", e.what());
        return 1;
    }

    kelvaro::TApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Kelvaro"));
    // No display name: Qt would add it to every title bar ("Options — Kelvaro").
    application.HelpFile = QStringLiteral("Kevlaro.chm");
    application.setWindowIcon(QIcon(QStringLiteral(":/kelvaro.svg")));

    kelvaro::frmMain = new kelvaro::TfrmMain;
    kelvaro::frmGrid = kelvaro::TfrmGrid::CreateIn(kelvaro::frmMain->Workspace());
    kelvaro::TProgramHistory history(kelvaro::frmMain->Options());

    kelvaro::frmMain->show();
    const int result = application.exec();
    // Threads waiting for the main thread are released first, so that the
    // engine's threads can end; then every run ends at the wait it is in.
    kelvaro::StopAllWorkers();
    kelvaro::AbortMailExchanges();
    kelvaro::StopProbeEngine();
    history.Close();
    delete kelvaro::frmMain;
    return result;
}
