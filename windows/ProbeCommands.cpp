#include "windows/ProbeCommands.h"

#include "platform/Error.h"
#include "platform/FormatText.h"
#include "platform/widgets/ColorBox.h"
#include "windows/TForm3.h"
#include "windows/WindowFonts.h"

#include <QFontDatabase>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QTreeWidgetItem>

namespace kelvaro {

namespace {

int ImageIndex(TProbeKind kind)
{
    switch (kind) {
    case TProbeKind::Ping:
        return 2;
    case TProbeKind::Trace:
        return 4;
    case TProbeKind::Monitor:
        return 3;
    }
    return 2;
}

// A new child window as large as its content asks, within the area, one
// title-bar step below and right of the last child window, and back at the
// top left when that would take it out of the area.
void PlaceNewWindow(QMdiArea* workspace, QMdiSubWindow* sub)
{
    const QRect area = workspace->viewport()->rect();
    const QSize size = sub->sizeHint().boundedTo(area.size());
    QMdiSubWindow* last = nullptr;
    for (QMdiSubWindow* child : workspace->subWindowList(QMdiArea::CreationOrder)) {
        if (child != sub && child->isVisible() &&
            !(child->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)))
            last = child;
    }
    const int step = sub->contentsMargins().top(); // the title bar, as laid out
    QRect place(last ? last->pos() + QPoint(step, step) : QPoint(0, 0), size);
    if (!area.contains(place))
        place.moveTopLeft(QPoint(0, 0));
    sub->setGeometry(place);
}

} // namespace

QString ProbeCaption(TProbeKind kind, const QString& address)
{
    const char* pattern = "Ping - %s";
    if (kind == TProbeKind::Trace)
        pattern = "Trace - %s";
    else if (kind == TProbeKind::Monitor)
        pattern = "Monitor - %s";
    return Format(pattern, address);
}

TForm3* FindProbeWindow(QMdiArea* workspace, const QString& caption)
{
    const QList<QMdiSubWindow*> children = workspace->subWindowList(QMdiArea::CreationOrder);
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        auto* window = qobject_cast<TForm3*>((*it)->widget());
        if (window && !window->Closing() && window->windowTitle() == caption)
            return window;
    }
    return nullptr;
}

void ApplyDisplayOptions(TForm3* window, const QString& address)
{
    const TOptions options = window->Board().Options();
    QPlainTextEdit* memo = window->TasliMemo1;
    QFont font = memo->font();
    const QString& family = options.Font;
    font.setFamily(QFontDatabase::hasFamily(family)
                       ? family
                       : QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    memo->setFont(font);

    const QString sizeText = options.FontSizeText();
    bool isNumber = false;
    const int size = sizeText.trimmed().toInt(&isNumber);
    if (!isNumber || size <= 0)
        throw EError(QStringLiteral("'%1' is not a valid integer value").arg(sizeText));
    font.setPointSize(size);
    memo->setFont(font);

    QPalette palette = memo->palette();
    palette.setColor(QPalette::Text, TColorBox::ColorAt(options.ForeColor));
    palette.setColor(QPalette::Base, TColorBox::ColorAt(options.BackColor));
    memo->setPalette(palette);

    window->Address = address;
}

void OpenProbeWindow(QMdiArea* workspace, TMonitorBoard& board, const QList<QIcon>& imageList,
                     QTreeWidgetItem* selected, TProbeKind kind)
{
    if (!selected || !workspace)
        return;
    const QString address = selected->text(0);
    const QString caption = ProbeCaption(kind, address);

    if (TForm3* found = FindProbeWindow(workspace, caption)) {
        workspace->setActiveSubWindow(found->SubWindow());
        found->SubWindow()->raise();
        if (kind == TProbeKind::Ping)
            found->StartPing(true);
        else if (kind == TProbeKind::Trace)
            found->StartTrace(false);
        return;
    }

    NewProbeWindow(workspace, board, imageList.value(ImageIndex(kind)), kind, address,
                   kind == TProbeKind::Ping ? 128 : 30);
}

TForm3* NewProbeWindow(QMdiArea* workspace, TMonitorBoard& board, const QIcon& icon, TProbeKind kind,
                       const QString& address, int hopLimit)
{
    auto* window = new TForm3(board);
    QMdiSubWindow* sub = workspace->addSubWindow(window);
    sub->setAttribute(Qt::WA_DeleteOnClose);
    PlaceNewWindow(workspace, sub);
    sub->show();
    window->setWindowIcon(icon);
    sub->setWindowIcon(icon);
    window->setWindowTitle(ProbeCaption(kind, address));
    if (kind == TProbeKind::Monitor)
        window->TakeGridRow(address);
    ApplyDisplayOptions(window, address);
    // Sized again for the display font.
    PlaceNewWindow(workspace, sub);
    window->HopLimit = hopLimit;
    switch (kind) {
    case TProbeKind::Ping:
        window->StartPing(true);
        break;
    case TProbeKind::Trace:
        window->StartTrace(true);
        break;
    case TProbeKind::Monitor:
        window->StartMonitor();
        break;
    }
    return window;
}

} // namespace kelvaro
