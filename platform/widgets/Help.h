#pragma once
// Help topics (100, 201 to 204, 301) are small HTML pages in the program's
// resources, shown in a help window of our own opened at the topic's page.
#include <functional>

class QWidget;

namespace kelvaro {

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

}  // namespace kelvaro
