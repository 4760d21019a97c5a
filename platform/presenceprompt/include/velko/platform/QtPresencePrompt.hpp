#pragma once
// The presence prompt of the installed program: a Qt dialog that shows the reason and takes the
// secret in a password field (a new secret in two fields, which must agree and must not be empty;
// an approval's secret must not be empty either, and the dialog says when the TPM takes one more
// wrong one only). ask() may be called from any thread and blocks its caller until the person
// answers; the dialog is shown on the application's main queue, the thread of the Qt application,
// which goes on with its events meanwhile (on that thread itself the caller waits in an event
// loop of its own). The dialog of an enrolment is not modal, so the rest of the application keeps
// taking input; an approval's is modal to the application. One dialog is open at a time: an ask
// made while one is open (another Allow's) waits until it closes, then gets its own dialog, in
// the order asked, so that typing meant for one dialog never goes into another opened over it.
// Cancel, closing the dialog, an
// application without a GUI thread, a call the main queue drops before showing it and a call that
// end() finds waiting count as cancelled.
#include <QString>

#include <memory>

#include "velko/platform/MainQueue.hpp"

#include "velko/platform/PresencePrompt.hpp"

class QDialog;

namespace velko::platform::presence {

class QtPresencePrompt final : public PresencePrompt {
public:
    // `gui` runs work on the Qt application's thread.
    explicit QtPresencePrompt(std::shared_ptr<dispatch::MainQueue> gui);

    std::optional<std::string> ask(const Request& request) override;
    // Askers on other threads come back with nothing at once; a dialog already open stays until
    // it is answered, and its answer is then dropped.
    void end() override;

    // The dialog for a request, built but not shown (tests render it).
    static QDialog* makeDialog(const Request& request);
    // The texts the dialog shows.
    static QString title(const Request& request);
    static QString headline(const Request& request);
    // Shown when the two fields of a new passphrase differ.
    static QString mismatch();
    // Shown when a new passphrase is left empty.
    static QString emptyPassphrase();
    // Shown when an approval's passphrase is left empty.
    static QString enterPassphrase();
    // Shown on an approval's dialog when the TPM takes one more wrong passphrase only.
    static QString lastTry();

    // What the askers on other threads wait on (shared with the work queued for each dialog).
    struct Waits;

private:
    std::shared_ptr<dispatch::MainQueue> gui_;
    std::shared_ptr<Waits> waits_;
};

}  // namespace velko::platform::presence
