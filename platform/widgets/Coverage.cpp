#include "platform/widgets/Coverage.h"

#include <QApplication>
#include <QEvent>
#include <QMdiSubWindow>

namespace kelvaro {

namespace {

class TArrangementWatch final : public QObject {
    Q_OBJECT
public:
    uint64_t generation = 1;

    bool eventFilter(QObject* object, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ZOrderChange:
        case QEvent::WindowStateChange:
        case QEvent::ParentChange:
            if (object->isWidgetType() &&
                (static_cast<QWidget*>(object)->isWindow() || qobject_cast<QMdiSubWindow*>(object)))
                Change();
            break;
        default:
            break;
        }
        return false;
    }

signals:
    void Changed();

private:
    void Change()
    {
        ++generation;
        if (pending_)
            return;
        pending_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                pending_ = false;
                emit Changed();
            },
            Qt::QueuedConnection);
    }

    bool pending_ = false;
};

TArrangementWatch* Watch()
{
    static QPointer<TArrangementWatch> watch;
    if (!watch && qApp) {
        watch = new TArrangementWatch;
        watch->setParent(qApp);
        qApp->installEventFilter(watch);
    }
    return watch.data();
}

} // namespace

TCoverage::TCoverage(QWidget* widget) : widget_(widget)
{
    Watch();
}

bool TCoverage::Covered()
{
    const TArrangementWatch* watch = Watch();
    if (!watch || !widget_->isVisible())
        return false;
    if (checked_ != watch->generation) {
        checked_ = watch->generation;
        covered_ = widget_->window()->isMinimized() || widget_->visibleRegion().isEmpty();
    }
    return covered_;
}

QMetaObject::Connection OnArrangementChanged(QObject* context, std::function<void()> call)
{
    if (TArrangementWatch* watch = Watch())
        return QObject::connect(watch, &TArrangementWatch::Changed, context, std::move(call));
    return {};
}

} // namespace kelvaro

#include "Coverage.moc"
