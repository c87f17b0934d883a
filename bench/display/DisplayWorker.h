#pragma once
// A monitor window's place on a board of the bench's own, fed lines as its
// run would post them, without a network: a reply of 12 ms, nothing slow.
#include "board/MonitorBoard.h"
#include "document/OptionsStore.h"
#include "probe/engine/ProbeEngine.h"
#include "windows/TForm3.h"
#include "windows/TfrmGrid.h"

#include <QDateTime>

#include <memory>

namespace kelvaro::bench {

// The board with an engine and options of its own, and the monitor grid
// that follows it.
struct TDisplayBoard {
    explicit TDisplayBoard(int bufferLines)
    {
        TOptions o = options.Value();
        o.BufferSize = bufferLines;
        o.SlowTime = 100;
        options.Apply(o);
        grid.Follow(board);
    }
    TOptionsStore options;
    TProbeEngine engine;
    TMonitorBoard board{engine, [this] { return options.Value(); }, nullptr, nullptr};
    TfrmGrid grid;
};

struct TDisplayWorker {
    // Starts the window's monitor as its command does (its first echo goes
    // to loopback), then takes its place on the board over with the
    // worker's lines.
    void Prepare(TForm3* window)
    {
        window->Address = QStringLiteral("127.0.0.1");
        window->HopLimit = 30;
        window->StartMonitor();
        board = &window->Board();
        sink = board->Attach(window->RunId(), *window->Run()->Order);
    }
    // One display step of the current line.
    void Step()
    {
        TRunEvent line;
        line.At = QDateTime::currentDateTimeUtc();
        line.Message = Message;
        line.Failed = Failed;
        line.Trip = 12;
        sink->Post(std::move(line));
        board->ApplyNow();
    }

    QString Message;
    bool Failed = false;
    TMonitorBoard* board = nullptr;
    std::shared_ptr<TRunSink> sink;
};

} // namespace kelvaro::bench
