#include "app/Program.h"
#include "app/TfrmMain.h"
#include "platform/Error.h"
#include "platform/MainThread.h"
#include "platform/widgets/Application.h"
#include "probe/engine/ProbeEngine.h"

#include <QIcon>
#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    // The only step that needs the raw-socket right; the windows never hold
    // it. The rights go before any thread of the program starts.
    std::unique_ptr<kelvaro::TProbeEngine> engine;
    try {
        engine = std::make_unique<kelvaro::TProbeEngine>(kelvaro::DropAllCapabilities);
    } catch (const kelvaro::EError& e) {
        std::fprintf(stderr, "kelvaro: %s\n", e.what());
        return 1;
    }

    kelvaro::TApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Kelvaro"));
    // No display name: Qt would add it to every title bar ("Options — Kelvaro").
    application.HelpFile = QStringLiteral("Kevlaro.chm");
    application.setWindowIcon(QIcon(QStringLiteral(":/kelvaro.svg")));

    kelvaro::TProgram program(std::move(engine));
    program.MainWindow().show();
    return application.exec();
}
