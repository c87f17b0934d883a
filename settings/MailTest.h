#pragma once
// The mail options of an options value, and the options dialog's "Send test
// mail" button: one mail with the options as they stand in the dialog, sent
// from a thread of its own so that the dialog stays live, and the server's
// answer or the error in a message box.
#include "probe/MailOptions.h"
#include "platform/Smtp.h"

#include <QObject>
#include <QString>

#include <memory>
#include <thread>

namespace kelvaro {

class TfrmOptions;

// The dialog's test mail: at most one under way. Its answer comes back to
// the main thread, where the button is enabled again and the box follows.
// Closing the dialog ends the exchange at once and shows nothing; so does
// the object's end, which waits for the thread (at most for a name lookup).
class TMailTest : public QObject {
public:
    // A child of the dialog.
    explicit TMailTest(TfrmOptions& dialog);
    ~TMailTest() override;

    // Main thread. Sends with what the dialog's controls hold, confirmed or
    // not; the button stays disabled until the answer is back. Does nothing
    // while a test mail is under way.
    void Start();
    // Main thread. The dialog closes: the exchange under way fails at once and
    // its answer is dropped.
    void Cancel();
    // Until the answer has come back to the main thread.
    bool Running() const { return thread_.joinable(); }

private:
    struct TOutcome {
        QString answer;
        bool failed = false;
    };
    void Finish(const TOutcome& outcome);

    TfrmOptions& dialog_;
    std::shared_ptr<TMailCancel> cancel_;
    std::thread thread_;
};

} // namespace kelvaro
