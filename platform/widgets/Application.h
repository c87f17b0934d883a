#pragma once
// The application object: any error that escapes an event handler shows in the
// standard error box and the program goes on.
#include <QApplication>

namespace kelvaro {

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // The help file name, kept for the help window's title; topics are resources.
    QString HelpFile;
};

}  // namespace kelvaro
