#pragma once
// The options dialog: edits a copy of the options in force. Its controls are
// filled from the store's value when it is shown, and read back into a value
// that is applied only when the user confirms; nothing outside the dialog
// reads them.
#include "document/OptionsStore.h"
#include "platform/widgets/ColorBox.h"
#include "platform/widgets/SpinEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

namespace kelvaro {

class TMailTest;

class TfrmOptions : public QDialog {
    Q_OBJECT
public:
    explicit TfrmOptions(QWidget* parent = nullptr);

    // General
    TSpinEdit* seBufferSize = nullptr;
    QCheckBox* cbxResolveHost = nullptr;
    QComboBox* cbxFont = nullptr;
    QComboBox* cbFontSize = nullptr;
    TColorBox* cbForeColor = nullptr;
    TColorBox* cbBackColor = nullptr;
    // Ping
    TSpinEdit* sePackets = nullptr;
    TSpinEdit* sePacketInterval = nullptr;
    TSpinEdit* seReceiveTimeout = nullptr;
    QComboBox* cbAddressFamily = nullptr; // "Automatic", "IPv4 only", "IPv6 only"
    // Monitor
    QCheckBox* cbxEmailAlert = nullptr;
    QCheckBox* cbxRecoveryMail = nullptr; // a mail when an alerted address answers again
    QCheckBox* cbxHistory = nullptr;      // monitors' echoes kept across restarts
    QLineEdit* edAlertAddress = nullptr;
    QLineEdit* edFromEmail = nullptr;
    QLineEdit* edEmailSubject = nullptr;
    TSpinEdit* seErrorCount = nullptr;
    TColorBox* cbErrorColor = nullptr;
    TSpinEdit* seSlowTime = nullptr;
    TColorBox* cbSlowColor = nullptr;
    // Mail Setup
    QLineEdit* edSMTPServer = nullptr;
    QLineEdit* edServerPort = nullptr;
    QComboBox* cbConnectionSecurity = nullptr; // "None", "STARTTLS", "TLS"
    QCheckBox* cbxAuthentication = nullptr;
    QLineEdit* edUnsername = nullptr;
    QLineEdit* edPassword = nullptr;
    QPushButton* btnTestMail = nullptr;

    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet3 = nullptr;   // General
    QWidget* TabSheet1 = nullptr;   // Ping
    QWidget* TabSheet2 = nullptr;   // Monitor
    QWidget* TabSheet4 = nullptr;   // Mail Setup
    QPushButton* Button1 = nullptr; // "&Ok"
    QPushButton* Button2 = nullptr; // "&Cancel"

    QLabel* lblBuffer = nullptr;
    QLabel* lblFont = nullptr;
    QLabel* lblForeColor = nullptr;
    QLabel* lblBackColor = nullptr;
    QLabel* lblPackets = nullptr;
    QLabel* lblPacketInterval = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* lblAddressFamily = nullptr;
    QLabel* lblAlertAddress = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* lblErrorCount = nullptr;
    QLabel* lblErrorColor = nullptr;
    QLabel* lblSlowTime = nullptr;
    QLabel* lblSlowColor = nullptr;
    QLabel* lblSMTP = nullptr;
    QLabel* lblPort = nullptr;
    QLabel* lblUsername = nullptr;
    QLabel* lblPassword = nullptr;
    QLabel* lblConnectionSecurity = nullptr;

    // Creation: fills the font list and makes the designed first picks.
    void FormCreate();
    // The controls from options, the authentication rule applied after them.
    void Fill(const TOptions& options);
    // The options as the controls stand.
    TOptions Read() const;
    // Shows the dialog modally with the store's value; on OK applies what the
    // controls then hold and gives true. Any other close changes nothing.
    bool Execute(TOptionsStore& store);
    // The authentication rule: user name and password are enabled exactly when ticked.
    void cbxAuthenticationClick();
    // Sends a test mail with the mail options as they stand, without storing them.
    void btnTestMailClick();

    // The help topic of the tab shown now.
    int CurrentHelpTopic() const;

    // Every way the dialog closes: a test mail under way ends with it.
    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void CreateControls();
    void CreateGeneralTab();
    void CreatePingTab();
    void CreateMonitorTab();
    void CreateMailTab();
    void CreateLabels();
    void SetTabOrder();
    void FitFont();

    QList<QPair<QLabel*, QWidget*>> labelRows_; // each label and the field beside it
    TMailTest* mailTest_ = nullptr;             // a child
};

} // namespace kelvaro
