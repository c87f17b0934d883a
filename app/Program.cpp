#include "app/Program.h"

#include "app/TfrmMain.h"
#include "probe/engine/ProbeEngine.h"

namespace kelvaro {

TProgram::TProgram(std::unique_ptr<TProbeEngine> engine, const QString& historyPath)
    : engine_(std::move(engine)), history_(options_, historyPath),
      board_(*engine_, [this] { return options_.Value(); }, history_.Store(), &mail_),
      main_(std::make_unique<TfrmMain>(options_, board_))
{
}

TProgram::~TProgram()
{
    main_.reset();
    // Runs left by windows that never closed end here; nothing shows them.
    engine_->Stop();
}

} // namespace kelvaro
