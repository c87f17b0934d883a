#pragma once
// The program's monitor history: one store for the program's life, set up
// by the main window before any monitor runs and taken away after the last
// one has ended. Runs add to it from the engine's loop, so the pointer is
// read from any thread.
#include "history/HistoryStore.h"

#include <functional>

namespace kelvaro {

// The store, or null when the program keeps no history.
THistoryStore* MonitorHistory();
// Main thread; only while no run can add (before the first, after the last).
void SetMonitorHistory(THistoryStore* store);

// A graph's question to the history, on a thread for such questions, so that
// a week's answer never holds the main thread. Main thread.
void AskHistory(std::function<void()> query);
// Waits for the questions under way, before the store goes. Main thread.
void FinishHistoryQuestions();

} // namespace kelvaro
