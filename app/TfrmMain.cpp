#include "app/TfrmMain.h"
#include "windows/TForm3.h"

#include "InstallSettings.h"
#include "about/AboutBox.h"
#include "about/VersionCheck.h"
#include "addressbook/AddressTree.h"
#include "addressbook/TTreeView.h"
#include "app/TrayNotices.h"
#include "board/MonitorBoard.h"
#include "platform/Error.h"
#include "platform/widgets/Help.h"
#include "platform/widgets/MessageBox.h"
#include "settings/OptionsStorage.h"
#include "settings/TfrmOptions.h"
#include "windows/MailFailureBox.h"
#include "windows/ProbeCommands.h"
#include "windows/TfrmGrid.h"
#include "windows/TfrmPath.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QUrl>
#include <QWindow>

namespace kelvaro {

namespace {

// The states in which the window does not stand at its own place and size.
constexpr Qt::WindowStates kNotNormal = Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen;

QString EnvOr(const char* name, const QString& fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

}  // namespace

TfrmMain::TfrmMain(TOptionsStore& options, TMonitorBoard& board, QWidget* parent)
    : QMainWindow(parent), options_(options), board_(board)
{
    setWindowTitle(kApplicationTitle);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    SetHelpTopic(this, 100);

    CreateImageList();
    CreateWorkspace();
    CreateActions();
    CreateMenus();
    CreateToolBar();
    new TTrayNotices(this, board_);
    grid_ = TfrmGrid::CreateIn(workspace_);
    grid_->Follow(board_);
    ShowMailFailuresInBoxes(board_);

    MyStatusBar1 = new QStatusBar(this);
    MyStatusBar1->setFixedHeight(19);
    MyStatusBar1->setSizeGripEnabled(true);
    setStatusBar(MyStatusBar1);

    move(196, 131);
    resize(536, 386 + menuBar()->sizeHint().height());

    frmOptions = new TfrmOptions(this);
}

TfrmMain::~TfrmMain()
{
    // Without its backing store the window's widgets go without each one
    // searching the repaint lists for itself and all its children.
    if (isHidden())
        destroy();
}

void TfrmMain::CreateImageList()
{
    for (int i = 0; i < 18; ++i)
        ImageList1.append(QIcon(QStringLiteral(":/glyphs/%1.svg").arg(i, 2, 10, QLatin1Char('0'))));
}

void TfrmMain::CreateWorkspace()
{
    Splitter1 = new QSplitter(Qt::Horizontal, this);
    Splitter1->setChildrenCollapsible(false);
    TreeView1 = new TTreeView(Splitter1);
    TreeView1->setIconSize(QSize(16, 16));
    TreeView1->SetImages(ImageList1);
    workspace_ = new QMdiArea(Splitter1);
    workspace_->setBackground(palette().brush(QPalette::Dark));  // the application-workspace colour
    workspace_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    workspace_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    SetHelpTopic(workspace_, 100);
    Splitter1->addWidget(TreeView1);
    Splitter1->addWidget(workspace_);
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({121, 415});
    // Emitted for the user's drags only, not for setSizes.
    connect(Splitter1, &QSplitter::splitterMoved, this, [this] { treeResized_ = true; });
    setCentralWidget(Splitter1);
}

QAction* TfrmMain::AddAction(const QString& caption, const QString& hint, const QKeySequence& shortcut,
                             bool enabled, int glyph, void (TfrmMain::*handler)())
{
    auto* action = new QAction(caption, this);
    // The hint is the tooltip only; the status bar stays empty.
    action->setToolTip(hint.isEmpty() ? caption : hint);
    action->setShortcut(shortcut);
    // The shortcuts work in the main window and in its child windows.
    action->setShortcutContext(Qt::WindowShortcut);
    action->setEnabled(enabled);
    if (glyph >= 0)
        action->setIcon(ImageList1.value(glyph));
    action->setIconVisibleInMenu(true);
    if (handler)
        connect(action, &QAction::triggered, this, [this, handler] { Guarded([&] { (this->*handler)(); }); });
    addAction(action);
    ActionList1.append(action);
    return action;
}

void TfrmMain::CreateActions()
{
    acNewCategory = AddAction(QStringLiteral("New Category"), QStringLiteral("New category"),
                              QKeySequence(Qt::CTRL | Qt::Key_F3), true, 10, nullptr);
    acNewAddress = AddAction(QStringLiteral("New Address"), QStringLiteral("New address"), QKeySequence(Qt::Key_F3),
                             false, 11, nullptr);
    acDelete = AddAction(QStringLiteral("Remove..."), QStringLiteral("Remove"), QKeySequence(Qt::Key_Delete), false,
                         12, nullptr);
    acLoadTreeView = AddAction(QStringLiteral("acLoadTreeView"), {}, {}, true, -1, &TfrmMain::acLoadTreeViewExecute);
    acSaveTreeView = AddAction(QStringLiteral("acSaveTreeView"), {}, {}, true, -1, &TfrmMain::acSaveTreeViewExecute);
    acExit = AddAction(QStringLiteral("E&xit"), QStringLiteral("Exit application"), QKeySequence(Qt::CTRL | Qt::Key_X),
                       true, 13, &TfrmMain::acExitExecute);
    acPing = AddAction(QStringLiteral("Ping"), QStringLiteral("Ping address"), QKeySequence(Qt::ALT | Qt::Key_P),
                       false, 2, &TfrmMain::acPingExecute);
    acTraceRt = AddAction(QStringLiteral("Trace Route"), QStringLiteral("Trace route to address"),
                          QKeySequence(Qt::ALT | Qt::Key_T), false, 4, &TfrmMain::acTraceRtExecute);
    acMonitor = AddAction(QStringLiteral("Monitor"), QStringLiteral("Monitor address"),
                          QKeySequence(Qt::ALT | Qt::Key_M), false, 3, &TfrmMain::acMonitorExecute);
    acPath = AddAction(QStringLiteral("Path"), QStringLiteral("Measure every hop of the route to address"),
                       QKeySequence(Qt::ALT | Qt::Key_R), false, 17, &TfrmMain::acPathExecute);
    // Offered whenever Ping is: for a selected address.
    connect(acPing, &QAction::enabledChanged, acPath, &QAction::setEnabled);
    // A mark in the address book, read by kelvaro-agent: no window of its own.
    acAgentPath = AddAction(QStringLiteral("Path in Agent"),
                            QStringLiteral("Measure every hop of the route to address in kelvaro-agent"), {},
                            false, -1, nullptr);
    acAgentPath->setCheckable(true);
    acAbout = AddAction(QStringLiteral("&About..."), QStringLiteral("About"), {}, true, 6, &TfrmMain::acAboutExecute);
    acCascade = AddAction(QStringLiteral("&Cascade"), QStringLiteral("Cascade windows"), {}, true, 7,
                          &TfrmMain::acCascadeExecute);
    acMinimizeAll = AddAction(QStringLiteral("Minimize All"), QStringLiteral("Minimize All windows"), {}, true, 8,
                              &TfrmMain::acMinimizeAllExecute);
    acTile = AddAction(QStringLiteral("Tile"), QStringLiteral("Tile windows"), {}, true, 9, &TfrmMain::acTileExecute);
    acOptions = AddAction(QStringLiteral("Options..."), QStringLiteral("Options"), QKeySequence(Qt::ALT | Qt::Key_O),
                          true, 5, &TfrmMain::acOptionsExecute);
    acLoadOptions = AddAction(QStringLiteral("acLoadOptions"), {}, {}, true, -1, &TfrmMain::acLoadOptionsExecute);
    acSaveOptions = AddAction(QStringLiteral("acSaveOptions"), {}, {}, true, -1, &TfrmMain::acSaveOptionsExecute);
    acRename = AddAction(QStringLiteral("Rename"), QStringLiteral("Rename"), QKeySequence(Qt::Key_F2), false, 14,
                         nullptr);
    acMorvent = AddAction(WebDomain(), QStringLiteral("Vist ") + WebDomain(), {}, true, 0, &TfrmMain::acMorventExecute);
    acHelp = AddAction(QStringLiteral("Kelvaro Help"), QStringLiteral("Help"), {}, true, 15, &TfrmMain::acHelpExecute);
    // No command: shown greyed, and a click does nothing.
    acGrid = AddAction(QStringLiteral("Monitor Grid"), QStringLiteral("View Monitor Grid"), {}, false, 16, nullptr);
    acCheckVersion = AddAction(QStringLiteral("Check Version"), {}, {}, true, -1, &TfrmMain::acCheckVersionExecute);

    // The address book's editing commands act on the tree.
    auto forward = [this](QAction* action, void (TTreeView::*handler)()) {
        connect(action, &QAction::triggered, this, [this, handler] { Guarded([&] { (TreeView1->*handler)(); }); });
    };
    forward(acNewCategory, &TTreeView::acNewCategoryExecute);
    forward(acNewAddress, &TTreeView::acNewAddressExecute);
    forward(acDelete, &TTreeView::acDeleteExecute);
    forward(acRename, &TTreeView::acRenameExecute);
    forward(acAgentPath, &TTreeView::acAgentPathExecute);
    TreeView1->SetActions({acNewAddress, acDelete, acPing, acTraceRt, acMonitor, acRename, acAgentPath});

    // F1: the topic of the control that has the focus.
    auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    f1->setContext(Qt::WindowShortcut);
    connect(f1, &QShortcut::activated, this, [this] { Guarded([this] { ShowContextHelp(); }); });

    // Ctrl+F4 closes the active child window, wherever the focus is in the main window.
    const QKeySequence closeKey(Qt::CTRL | Qt::Key_F4);
    auto* closeChild = new QShortcut(closeKey, this);
    closeChild->setContext(Qt::WindowShortcut);
    connect(closeChild, &QShortcut::activated, this,
            [this] { Guarded([this] { workspace_->closeActiveSubWindow(); }); });
    // A child's own menu closes it with the platform's Close keys, which may include
    // Ctrl+F4: two owners of one key make it ambiguous, and then neither acts.
    connect(workspace_, &QMdiArea::subWindowActivated, this, [closeKey](QMdiSubWindow* child) {
        if (!child || !child->systemMenu())
            return;
        for (QAction* action : child->systemMenu()->actions()) {
            QList<QKeySequence> keys = action->shortcuts();
            if (keys.removeAll(closeKey) > 0)
                action->setShortcuts(keys);
        }
    });
}

void TfrmMain::CreateMenus()
{
    miAddress = menuBar()->addMenu(QStringLiteral("&Address"));
    miAddress->addActions({acPing, acTraceRt, acMonitor, acPath, acAgentPath});
    miAddress->addSeparator();
    miAddress->addActions({acNewCategory, acNewAddress, acRename, acDelete});
    miAddress->addSeparator();
    miAddress->addAction(acOptions);
    miAddress->addSeparator();
    miAddress->addAction(acExit);

    Window1 = menuBar()->addMenu(QStringLiteral("Window"));
    windowMenuOwnItems_ = {acCascade, acTile, acMinimizeAll};
    connect(Window1, &QMenu::aboutToShow, this, &TfrmMain::BuildWindowMenu);
    BuildWindowMenu();

    miHelp = menuBar()->addMenu(QStringLiteral("&Help"));
    miHelp->addActions({acHelp, acMorvent, acCheckVersion});
    miHelp->addSeparator();
    miHelp->addAction(acAbout);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->addActions({acPing, acTraceRt, acMonitor, acPath, acAgentPath});
    PopupMenu1->addSeparator();
    PopupMenu1->addActions({acNewCategory, acNewAddress, acRename, acDelete});
    // The selection may have moved by keyboard since the last click.
    for (QMenu* menu : {miAddress, PopupMenu1})
        connect(menu, &QMenu::aboutToShow, TreeView1, &TTreeView::ShowAgentPath);
    // A right click does not move the selection; the commands act on the selected node.
    connect(TreeView1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu1->popup(TreeView1->viewport()->mapToGlobal(pos)); });
}

void TfrmMain::BuildWindowMenu()
{
    Window1->clear();
    Window1->addActions(windowMenuOwnItems_);
    const QList<QMdiSubWindow*> children = MDIChildren();
    if (children.isEmpty())
        return;
    Window1->addSeparator();
    int number = 1;
    for (QMdiSubWindow* child : children) {
        QString caption = child->windowTitle();
        caption.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* item = Window1->addAction(number <= 9 ? QStringLiteral("&%1 %2").arg(number).arg(caption) : caption);
        item->setCheckable(true);
        item->setChecked(child == workspace_->activeSubWindow());
        connect(item, &QAction::triggered, this, [this, child] {
            if (child->isMinimized())
                child->showNormal();
            workspace_->setActiveSubWindow(child);
        });
        ++number;
    }
}

void TfrmMain::CreateToolBar()
{
    ToolBar1 = addToolBar(QStringLiteral("ToolBar1"));
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setIconSize(QSize(16, 16));
    ToolBar1->setFixedHeight(29);
    ToolBar1->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar1->addActions({acNewCategory, acNewAddress, acDelete});
    ToolBar1->addSeparator();
    ToolBar1->addActions({acPing, acTraceRt, acMonitor, acPath});
    ToolBar1->addSeparator();
    ToolBar1->addAction(acGrid);
}

QList<QMdiSubWindow*> TfrmMain::MDIChildren() const
{
    return workspace_->subWindowList(QMdiArea::CreationOrder);
}

QString TfrmMain::WebDomain()
{
    return EnvOr("KELVARO_WEB_DOMAIN", QStringLiteral(KELVARO_DEFAULT_WEB_DOMAIN));
}

QString TfrmMain::WebSiteUrl()
{
    return EnvOr("KELVARO_WEB_URL", QStringLiteral(KELVARO_DEFAULT_WEB_URL));
}

// ---- show and close sequences ----

bool TfrmMain::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::StatusTip:
        // Nothing writes to MyStatusBar1: QMainWindow would show every hovered hint there.
        return true;
    case QEvent::Move:
    case QEvent::Resize:
        if (placed_)
            NoteNormalFrame();
        // Some window managers tell the frame only after the window's first expose.
        if (placed_ && !fitted_)
            QMetaObject::invokeMethod(this, [this] { Guarded([this] { FitFrame(); }); }, Qt::QueuedConnection);
        break;
    default:
        break;
    }
    return QMainWindow::event(event);
}

void TfrmMain::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    // The first expose comes after the window manager has framed the window.
    if (QWindow* window = windowHandle())
        window->installEventFilter(this);
    Guarded([this] { FormShow(); });
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (!placed_ && event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        placed_ = true;
        placedCorner_ = Outer().topLeft();
        // A window shown maximised: the size it is restored to.
        placedSize_ = normalGeometry().size();
        NoteNormalFrame();
        Guarded([this] { FitFrame(); });
    }
    return QMainWindow::eventFilter(watched, event);
}

void TfrmMain::FormShow()
{
    CreateSettingsIfMissing(true);
    XMLDocument1.SetFileName(SettingsPath());
    XMLDocument1.Open();
    const QDomElement root = XMLDocument1.Root().toElement();
    if (SettingsVersionIsOlder(root)) {
        ShowInfoBox(QStringLiteral("Kelvaro: Version information has changed please verify mail setup options."),
                    this);
        XMLDocument1.Root().toElement().setAttribute(QStringLiteral("Version"), kSettingsVersion);
        XMLDocument1.WriteSettings();
    }
    RestoreDisplay();
    RestoreGraphPane();
    RestorePathColumns();
    acLoadTreeViewExecute();
    acLoadOptionsExecute();
}

void TfrmMain::RestoreDisplay()
{
    const QDomElement section = XMLDocument1.FindSection(kDisplaySection);
    if (section.isNull())
        return;
    // A missing or unreadable element leaves its value as designed.
    auto read = [&section](const char* name, int& value) {
        bool ok = false;
        const int v = section.firstChildElement(QString::fromLatin1(name)).text().trimmed().toInt(&ok);
        if (ok)
            value = v;
        return ok;
    };
    restored_ = {};
    int width = -1;
    if (read("Width", width) && width >= 0) {
        const int total = Splitter1->sizes().value(0) + Splitter1->sizes().value(1);
        Splitter1->setSizes({width, qMax(0, total - width)});
        restored_.width = width;
    }
    int state = 0;
    if (read("State", state) && state >= 0 && state <= 2)
        restored_.state = state;

    const QRect frame = Outer();
    const QSize minimum = MinimumFrameSize();
    int left = frame.x(), top = frame.y(), fwidth = frame.width(), fheight = frame.height();
    if (read("Left", left))
        restored_.left = left;
    if (read("Top", top))
        restored_.top = top;
    // A size below the window's minimum is neither applied nor written back.
    if (read("FWidth", fwidth))
        restored_.fwidth = fwidth = qMax(fwidth, minimum.width());
    if (read("FHeight", fheight))
        restored_.fheight = fheight = qMax(fheight, minimum.height());

    if (state == 1) {
        setWindowState(Qt::WindowMinimized);
        restoredState_ = windowState();
        return;
    }
    // The values are the frame's; the frame as far as it is known now (nothing, before
    // the window manager has mapped the window) is taken off the size, and the rest once
    // it is known (FitFrame). A maximised window keeps them as the place it returns to.
    resize(QSize(fwidth, fheight) - (frame.size() - geometry().size()));
    PlaceFrameAt(QPoint(left, top));
    if (state == 2) {
        setWindowState(Qt::WindowMaximized);
        restoredState_ = windowState();
    }
}

void TfrmMain::RestoreGraphPane()
{
    const QDomElement section = XMLDocument1.FindSection(kGraphSection);
    bool ok = false;
    const int height = section.firstChildElement(QStringLiteral("Height")).text().trimmed().toInt(&ok);
    if (ok && height >= 0)
        SetGraphPaneHeight(height);
}

void TfrmMain::WriteGraphPane()
{
    QDomElement section = XMLDocument1.ReplaceSection(kGraphSection);
    QDomDocument& doc = XMLDocument1.Document();
    QDomElement height = doc.createElement(QStringLiteral("Height"));
    height.appendChild(doc.createTextNode(QString::number(GraphPaneHeight())));
    section.appendChild(height);
}

void TfrmMain::RestorePathColumns()
{
    const QDomElement section = XMLDocument1.FindSection(kPathSection);
    // Shown or hidden as the file says; anything else leaves the graph shown.
    const QString graph = section.firstChildElement(QStringLiteral("Graph")).text().trimmed();
    if (graph == QLatin1String("0") || graph == QLatin1String("1"))
        SetPathGraphSetting(graph == QLatin1String("1"));
    const QStringList texts =
        section.firstChildElement(QStringLiteral("ColumnWidths")).text().split(QLatin1Char(','));
    QList<int> widths;
    for (const QString& text : texts) {
        bool ok = false;
        const int width = text.trimmed().toInt(&ok);
        if (!ok || width < 0 || width > 10000)
            return; // a damaged list is no list: the designed widths stay
        widths << width;
    }
    // A list written before the trip graph came lacks its column.
    if (widths.size() == TPathModel::colCount || widths.size() == TPathModel::colGraph)
        SetPathColumnWidths(widths);
}

void TfrmMain::WritePathColumns()
{
    // A file stays as an earlier version wrote it until the user sets widths
    // or shows or hides the graph.
    const QList<int> widths = PathColumnWidths();
    const std::optional<bool> graph = PathGraphSetting();
    if (widths.isEmpty() && !graph)
        return;
    QDomElement section = XMLDocument1.ReplaceSection(kPathSection);
    QDomDocument& doc = XMLDocument1.Document();
    auto add = [&](const QString& name, const QString& text) {
        QDomElement element = doc.createElement(name);
        element.appendChild(doc.createTextNode(text));
        section.appendChild(element);
    };
    if (!widths.isEmpty()) {
        QStringList texts;
        for (int width : widths)
            texts << QString::number(width);
        add(QStringLiteral("ColumnWidths"), texts.join(QLatin1Char(',')));
    }
    if (graph)
        add(QStringLiteral("Graph"), *graph ? QStringLiteral("1") : QStringLiteral("0"));
}

void TfrmMain::PlaceFrameAt(const QPoint& topLeft)
{
    move(topLeft);
    // Before the window manager has framed the window, move places its inside at the
    // point, and the frame would come above and left of it: ask for the frame's place.
    QWindow* window = windowHandle();
    if (window && Outer() == geometry())
        window->setFramePosition(topLeft);
}

QRect TfrmMain::Outer() const
{
    // The X platform may work the frame out while the window manager is still building
    // it (a frame 1 pixel wide): a frame that does not enclose the inside is not known.
    const QRect frame = frameGeometry();
    return frame.contains(geometry()) ? frame : geometry();
}

QSize TfrmMain::MinimumFrameSize() const
{
    const QSize frame = Outer().size() - geometry().size();
    return minimumSizeHint().expandedTo(minimumSize()).expandedTo(QSize(1, 1)) + frame;
}

void TfrmMain::FitFrame()
{
    const QSize frame = Outer().size() - geometry().size();
    if (fitted_ || frame.isNull())
        return;  // done, or the frame is not known yet (or there is none)
    // The size to correct is the normal one: a maximised window waits until it is restored.
    if (windowState() & kNotNormal)
        return;
    fitted_ = true;
    // The frame's arrival is the window manager's doing, not the user's.
    placedCorner_ = Outer().topLeft();
    const bool sizedByUser = size() != placedSize_;
    if (!sizedByUser && windowState() == Qt::WindowNoState && restored_.fwidth && restored_.fheight) {
        const QSize wanted = QSize(*restored_.fwidth, *restored_.fheight).expandedTo(MinimumFrameSize());
        if (Outer().size() != wanted)
            resize(wanted - frame);
        placedSize_ = size();
    }
}

bool TfrmMain::PlacementTouched() const
{
    if ((windowState() & kNotNormal) != (restoredState_ & kNotNormal))
        return true;
    // Before the window was exposed (or while it is not in the normal state) the user
    // cannot have moved or resized it.
    return placed_ && !(windowState() & kNotNormal) &&
           (Outer().topLeft() != placedCorner_ || size() != placedSize_);
}

void TfrmMain::NoteNormalFrame()
{
    if (windowState() & kNotNormal)
        return;
    const QRect outer = Outer();
    const QRect inside = geometry();
    // A frame once known is kept through moments in which it is not.
    if (outer != inside || !normalSeen_)
        normalFrame_ = QMargins(inside.left() - outer.left(), inside.top() - outer.top(),
                                outer.right() - inside.right(), outer.bottom() - inside.bottom());
    normalSeen_ = true;
}

QRect TfrmMain::NormalOuter() const
{
    if (!(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)))
        return Outer();
    // Never normal since the start: it returns to the place it was restored to.
    if (!normalSeen_ && restored_.left && restored_.top && restored_.fwidth && restored_.fheight)
        return {*restored_.left, *restored_.top, *restored_.fwidth, *restored_.fheight};
    // Where un-maximising puts it, in the frame it had there.
    return normalGeometry().marginsAdded(normalFrame_);
}

void TfrmMain::WriteDisplay()
{
    QDomElement section = XMLDocument1.ReplaceSection(kDisplaySection);
    QDomDocument& doc = XMLDocument1.Document();
    // A maximised window's place is the one it returns to.
    const QRect frame = NormalOuter();
    const QSize minimum = MinimumFrameSize();
    const int state = isMinimized() ? 1 : (isMaximized() ? 2 : 0);
    const bool keep = !PlacementTouched();
    auto value = [keep](const std::optional<int>& restored, int now) { return keep && restored ? *restored : now; };
    const QList<std::pair<QString, int>> values = {
        {QStringLiteral("Width"), treeResized_ ? TreeView1->width() : value(restored_.width, TreeView1->width())},
        {QStringLiteral("Left"), value(restored_.left, frame.x())},
        {QStringLiteral("Top"), value(restored_.top, frame.y())},
        {QStringLiteral("FWidth"), qMax(value(restored_.fwidth, frame.width()), minimum.width())},
        {QStringLiteral("FHeight"), qMax(value(restored_.fheight, frame.height()), minimum.height())},
        {QStringLiteral("State"), value(restored_.state, state)},
    };
    for (const auto& [name, value] : values) {
        QDomElement e = doc.createElement(name);
        e.appendChild(doc.createTextNode(QString::number(value)));
        section.appendChild(e);
    }
}

void TfrmMain::closeEvent(QCloseEvent* event)
{
    Guarded([this] { FormCloseQuery(); });
    event->accept();
    // The program ends with its main window, the help window included.
    CloseHelp();
    for (QMdiSubWindow* sub : MDIChildren())
        if (auto* window = qobject_cast<TForm3*>(sub->widget()))
            window->ProgramClosing();
}

void TfrmMain::FormCloseQuery()
{
    QString displayError;
    QString writeError;
    try {
        WriteDisplay();
    } catch (const std::exception& e) {
        displayError = ErrorMessage(e);
    }
    try {
        XMLDocument1.WriteSettings();
    } catch (const std::exception& e) {
        writeError = ErrorMessage(e);
    }
    try {
        acSaveTreeViewExecute();
    } catch (const std::exception& e) {
        if (writeError.isEmpty())
            writeError = ErrorMessage(e);
    }
    // Behind the sections a file of an earlier version has.
    try {
        WriteGraphPane();
        WritePathColumns();
        if (writeError.isEmpty())
            XMLDocument1.WriteSettings();
    } catch (const std::exception& e) {
        if (displayError.isEmpty())
            displayError = ErrorMessage(e);
    }
    // One box, however many of the writes failed; the window closes all the same.
    if (!writeError.isEmpty())
        ShowErrorBox(writeError, this);
    else if (!displayError.isEmpty())
        ShowErrorBox(displayError, this);
}

// ---- commands ----

void TfrmMain::acExitExecute()
{
    close();
}

void TfrmMain::acCascadeExecute()
{
    workspace_->cascadeSubWindows();
}

void TfrmMain::acTileExecute()
{
    // One above the other, each the full width of the workspace.
    QList<QMdiSubWindow*> windows;
    for (QMdiSubWindow* w : MDIChildren())
        if (w->isVisible() && !w->isMinimized())
            windows.append(w);
    if (windows.isEmpty())
        return;
    const QRect area = workspace_->viewport()->rect();
    const int height = area.height() / int(windows.size());
    int top = 0;
    for (QMdiSubWindow* w : windows) {
        if (w->isMaximized())
            w->showNormal();
        w->setGeometry(0, top, area.width(), height);
        top += height;
    }
}

void TfrmMain::acMinimizeAllExecute()
{
    const QList<QMdiSubWindow*> children = MDIChildren();
    for (auto it = children.crbegin(); it != children.crend(); ++it)
        (*it)->showMinimized();
}

void TfrmMain::acMorventExecute()
{
    // The shell's failures are not reported.
    QDesktopServices::openUrl(QUrl(WebSiteUrl()));
}

void TfrmMain::acHelpExecute()
{
    ShowHelp(100, this);
}

void TfrmMain::ShowContextHelp()
{
    // The tree, a probe window's graph: each control carries its topic.
    const int topic = HelpTopicOf(QApplication::focusWidget());
    ShowHelp(topic != 0 ? topic : 100, this);
}

void TfrmMain::acLoadTreeViewExecute()
{
    LoadAddressTree(TreeView1, XMLDocument1);
}

void TfrmMain::acSaveTreeViewExecute()
{
    SaveAddressTree(TreeView1, XMLDocument1);
}

void TfrmMain::acLoadOptionsExecute()
{
    options_.Load(XMLDocument1);
}

void TfrmMain::acSaveOptionsExecute()
{
    options_.Store(XMLDocument1);
}

void TfrmMain::acOptionsExecute()
{
    ExecuteOptionsCommand(*frmOptions, options_, XMLDocument1);
}

void TfrmMain::acCheckVersionExecute()
{
    CheckVersion(QStringLiteral("kelvaro"), this);
}

void TfrmMain::acAboutExecute()
{
    ShowAboutBox(this);
}

void TfrmMain::acPingExecute()
{
    OpenProbeWindow(workspace_, board_, ImageList1, TreeView1->Selected(), TProbeKind::Ping);
}

void TfrmMain::acTraceRtExecute()
{
    OpenProbeWindow(workspace_, board_, ImageList1, TreeView1->Selected(), TProbeKind::Trace);
}

void TfrmMain::acMonitorExecute()
{
    OpenProbeWindow(workspace_, board_, ImageList1, TreeView1->Selected(), TProbeKind::Monitor);
}

void TfrmMain::acPathExecute()
{
    OpenPathWindow(workspace_, board_, ImageList1.value(17), TreeView1->Selected());
}

}  // namespace kelvaro
