#pragma once
// The about box: the program's icon, name, file version and notice, and a
// report on the machine it runs on.
#include <QDialog>
#include <QLocale>
#include <QString>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kelvaro {

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);

    QFrame* Panel1 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* ProductName = nullptr;
    QLabel* lblVersion = nullptr;
    QFrame* Bevel1 = nullptr;
    QLabel* lblNotice1 = nullptr;
    QLabel* lblNotice2 = nullptr;
    QPushButton* OKButton = nullptr;
    QPlainTextEdit* Memo1 = nullptr;

    // Fills the version label and the system report. The constructor runs it;
    // as virtual calls from a constructor reach only this class's versions, a
    // subclass that overrides FileVersionText runs it again.
    virtual void FormCreate();
    // The file version of the file at path, empty when it has none.
    virtual QString FileVersionText(const QString& path);

    void AddSystemInfo();
    void AddMemoryInfo();
    void AddDiskInfo();
};

// "%0.0n" of a memory figure: bytes / 1000, remainder dropped, with the
// locale's thousands separators.
QString MemoryKbytesText(quint64 bytes, const QLocale& locale = QLocale());
// The same for a disk figure: bytes / 1000 rounded to the nearest whole number.
QString DiskKbytesText(quint64 bytes, const QLocale& locale = QLocale());

// The steps of the About command before the box is shown: icon, product name,
// notice, and the box centred over the main window.
void PrepareAboutBox(TAboutBox& box, QWidget* mainWindow);
// The About command: creates the box, shows it modally and frees it.
void ShowAboutBox(QWidget* mainWindow);

} // namespace kelvaro
