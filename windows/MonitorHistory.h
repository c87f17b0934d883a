#pragma once
// The thread that answers the windows' questions to the monitor history,
// so that a week's answer never holds the main thread.
#include <functional>

namespace kelvaro {

// A graph's question to the history, on a thread for such questions, so that
// a week's answer never holds the main thread. Main thread.
void AskHistory(std::function<void()> query);
// Waits for the questions under way, before the store goes. Main thread.
void FinishHistoryQuestions();

} // namespace kelvaro
