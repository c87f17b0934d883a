#include "app/ProgramHistory.h"

#include "platform/Thread.h"
#include "platform/widgets/MessageBox.h"
#include "settings/TfrmOptions.h"
#include "windows/MonitorHistory.h"

#include <QCheckBox>

namespace kelvaro {

TProgramHistory::TProgramHistory(TfrmOptions& options, const QString& path)
    : store_(std::make_unique<THistoryStore>(path))
{
    // The handler may run on the store's writer thread: the box waits for the main loop.
    store_->SetErrorHandler([](const QString& message) { PostToMainThread([message] { ShowErrorBox(message); }); });
    store_->SetEnabled(options.cbxHistory->isChecked());
    QObject::connect(options.cbxHistory, &QCheckBox::toggled, options.cbxHistory,
                     [store = store_.get()](bool on) { store->SetEnabled(on); });
    SetMonitorHistory(store_.get());
}

TProgramHistory::~TProgramHistory()
{
    Close();
}

void TProgramHistory::Close()
{
    if (!store_)
        return;
    SetMonitorHistory(nullptr);
    // A graph's question may still be reading.
    FinishHistoryQuestions();
    store_->Close();
    store_.reset();
}

} // namespace kelvaro
