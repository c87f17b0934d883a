#pragma once
// Help topics (100, 201 to 204, 301) are small HTML pages in the program's
// resources, shown in a help window of our own opened at the topic's page.
#include <functional>

class QWidget;

namespace kelvaro {

// Opens the help window at the topic (a page ":/help/<topic>.html"); unknown topics open 100.
void ShowHelp(int topic);

// Tests observe help requests instead of opening the window; empty restores the window.
using THelpHandler = std::function<void(int topic)>;
THelpHandler SetHelpHandler(THelpHandler handler);

// The help topic of a widget: the nearest ancestor's "helpTopic" property, 0 when none.
int HelpTopicOf(const QWidget* widget);
void SetHelpTopic(QWidget* widget, int topic);

}  // namespace kelvaro
