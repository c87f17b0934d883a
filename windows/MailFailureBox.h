#pragma once
// A monitor's mail that failed is said in the standard error box. The box is
// shown from the event loop, after the board's step, so nothing on the board
// waits for the user's answer: the monitors keep their lines meanwhile.
namespace kelvaro {

class TMonitorBoard;

// Main thread; for as long as the board lives.
void ShowMailFailuresInBoxes(TMonitorBoard& board);

} // namespace kelvaro
