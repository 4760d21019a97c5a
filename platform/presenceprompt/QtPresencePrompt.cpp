#include "velko/platform/QtPresencePrompt.hpp"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <memory>

namespace velko::platform::presence {

QString QtPresencePrompt::title(const Request& request) {
    return request.purpose == Purpose::choose ? QStringLiteral("Set up Velko approvals")
                                              : QStringLiteral("Velko approval");
}

QString QtPresencePrompt::headline(const Request& request) {
    if (request.purpose == Purpose::choose)
        return QStringLiteral(
            "Choose a passphrase. Only you should know it: every Allow asks for it, and it cannot be changed later.");
    return request.retry ? QStringLiteral("That passphrase was not right. Enter your Velko passphrase again to allow:")
                         : QStringLiteral("Enter your Velko passphrase to allow:");
}

QString QtPresencePrompt::mismatch() {
    return QStringLiteral("The two passphrases are not the same. Enter the passphrase again in both fields.");
}

QString QtPresencePrompt::enterPassphrase() { return QStringLiteral("Enter your Velko passphrase."); }

QString QtPresencePrompt::lastTry() { return QStringLiteral("One try left before the TPM locks Allow for a while."); }

QString QtPresencePrompt::emptyPassphrase() {
    return QStringLiteral(
        "The passphrase cannot be empty: any program of yours could then allow requests. Enter a passphrase in both "
        "fields.");
}

namespace {

QLineEdit* passwordField(const QString& name, const QString& label, bool showLabel) {
    auto* field = new QLineEdit;
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    field->setAccessibleName(label);
    if (showLabel) field->setPlaceholderText(label);
    return field;
}

}  // namespace

QDialog* QtPresencePrompt::makeDialog(const Request& request) {
    const bool choosing = request.purpose == Purpose::choose;
    auto* dialog = new QDialog;
    dialog->setObjectName(QStringLiteral("presencePrompt"));
    dialog->setWindowTitle(title(request));
    auto* layout = new QVBoxLayout(dialog);
    auto* head = new QLabel(headline(request));
    head->setObjectName(QStringLiteral("headline"));
    head->setWordWrap(true);
    head->setTextFormat(Qt::PlainText);
    auto* reason = new QLabel(QString::fromStdString(request.reason));
    reason->setObjectName(QStringLiteral("reason"));
    reason->setWordWrap(true);
    // The reason comes from the daemon and the agent: always plain text.
    reason->setTextFormat(Qt::PlainText);
    auto* secret = passwordField(QStringLiteral("secret"), QStringLiteral("Passphrase"), choosing);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)
        ->setText(choosing ? QStringLiteral("Set passphrase") : QStringLiteral("Allow"));
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    auto refusal = [](const QString& name, const QString& text) {
        auto* label = new QLabel(text);
        label->setObjectName(name);
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(QStringLiteral("color: #b3261e;"));
        label->hide();
        return label;
    };
    layout->addWidget(head);
    layout->addWidget(reason);
    layout->addWidget(secret);
    if (choosing) {
        // Nothing can change the passphrase later, so it is typed twice; a difference keeps the
        // dialog open with both fields emptied, and nothing is returned until they agree. An empty
        // passphrase is refused the same way: a key bound to it would sign for any program.
        auto* again = passwordField(QStringLiteral("secretAgain"), QStringLiteral("The same passphrase again"), true);
        auto* differ = refusal(QStringLiteral("mismatch"), mismatch());
        auto* empty = refusal(QStringLiteral("empty"), emptyPassphrase());
        layout->addWidget(again);
        layout->addWidget(differ);
        layout->addWidget(empty);
        QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, secret, again, differ, empty] {
            const bool bothEmpty = secret->text().isEmpty() && again->text().isEmpty();
            if (!bothEmpty && secret->text() == again->text()) {
                dialog->accept();
                return;
            }
            secret->clear();
            again->clear();
            differ->setVisible(!bothEmpty);
            empty->setVisible(bothEmpty);
            dialog->adjustSize();  // the window grows to take the message
            secret->setFocus();
        });
    } else {
        // Every wrong passphrase spends one of the TPM's tries, and an empty one can only be
        // wrong: it is refused here, costing nothing. When one try is left the dialog says so, and
        // the person may still use it.
        if (request.triesLeft == 1u) {
            auto* last = refusal(QStringLiteral("lastTry"), lastTry());
            last->show();
            layout->addWidget(last);
        }
        auto* empty = refusal(QStringLiteral("empty"), enterPassphrase());
        layout->addWidget(empty);
        QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, secret, empty] {
            if (!secret->text().isEmpty()) {
                dialog->accept();
                return;
            }
            empty->show();
            dialog->adjustSize();
            secret->setFocus();
        });
    }
    layout->addWidget(buttons);
    dialog->setMinimumWidth(420);
    return dialog;
}

struct QtPresencePrompt::Waits {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    // GUI thread only: whether a dialog is open, and the dialogs that wait for it to close, in
    // the order they were asked for. One dialog at a time: a second one opened on top would take
    // the keyboard from the first in the middle of the person's typing.
    bool showing = false;
    std::deque<std::function<void()>> waiting;
};

namespace {

// One asker's answer, given once: by its dialog, by end(), or with nothing when the work that
// would show the dialog is dropped unrun. A secret given after the asker left is wiped.
class PendingAnswer {
public:
    explicit PendingAnswer(std::shared_ptr<QtPresencePrompt::Waits> waits) : waits_(std::move(waits)) {}
    ~PendingAnswer() {
        if (secret_) wipe(*secret_);
    }
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;

    bool wanted() const {
        std::lock_guard lock(waits_->mutex);
        return !given_ && !waits_->ended;
    }
    bool given() const {
        std::lock_guard lock(waits_->mutex);
        return given_;
    }
    // Called once the answer is given (on the thread that gives it).
    void onGiven(std::function<void()> then) { onGiven_ = std::move(then); }
    void give(std::optional<std::string> secret) {
        {
            std::lock_guard lock(waits_->mutex);
            if (given_) {
                if (secret) wipe(*secret);
                return;
            }
            given_ = true;
            secret_ = std::move(secret);
            waits_->changed.notify_all();
        }
        if (onGiven_) onGiven_();
    }
    // Blocks until the answer is given or the prompt ends.
    std::optional<std::string> take() {
        std::unique_lock lock(waits_->mutex);
        waits_->changed.wait(lock, [this] { return given_ || waits_->ended; });
        if (!given_) return std::nullopt;
        return std::exchange(secret_, std::nullopt);
    }

private:
    std::shared_ptr<QtPresencePrompt::Waits> waits_;
    bool given_ = false;
    std::optional<std::string> secret_;
    std::function<void()> onGiven_;

public:
    QPointer<QDialog> shown;  // GUI thread: the dialog that asks for this answer, once open
};

// Held only by the work queued for a dialog and then by the dialog: when they go, run or not,
// answered or not, the asker has an answer.
struct AnswerGuard {
    explicit AnswerGuard(std::shared_ptr<PendingAnswer> a) : answer(std::move(a)) {}
    ~AnswerGuard() { answer->give(std::nullopt); }
    AnswerGuard(const AnswerGuard&) = delete;
    AnswerGuard& operator=(const AnswerGuard&) = delete;
    std::shared_ptr<PendingAnswer> answer;
};

void showNext(const std::shared_ptr<QtPresencePrompt::Waits>& waits);

// Shows the dialog on the GUI thread and returns at once; the person's answer goes to the guard's
// asker when the dialog finishes. The dialog of an enrolment is not modal: the notch, the
// popover and the approval banners keep taking input while the person chooses the passphrase.
// An approval's dialog is modal to the application, as the Allow it answers. When the dialog
// closes, the next one waiting is shown.
void openDialog(const PresencePrompt::Request& request, std::shared_ptr<AnswerGuard> guard,
                std::shared_ptr<QtPresencePrompt::Waits> waits) {
    waits->showing = true;
    QDialog* dialog = QtPresencePrompt::makeDialog(request);
    guard->answer->shown = dialog;
    dialog->setWindowModality(request.purpose == PresencePrompt::Purpose::choose ? Qt::NonModal
                                                                                 : Qt::ApplicationModal);
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, guard = std::move(guard), waits = std::move(waits)](int result) {
                         std::optional<std::string> answer;
                         if (result == QDialog::Accepted) {
                             auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("secret"));
                             QByteArray utf8 = field->text().toUtf8();
                             answer = std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
                             utf8.fill('\0');
                         }
                         for (auto* field : dialog->findChildren<QLineEdit*>()) field->clear();
                         dialog->deleteLater();
                         waits->showing = false;
                         guard->answer->give(std::move(answer));
                         showNext(waits);
                     });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

// Shows the dialog now, or after the ones already open or waiting (GUI thread).
void present(const PresencePrompt::Request& request, std::shared_ptr<AnswerGuard> guard,
             const std::shared_ptr<QtPresencePrompt::Waits>& waits) {
    waits->waiting.push_back([request, guard = std::move(guard), waits]() mutable {
        // An asker that end() released, or that has its answer, needs no dialog any more.
        if (guard->answer->wanted()) openDialog(request, std::move(guard), waits);
    });
    showNext(waits);
}

void showNext(const std::shared_ptr<QtPresencePrompt::Waits>& waits) {
    while (!waits->showing && !waits->waiting.empty()) {
        auto next = std::move(waits->waiting.front());
        waits->waiting.pop_front();
        next();
    }
}

}  // namespace

QtPresencePrompt::QtPresencePrompt(std::shared_ptr<dispatch::MainQueue> gui)
    : gui_(std::move(gui)), waits_(std::make_shared<Waits>()) {}

void QtPresencePrompt::end() {
    std::lock_guard lock(waits_->mutex);
    waits_->ended = true;
    waits_->changed.notify_all();
}

std::optional<std::string> QtPresencePrompt::ask(const Request& request) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !qobject_cast<QApplication*>(app)) return std::nullopt;
    {
        std::lock_guard lock(waits_->mutex);
        if (waits_->ended) return std::nullopt;
    }
    auto answer = std::make_shared<PendingAnswer>(waits_);
    auto guard = std::make_shared<AnswerGuard>(answer);
    if (gui_->isCurrent()) {
        // On the GUI thread itself the caller waits in an event loop of its own, for its own
        // dialog and for those shown before it.
        QEventLoop loop;
        answer->onGiven([&loop] { loop.quit(); });
        present(request, std::move(guard), waits_);
        if (!answer->given()) loop.exec();
        answer->onGiven(nullptr);
        delete answer->shown.data();  // now, not when some later loop gets to it
        return answer->take();
    }
    // From another thread the dialog goes to the main queue and the caller waits for its answer;
    // the GUI thread goes on with its events while the dialog is up. An ending application may
    // never run that work: dropping it answers nothing, and end() releases the caller while the
    // work still waits in the queue.
    gui_->async([guard = std::move(guard), request, waits = waits_]() mutable {
        if (guard->answer->wanted()) present(request, std::move(guard), waits);
    });
    return answer->take();
}

}  // namespace velko::platform::presence
