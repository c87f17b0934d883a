#include "app/ProgramHistory.h"

#include "document/OptionsStore.h"
#include "platform/MainThread.h"
#include "platform/widgets/MessageBox.h"

namespace kelvaro {

TProgramHistory::TProgramHistory(TOptionsStore& options, const QString& path)
    : store_(std::make_unique<THistoryStore>(path))
{
    // The handler may run on the store's writer thread: the box waits for the main loop.
    store_->SetErrorHandler([](const QString& message) { PostToMainThread([message] { ShowErrorBox(message); }); });
    store_->SetEnabled(options.Value().History);
    followsOption_ =
        QObject::connect(&options, &TOptionsStore::Changed, &options,
                         [store = store_.get(), &options] { store->SetEnabled(options.Value().History); });
}

TProgramHistory::~TProgramHistory()
{
    Close();
}

void TProgramHistory::Close()
{
    if (!store_)
        return;
    QObject::disconnect(followsOption_);
    store_->Close();
    store_.reset();
}

} // namespace kelvaro
