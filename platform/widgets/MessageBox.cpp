#include "platform/widgets/MessageBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace kelvaro {

namespace {

TMessageBoxHandler& Handler()
{
    static TMessageBoxHandler handler;
    return handler;
}

QMessageBox::StandardButton ToStandard(TModalResult r)
{
    switch (r) {
    case TModalResult::mrOk: return QMessageBox::Ok;
    case TModalResult::mrCancel: return QMessageBox::Cancel;
    case TModalResult::mrYes: return QMessageBox::Yes;
    case TModalResult::mrNo: return QMessageBox::No;
    case TModalResult::mrNone: break;
    }
    return QMessageBox::NoButton;
}

QMessageBox::Icon ToIcon(TMsgDlgType t)
{
    switch (t) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

QString StandardCaption(TMsgDlgType type)
{
    switch (type) {
    case TMsgDlgType::mtWarning: return QStringLiteral("Warning");
    case TMsgDlgType::mtError: return QStringLiteral("Error");
    case TMsgDlgType::mtInformation: return QStringLiteral("Information");
    case TMsgDlgType::mtConfirmation: return QStringLiteral("Confirm");
    }
    return {};
}

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler)
{
    return std::exchange(Handler(), std::move(handler));
}

TModalResult MessageDlg(const TMessageBoxRequest& request)
{
    if (Handler())
        return Handler()(request);

    QMessageBox box(ToIcon(request.type),
                    request.caption.isEmpty() ? StandardCaption(request.type) : request.caption,
                    request.text, QMessageBox::NoButton, request.parent);
    box.setTextFormat(Qt::PlainText);  // texts may quote a server's reply
    for (TModalResult b : request.buttons)
        box.addButton(ToStandard(b));
    box.setDefaultButton(ToStandard(request.defaultButton));
    box.setEscapeButton(box.button(ToStandard(request.escapeButton)));
    if (request.place) {
        box.adjustSize();
        box.ensurePolished();
        box.move(request.place(box.frameGeometry().size()));
    }
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (!clicked)
        return request.escapeButton;
    switch (box.standardButton(clicked)) {
    case QMessageBox::Ok: return TModalResult::mrOk;
    case QMessageBox::Cancel: return TModalResult::mrCancel;
    case QMessageBox::Yes: return TModalResult::mrYes;
    case QMessageBox::No: return TModalResult::mrNo;
    default: return request.escapeButton;
    }
}

void ShowErrorBox(const QString& message, QWidget* parent)
{
    TMessageBoxRequest r;
    r.type = TMsgDlgType::mtError;
    r.caption = QStringLiteral("Error");
    r.text = message;
    r.parent = parent;
    MessageDlg(r);
}

void ShowInfoBox(const QString& message, QWidget* parent)
{
    TMessageBoxRequest r;
    r.type = TMsgDlgType::mtInformation;
    r.text = message;
    r.parent = parent;
    MessageDlg(r);
}

}  // namespace kelvaro
