#pragma once
// The program's monitor history: opened in the user's data folder at start,
// switched by the "Keep history" option as it is applied, closed at exit
// after every run.
#include "history/HistoryStore.h"

#include <QMetaObject>

#include <memory>

namespace kelvaro {

class TOptionsStore;

class TProgramHistory {
public:
    // A file that cannot be used shows one error box once the program runs;
    // monitors then go on without history.
    TProgramHistory(TOptionsStore& options, const QString& path = {});
    ~TProgramHistory();
    TProgramHistory(const TProgramHistory&) = delete;
    TProgramHistory& operator=(const TProgramHistory&) = delete;

    // The store; null once closed.
    THistoryStore* Store() const { return store_.get(); }

    // Once every run has ended: waits for the graphs' queries and writes what
    // is queued.
    void Close();

private:
    std::unique_ptr<THistoryStore> store_;
    QMetaObject::Connection followsOption_;
};

} // namespace kelvaro
