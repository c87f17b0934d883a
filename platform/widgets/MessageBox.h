#pragma once
// The one seam through which every message box of the program goes, so that
// tests can answer a question box or read an error box without a modal loop.
#include "platform/Error.h"

#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>
#include <exception>
#include <functional>
#include <utility>

class QWidget;

namespace kelvaro {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
enum class TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

struct TMessageBoxRequest {
    TMsgDlgType type = TMsgDlgType::mtInformation;
    QString caption;  // empty: the standard caption of the kind
    QString text;
    QList<TModalResult> buttons{TModalResult::mrOk};
    TModalResult defaultButton = TModalResult::mrOk;
    TModalResult escapeButton = TModalResult::mrOk;  // the answer to Esc and the close box
    QWidget* parent = nullptr;
    // Optional placement: given the box's outer size, the box's outer top-left corner.
    std::function<QPoint(const QSize&)> place;
};

using TMessageBoxHandler = std::function<TModalResult(const TMessageBoxRequest&)>;

// Shows the box modally and returns the answer. Main thread only.
TModalResult MessageDlg(const TMessageBoxRequest& request);

// Tests install a handler that answers instead of a real box; an empty handler
// restores the real boxes. Returns the handler that was installed before.
TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler);

// The standard caption of a kind: "Warning", "Error", "Information", "Confirm".
QString StandardCaption(TMsgDlgType type);

// The platform's standard error box: caption "Error", error icon, one "OK".
void ShowErrorBox(const QString& message, QWidget* parent = nullptr);
// Simple one-button boxes of the other kinds.
void ShowInfoBox(const QString& message, QWidget* parent = nullptr);

// Runs a command or event handler; an escaping error shows in the standard
// error box and the program goes on. Never throws.
template <class F>
void Guarded(F&& f) noexcept
{
    try {
        std::forward<F>(f)();
    } catch (const std::exception& e) {
        ShowErrorBox(ErrorMessage(e));
    } catch (...) {
        ShowErrorBox(QStringLiteral("Unknown error."));
    }
}

}  // namespace kelvaro
