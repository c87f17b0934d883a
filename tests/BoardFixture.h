#pragma once
// A monitor board as the program makes it, for tests: the test program's
// engine, an options store the test edits, a mail service and, if given, a
// history store.
#include "board/MailService.h"
#include "board/MonitorBoard.h"
#include "document/OptionsStore.h"
#include "tests/TestSupport.h"

namespace kelvaro::test {

struct TTestBoard {
    explicit TTestBoard(TOptionsStore& options, THistoryStore* history = nullptr)
        : board(TestEngine(), [&options] { return options.Value(); }, history, &mail)
    {
    }
    TMailService mail;
    TMonitorBoard board;
};

} // namespace kelvaro::test
