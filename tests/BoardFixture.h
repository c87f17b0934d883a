#pragma once
// A monitor board as the program makes it, for tests: the test program's
// engine, an options store the test edits, a mail service and, if given, a
// history store; and lines to play into its places.
#include "board/MailService.h"
#include "board/MonitorBoard.h"
#include "document/OptionsStore.h"
#include "tests/TestSupport.h"

namespace kelvaro::test {

// A run's line as the engine posts it, stamped now.
inline TRunEvent RunLine(const QString& message, uint32_t trip = 0, bool failed = false)
{
    TRunEvent line;
    line.At = QDateTime::currentDateTimeUtc();
    line.Message = message;
    line.Trip = trip;
    line.Failed = failed;
    return line;
}

struct TTestBoard {
    explicit TTestBoard(TOptionsStore& options, THistoryStore* history = nullptr)
        : board(
              TestEngine(), [&options] { return options.Value(); }, history, &mail)
    {
    }
    TMailService mail;
    TMonitorBoard board;
};

} // namespace kelvaro::test
