#include "app/TfrmMain.h"
#include "platform/Thread.h"
#include "platform/widgets/Application.h"
#include "settings/TfrmOptions.h"
#include "windows/TfrmGrid.h"

#include <QIcon>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    kelvaro::TApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Kelvaro"));
    application.setApplicationDisplayName(QStringLiteral("Kelvaro"));
    application.HelpFile = QStringLiteral("Kevlaro.chm");
    application.setWindowIcon(QIcon(QStringLiteral(":/kelvaro.svg")));

    kelvaro::frmMain = new kelvaro::TfrmMain;
    kelvaro::frmOptions = new kelvaro::TfrmOptions();
    kelvaro::frmGrid = kelvaro::TfrmGrid::CreateIn(kelvaro::frmMain->Workspace());

    kelvaro::frmMain->show();
    const int result = application.exec();
    kelvaro::StopAllWorkers();
    delete kelvaro::frmMain;
    delete kelvaro::frmOptions;
    // A worker still inside a reply wait cannot be woken; everything is saved by now,
    // so leave without running static destructors under its feet.
    if (kelvaro::RunningWorkerCount() > 0) {
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}
