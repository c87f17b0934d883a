#include "app/TfrmMain.h"
#include "platform/widgets/Application.h"
#include "settings/TfrmOptions.h"
#include "windows/TfrmGrid.h"

#include <QIcon>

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
    delete kelvaro::frmMain;
    delete kelvaro::frmOptions;
    return result;
}
