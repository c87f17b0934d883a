#include "platform/widgets/Help.h"

#include "platform/widgets/MessageBox.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QShortcut>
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

QPointer<QTextBrowser>& Browser()
{
    static QPointer<QTextBrowser> browser;
    return browser;
}

}  // namespace

THelpHandler SetHelpHandler(THelpHandler handler)
{
    return std::exchange(Handler(), std::move(handler));
}

void ShowHelp(int topic, QWidget* asker)
{
    if (Handler()) {
        Handler()(topic);
        return;
    }
    // A modal window blocks every window but its own: help asked for while one runs
    // belongs to it, or it could not be clicked, scrolled or raised until it closes.
    QWidget* owner = QApplication::activeModalWidget();
    if (!owner && asker)
        owner = asker->window();
    QPointer<QTextBrowser>& browser = Browser();
    if (!browser) {
        browser = new QTextBrowser(owner);
        browser->setWindowFlags(Qt::Window);
        browser->setAttribute(Qt::WA_DeleteOnClose);
        // Only the main window keeps the program running.
        browser->setAttribute(Qt::WA_QuitOnClose, false);
        browser->setWindowTitle(QStringLiteral("Kelvaro Help"));
        browser->setOpenLinks(true);
        browser->setSearchPaths({QStringLiteral(":/help")});
        browser->resize(520, 420);
    } else if (owner && browser->parentWidget() != owner) {
        // Changing the parent hides the window and may forget where it stood.
        const QPoint place = browser->pos();
        const bool visible = browser->isVisible();
        browser->setParent(owner, Qt::Window);
        if (visible)
            browser->move(place);
    }
    QString page = QStringLiteral("qrc:/help/%1.html").arg(topic);
    if (!QFile::exists(QStringLiteral(":/help/%1.html").arg(topic)))
        page = QStringLiteral("qrc:/help/100.html");
    browser->setSource(QUrl(page));
    browser->show();
    browser->raise();
    browser->activateWindow();
}

QWidget* HelpWindow()
{
    QTextBrowser* browser = Browser();
    return browser && browser->isVisible() ? browser : nullptr;
}

void CloseHelp()
{
    if (QTextBrowser* browser = Browser())
        browser->close();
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

void SetHelpTopic(QAction* action, int topic)
{
    action->setProperty(kTopicProperty, topic);
}

void AddHelpKey(QWidget* window)
{
    // A window shortcut: F1 with the focus anywhere in the window, and in a
    // pop-up menu, which holds the keyboard while it is open.
    auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), window);
    QObject::connect(f1, &QShortcut::activated, window, [window] {
        Guarded([window] {
            int topic = 0;
            QWidget* asker = window;
            if (auto* menu = qobject_cast<QMenu*>(window)) {
                if (const QAction* item = menu->activeAction())
                    topic = item->property(kTopicProperty).toInt();
                // The help window must not belong to, nor hide behind, a menu on its way out.
                menu->close();
                if (menu->parentWidget())
                    asker = menu->parentWidget();
            }
            if (topic == 0)
                topic = HelpTopicOf(window->focusWidget() ? window->focusWidget() : window);
            ShowHelp(topic != 0 ? topic : 100, asker);
        });
    });
}

}  // namespace kelvaro
