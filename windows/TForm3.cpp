#include "windows/TForm3.h"

#include "platform/Error.h"
#include "platform/Thread.h"
#include "platform/widgets/Help.h"
#include "platform/widgets/MessageBox.h"
#include "probe/MonitorThread.h"
#include "probe/PingThread.h"
#include "probe/TraceThread.h"
#include "settings/TfrmOptions.h"
#include "windows/RunView.h"
#include "windows/TfrmGrid.h"
#include "windows/WindowFonts.h"

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <type_traits>

namespace kelvaro {

namespace {

// What a start routine copies from the options dialog, read before any
// worker exists so that a failing read leaves nothing half made.
struct TOptionsSnapshot {
    int32_t bufferLines = 0;
    QColor errorColor, normalColor, slowColor;
    uint32_t slowTime = 0;
    bool resolveNames = false;
    int32_t interval = 0;
    uint8_t packetCount = 0;
    int32_t receiveTimeout = 0;
    uint8_t errorCount = 0;
    QString alertAddress;
};

TOptionsSnapshot ReadOptions()
{
    if (!frmOptions)
        throw EError("The options are not available.");
    const TfrmOptions& o = *frmOptions;
    TOptionsSnapshot s;
    s.bufferLines = o.seBufferSize->Value();
    s.errorColor = o.cbErrorColor->Selected();
    s.normalColor = o.cbForeColor->Selected();
    s.slowColor = o.cbSlowColor->Selected();
    s.slowTime = static_cast<uint32_t>(o.seSlowTime->Value());
    s.resolveNames = o.cbxResolveHost->isChecked();
    // The field reads as typed until it loses the focus, so the product may
    // leave the 32-bit range.
    const qint64 interval = static_cast<qint64>(o.sePacketInterval->Value()) * 1000;
    s.interval = static_cast<int32_t>(std::clamp<qint64>(interval, 0, std::numeric_limits<int32_t>::max()));
    s.packetCount = static_cast<uint8_t>(o.sePackets->Value());
    s.receiveTimeout = o.seReceiveTimeout->Value();
    s.errorCount = static_cast<uint8_t>(o.seErrorCount->Value());
    s.alertAddress = o.edAlertAddress->text();
    return s;
}

// A run the window lets go of: it ends at the wait it is in and never
// writes here again. Once the program shuts down, end notifications are
// dropped and runs go unannounced: the window no longer touches them.
void LetGo(TMyThread* worker)
{
    if (!worker || IsShuttingDown())
        return;
    if (auto* view = dynamic_cast<TRunView*>(worker->Window.get()))
        view->Detach();
    worker->Terminate();
}

TSaveFileChooser& SaveFileChooser()
{
    static TSaveFileChooser chooser = [](QWidget* parent) {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilters({QStringLiteral("Text File (*.txt)"), QStringLiteral("All Files (*)")});
        dialog.setDefaultSuffix(QStringLiteral("txt"));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return QString();
        return dialog.selectedFiles().constFirst();
    };
    return chooser;
}

} // namespace

TSaveFileChooser SetSaveFileChooser(TSaveFileChooser chooser)
{
    TSaveFileChooser previous = SaveFileChooser();
    if (chooser)
        SaveFileChooser() = std::move(chooser);
    return previous;
}

QString FormatTimeStamp(const QDateTime& moment, bool withDate)
{
    const QTime time = moment.time();
    QString text = QString::asprintf("%.2d:%.2d.%.2d", time.hour(), time.minute(), time.second());
    if (withDate)
        text = QLocale().toString(moment.date(), QLocale::ShortFormat) + QLatin1Char(' ') + text;
    return text;
}

TForm3::TForm3(QWidget* parent) : QWidget(parent)
{
    setFont(CourierNew(11));
    SetHelpTopic(this, 100);
    CreateControls();
    CreatePopupMenu();
}

TForm3::~TForm3()
{
    // Open windows also go with the main window, without their close handling.
    LetGo(PingThread);
    LetGo(TraceThread);
    LetGo(MonitorThread);
}

void TForm3::CreateControls()
{
    TasliMemo1 = new QPlainTextEdit(this);
    TasliMemo1->setReadOnly(true);
    TasliMemo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    TasliMemo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    TasliMemo1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    TasliMemo1->setUndoRedoEnabled(false);
    TasliMemo1->setContextMenuPolicy(Qt::CustomContextMenu);
    // A short window shrinks the output, never the panel below it.
    TasliMemo1->setMinimumHeight(1);

    auto* panel = new QFrame(this);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Raised);
    panel->setFixedHeight(74);
    Panel1 = panel;

    const QFont labelFont = CourierNew(12, true);
    auto label = [&](const QString& text, int left, int top) {
        auto* l = new QLabel(text, Panel1);
        l->setFont(labelFont);
        l->move(left, top);
        l->adjustSize();
        return l;
    };
    auto staticText = [&](const QString& text, const QRect& place) {
        auto* s = new QLabel(text, Panel1);
        s->setAlignment(Qt::AlignRight | Qt::AlignTop);
        s->setGeometry(place);
        return s;
    };
    Label1 = label(QStringLiteral("Packets Sent:"), 7, 7);
    Label2 = label(QStringLiteral("Packets Received:"), 7, 21);
    Label6 = label(QStringLiteral("Packets Lost:"), 7, 36);
    Label3 = label(QStringLiteral("Longest Trip:"), 214, 7);
    Label4 = label(QStringLiteral("Shortest Trip:"), 214, 21);
    Label5 = label(QStringLiteral("Average Trip:"), 214, 36);
    stPacketsSent = staticText(QStringLiteral("0"), QRect(119, 7, 86, 17));
    stPacketsReceived = staticText(QStringLiteral("0"), QRect(119, 21, 86, 18));
    stPacketsLost = staticText(QStringLiteral("0"), QRect(119, 36, 86, 18));
    stLongestTrip = staticText(QStringLiteral("0 ms"), QRect(309, 7, 86, 17));
    stShortestTrip = staticText(QStringLiteral("0 ms"), QRect(309, 21, 86, 18));
    stAverageTrip = staticText(QStringLiteral("0 ms"), QRect(309, 36, 86, 18));
    Label1->setBuddy(stPacketsSent);
    Label2->setBuddy(stPacketsReceived);
    Label6->setBuddy(stPacketsLost);
    Label3->setBuddy(stLongestTrip);
    Label4->setBuddy(stShortestTrip);
    Label5->setBuddy(stAverageTrip);

    Button1 = new QPushButton(QStringLiteral("Reset"), Panel1);
    Button1->setGeometry(7, 52, 61, 18);
    Button1->hide();
    connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });

    stLastCleared = new QLabel(QStringLiteral("0"), Panel1);
    stLastCleared->setAlignment(Qt::AlignRight | Qt::AlignTop);
    stLastCleared->move(72, 52);
    stLastCleared->adjustSize();
    stLastCleared->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(TasliMemo1, 1);
    layout->addWidget(Panel1);
}

void TForm3::CreatePopupMenu()
{
    PopupMenu1 = new QMenu(this);
    auto item = [this](const QString& caption, const QKeySequence& shortcut, void (TForm3::*handler)()) {
        auto* action = new QAction(caption, this);
        action->setShortcut(shortcut);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QAction::triggered, this,
                [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
        addAction(action);
        PopupMenu1->addAction(action);
        return action;
    };
    SelectAll1 =
        item(QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A), &TForm3::SelectAll1Click);
    Copy1 = item(QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), &TForm3::Copy1Click);
    N1 = PopupMenu1->addSeparator();
    Save1 = item(QStringLiteral("Save As.."), QKeySequence(Qt::CTRL | Qt::Key_S), &TForm3::Save1Click);
    connect(TasliMemo1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(TasliMemo1->viewport()->mapToGlobal(at)); });
}

QSize TForm3::sizeHint() const
{
    return {440, 300};
}

QMdiSubWindow* TForm3::SubWindow() const
{
    return qobject_cast<QMdiSubWindow*>(parentWidget());
}

template <class TWorker> TWorker* TForm3::NewWorker(TWorker*& field, bool clearFirst)
{
    const TOptionsSnapshot options = ReadOptions();
    auto worker = std::make_shared<TWorker>();
    LetGo(field);
    field = worker.get();

    worker->Address = Address;
    worker->Caption = windowTitle();
    worker->HopLimit = HopLimit;
    worker->ClearFirst = clearFirst;
    worker->BufferLines = options.bufferLines;
    worker->ErrorColor = options.errorColor;
    worker->NormalColor = options.normalColor;
    worker->SlowColor = options.slowColor;
    worker->SlowTime = options.slowTime;
    worker->ResolveNames = options.resolveNames;
    worker->ReceiveTimeout = options.receiveTimeout;
    if constexpr (!std::is_same_v<TWorker, TTraceThread>)
        worker->Interval = options.interval;
    if constexpr (std::is_same_v<TWorker, TPingThread>)
        worker->PacketCount = options.packetCount;
    if constexpr (std::is_same_v<TWorker, TMonitorThread>) {
        worker->ErrorCount = options.errorCount;
        worker->AlertAddress = options.alertAddress;
    }

    auto view = std::make_shared<TRunView>(this, worker);
    worker->Window = view;
    TMyThread* ended = worker.get();
    worker->OnTerminate = [window = QPointer<TForm3>(this), view = std::weak_ptr<TRunView>(view), ended] {
        // Its last lines first, then the window forgets the run.
        if (const std::shared_ptr<TRunView> lines = view.lock())
            lines->FlushNow();
        if (window)
            window->WorkerEnded(ended);
    };
    worker->Start();
    return worker.get();
}

void TForm3::WorkerEnded(TMyThread* worker)
{
    if (PingThread == worker)
        PingThread = nullptr;
    if (TraceThread == worker)
        TraceThread = nullptr;
    if (MonitorThread == worker)
        MonitorThread = nullptr;
}

void TForm3::StartPing(bool clearFirst)
{
    ProbeKind = TProbeKind::Ping;
    NewWorker(PingThread, clearFirst);
}

void TForm3::StartTrace(bool clearFirst)
{
    ProbeKind = TProbeKind::Trace;
    NewWorker(TraceThread, clearFirst);
}

void TForm3::StartMonitor()
{
    ProbeKind = TProbeKind::Monitor;
    Button1->show();
    stLastCleared->show();
    NewWorker(MonitorThread, false);
}

void TForm3::TakeGridRow(const QString& text)
{
    if (!frmGrid)
        return;
    const int row = frmGrid->RowCount() - 1;
    // A grid row number is one byte; windows past row 255 get no row.
    if (row > std::numeric_limits<uint8_t>::max())
        return;
    GridRow = static_cast<uint8_t>(row);
    frmGrid->SetCells(colAddress, row, text);
    frmGrid->SetRowCount(frmGrid->RowCount() + 1);
}

QString TForm3::TimeStamp(bool withDate) const
{
    return FormatTimeStamp(QDateTime::currentDateTime(), withDate);
}

void TForm3::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Once: a child window that is minimised and restored is shown again.
    if (!shown_) {
        shown_ = true;
        Guarded([this] { FormShow(); });
    }
}

void TForm3::FormShow()
{
    stLastCleared->setText(TimeStamp(true));
    stLastCleared->adjustSize();
}

void TForm3::WriteStatistics(int64_t sent, int64_t received, int64_t longest, int64_t shortest,
                             int64_t average)
{
    stPacketsSent->setText(QString::number(sent));
    stPacketsReceived->setText(QString::number(received));
    stPacketsLost->setText(QString::number(sent - received));
    stLongestTrip->setText(QStringLiteral("%1 ms").arg(longest));
    stShortestTrip->setText(QStringLiteral("%1 ms").arg(shortest));
    stAverageTrip->setText(QStringLiteral("%1 ms").arg(average));
}

void TForm3::Button1Click()
{
    int64_t sent = 0, received = 0, longest = 0, shortest = 0, total = 0;
    if (MonitorThread) {
        TMonitorThread& w = *MonitorThread;
        w.PacketsSent = w.PacketsReceived = w.LongestTrip = w.ShortestTrip = w.TotalTripTime = 0;
        sent = w.PacketsSent;
        received = w.PacketsReceived;
        longest = w.LongestTrip;
        shortest = w.ShortestTrip;
        total = w.TotalTripTime;
    }
    WriteStatistics(sent, received, longest, shortest, AverageTrip(total, received));
    stLastCleared->setText(TimeStamp(true));
    stLastCleared->adjustSize();
}

void TForm3::closeEvent(QCloseEvent* event)
{
    Guarded([this] { FormClose(); });
    event->accept();
}

void TForm3::FormClose()
{
    if (closing_)
        return;
    closing_ = true;

    switch (ProbeKind) {
    case TProbeKind::Ping:
        LetGo(PingThread);
        break;
    case TProbeKind::Trace:
        LetGo(TraceThread);
        break;
    case TProbeKind::Monitor:
        LetGo(MonitorThread);
        break;
    }

    // Only monitor windows hold a row; one whose start failed still holds it.
    if (GridRow == 0 || !frmGrid)
        return;
    const uint8_t row = GridRow;
    DeleteGridRow(frmGrid, row);
    if (QMdiSubWindow* sub = SubWindow(); sub && sub->mdiArea()) {
        for (QMdiSubWindow* child : sub->mdiArea()->subWindowList()) {
            auto* other = qobject_cast<TForm3*>(child->widget());
            if (other && other != this && other->GridRow > row)
                --other->GridRow;
        }
    }
    GridRow = 0;
    if (frmGrid->RowCount() == 2) {
        for (int column = 0; column < colCount; ++column)
            frmGrid->SetCells(column, 1, QString());
    }
}

void TForm3::SelectAll1Click()
{
    TasliMemo1->selectAll();
}

void TForm3::Copy1Click()
{
    TasliMemo1->copy();
}

void TForm3::Save1Click()
{
    QString fileName = SaveFileChooser()(this);
    if (fileName.isEmpty())
        return;
    if (QFileInfo(fileName).suffix().isEmpty())
        fileName += QStringLiteral(".txt");

    QString text = TasliMemo1->toPlainText();
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    const QByteArray bytes = text.toUtf8();
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw EError(QStringLiteral("Cannot create file \"%1\". %2")
                         .arg(QDir::toNativeSeparators(fileName), file.errorString()));
    file.write(bytes);
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw EError(QStringLiteral("Cannot write file \"%1\". %2")
                         .arg(QDir::toNativeSeparators(fileName), file.errorString()));
}

} // namespace kelvaro
