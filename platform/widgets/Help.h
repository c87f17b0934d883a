#pragma once
// Help topics (100, 201 to 204, 301, and the pages below) are small HTML pages
// in the program's resources, shown in a help window of our own opened at the
// topic's page.
#include <functional>

class QAction;
class QWidget;

namespace kelvaro {

// The pages beyond the designed topics, each opened by F1 on what it describes.
enum THelpTopic : int {
    htTestMail = 205,      // the options' "Send test mail" button
    htRecoveryMail = 206,  // "Send recovery mail"
    htHistory = 207,       // "Keep history", a monitor graph's history menu
    htAddressFamily = 208, // "Address family": IPv6
    htGraph = 401,         // a probe window's latency graph
    htExport = 402,        // the output's "Save As..": text, CSV, JSON
    htPath = 403,          // the path window
    htSecurity = 501,      // the SMTP password field: rights, password, files
};

// Opens the help window at the topic (a page ":/help/<topic>.html"); unknown topics open 100.
// The window belongs to the asking window, as a help viewer belongs to its caller: it stays
// usable while that window is modal, and it never keeps the program running on its own.
void ShowHelp(int topic, QWidget* asker = nullptr);

// The help window while it is open, nullptr otherwise.
QWidget* HelpWindow();
// Closes the help window, if open; the program's end takes it along.
void CloseHelp();

// Tests observe help requests instead of opening the window; empty restores the window.
using THelpHandler = std::function<void(int topic)>;
THelpHandler SetHelpHandler(THelpHandler handler);

// The help topic of a widget: the nearest ancestor's "helpTopic" property, 0 when none.
int HelpTopicOf(const QWidget* widget);
void SetHelpTopic(QWidget* widget, int topic);
// A menu item's own topic, for F1 while it is highlighted.
void SetHelpTopic(QAction* action, int topic);

// F1 for a window that the main window's and the options dialog's F1 do not
// reach (a pop-up menu, a file dialog): the topic of the highlighted menu
// item, else of the focused control or the window itself, else 100.
void AddHelpKey(QWidget* window);

}  // namespace kelvaro
