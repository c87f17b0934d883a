#pragma once
// Whether a widget is out of sight: wholly under other windows of its
// top-level window, or in a minimised one. Text laid out or a graph drawn
// there is work nobody sees, and with hundreds of probe windows most of them
// are. Main thread.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>

namespace kelvaro {

class TCoverage {
public:
    explicit TCoverage(QWidget* widget);
    // Worked out again only after the arrangement of windows changed: a
    // window moved, resized, raised, shown, hidden or minimised. A widget
    // that is not shown is not covered: what it holds must stay current.
    bool Covered();

private:
    QWidget* widget_;
    uint64_t checked_ = 0;
    bool covered_ = false;
};

// `call` runs in a later turn of the event loop after each change of the
// arrangement of windows (several changes in one turn call it once), for as
// long as `context` lives.
QMetaObject::Connection OnArrangementChanged(QObject* context, std::function<void()> call);

} // namespace kelvaro
