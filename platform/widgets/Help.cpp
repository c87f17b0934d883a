#include "platform/widgets/Help.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <QVariant>
#include <QWidget>
#include <utility>

namespace kelvaro {

namespace {

THelpHandler& Handler()
{
    static THelpHandler handler;
    return handler;
}

const char* const kTopicProperty = "helpTopic";

}  // namespace

THelpHandler SetHelpHandler(THelpHandler handler)
{
    return std::exchange(Handler(), std::move(handler));
}

void ShowHelp(int topic)
{
    if (Handler()) {
        Handler()(topic);
        return;
    }
    static QPointer<QTextBrowser> browser;
    if (!browser) {
        browser = new QTextBrowser;
        browser->setAttribute(Qt::WA_DeleteOnClose);
        browser->setWindowTitle(QStringLiteral("Kelvaro Help"));
        browser->setOpenLinks(true);
        browser->setSearchPaths({QStringLiteral(":/help")});
        browser->resize(520, 420);
    }
    QString page = QStringLiteral("qrc:/help/%1.html").arg(topic);
    if (!QFile::exists(QStringLiteral(":/help/%1.html").arg(topic)))
        page = QStringLiteral("qrc:/help/100.html");
    browser->setSource(QUrl(page));
    browser->show();
    browser->raise();
    browser->activateWindow();
}

int HelpTopicOf(const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kTopicProperty);
        if (v.isValid())
            return v.toInt();
    }
    return 0;
}

void SetHelpTopic(QWidget* widget, int topic)
{
    widget->setProperty(kTopicProperty, topic);
}

}  // namespace kelvaro
