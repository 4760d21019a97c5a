#pragma once
// The protocol state machine of the approval side. It consumes every frame the daemon sends
// after the opening exchange, keeps the queue of pending approvals, publishes what the views show
// through the store, turns the person's Allow, Deny, Review and deny-session choices into "get"
// and "decide" frames, has an Allow signed by the presence key after re-checking the request it
// has just fetched in full, reports notification capabilities with "status" frames and drives the
// notifier.
//
// Main thread only; the signature alone is computed on the background executor. Every operation
// in flight is one entry per request id with a token that is never reused; a completion (time-out,
// signature, answer) acts only when it still finds its own entry. Deferred work holds the
// coordinator weakly.
//
// The hello builder is shared with the client's thread and guards its values with its own lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "Approval/ApprovalClient.hpp"
#include "Approval/ApprovalFrames.hpp"
#include "Approval/ApprovalModel.hpp"
#include "Approval/ApprovalNotifier.hpp"
#include "Approval/PresenceKey.hpp"

namespace velko::agent {

class ApprovalHelloBuilder {
public:
    // No TPM answered: none was found, or the one that /etc/velko/presence-tcti names could not be
    // opened.
    static constexpr std::string_view kNoSecureHardware =
        "This computer has no TPM 2.0 that Velko can use (none was found, or the one named in "
        "/etc/velko/presence-tcti could not be opened), so Velko cannot prove it was you. "
        "You can Deny from here; Allow is unavailable.";

    // No key exists yet: the hello goes without one while the person chooses the passphrase.
    static constexpr std::string_view kChoosePassphrase =
        "Allow is unavailable until you choose your Velko passphrase.";
    // The person closed the enrolment dialog without choosing one.
    static constexpr std::string_view kNoPassphraseChosen =
        "Allow is unavailable: no Velko passphrase was chosen. Quit Velko and open it again to choose one.";

    ApprovalHelloBuilder(std::shared_ptr<PresenceSigning> signer, std::string helperVersion);

    // The hello without its nonce (the client adds the challenge's). Client thread. It carries
    // the presence key when one exists; it never creates one, so the hello never waits for the
    // person (the coordinator enrols once the connection is up).
    ApprovalHelloFrame make();
    // The last hello offered no key because none exists yet.
    bool keyMissing() const;

    bool deliverable() const;
    void setDeliverableValue(bool value);
    std::optional<ApprovalNotifyCapsWire> capabilities() const;
    void setCapabilitiesValue(ApprovalNotifyCapsWire caps);
    std::optional<std::string> keyError() const;
    // An enrolment's failure, until the next make().
    void setKeyError(std::string text);
    const std::string& helperVersion() const { return helperVersion_; }

    // What the daemon of the current connection last heard of the two values: what the hello
    // carried, then what each status frame written since said. A value set on the main thread
    // after make() read it and before the connection counts as connected reached neither.
    struct Heard {
        bool deliverable = false;
        std::optional<ApprovalNotifyCapsWire> capabilities;
    };
    Heard heard() const;
    void setHeard(Heard heard);

private:
    mutable std::mutex lock_;
    const std::shared_ptr<PresenceSigning> signer_;
    const std::string helperVersion_;
    bool deliverable_ = false;
    std::optional<ApprovalNotifyCapsWire> caps_;
    std::optional<std::string> keyError_;
    bool keyMissing_ = false;
    Heard heard_;
};

class ApprovalCoordinator : public std::enable_shared_from_this<ApprovalCoordinator> {
public:
    struct FetchPurpose {
        enum class Case { allow, review, prefetch };
        Case kind = Case::review;
        bool fromToast = false;
        std::optional<std::string> seen;  // the consequence key the person was looking at
        static FetchPurpose allow(bool fromToast, std::optional<std::string> seen) {
            return {Case::allow, fromToast, std::move(seen)};
        }
        static FetchPurpose review() { return {Case::review, false, std::nullopt}; }
        static FetchPurpose prefetch() { return {Case::prefetch, false, std::nullopt}; }
        bool operator==(const FetchPurpose&) const = default;
    };

    struct Pending {
        enum class Case { fetch, signing, decide };
        Case kind = Case::fetch;
        FetchPurpose purpose;                                      // fetch
        ApprovalWire::Action action = ApprovalWire::Action::deny;  // decide
        std::optional<ApprovalRequest> request;                    // decide: the signed request of an allow
        std::int64_t token = 0;
        bool operator==(const Pending&) const = default;
    };

    using Work = std::function<void()>;
    using Now = std::function<ApprovalTimePoint()>;
    using Executor = std::function<void(Work)>;
    using After = std::function<void(double seconds, Work)>;

    static std::shared_ptr<ApprovalCoordinator> make(ApprovalStore& store,
                                                     std::shared_ptr<ApprovalChannelSending> channel,
                                                     std::shared_ptr<ApprovalNotifying> notifier,
                                                     std::shared_ptr<PresenceSigning> signer,
                                                     std::shared_ptr<ApprovalHelloBuilder> hello, Now now,
                                                     Executor background, Executor main, After after);

    // Entry points for the controller.
    void handle(const ApprovalInbound& frame);
    // The client's connected event: the store shows the connection, what changed since the
    // hello read the notification values is reported, and when the hello had no key because none
    // exists yet, the enrolment starts (the person chooses the passphrase in a dialog that holds
    // nothing else up; requests can be seen and denied meanwhile).
    void connected();
    void disconnected(const std::string& reason);
    void tick();
    void refreshDeliverable();
    void setDeliverable(bool deliverable);
    void setCapabilities(const ApprovalNotifyCapsWire& caps);

    // Operations for the views, the notch panel and notification actions.
    void allow(const std::string& id, bool fromToast, const std::optional<ApprovalRequest>& seen);
    void deny(const std::string& id, const std::optional<std::string>& guidance);
    void fetch(const std::string& id, const FetchPurpose& purpose);
    void decide(const std::string& id, ApprovalWire::Action action, const ApprovalDecideFrame& frame,
                const std::optional<ApprovalRequest>& request);

    // Whether the one operation in flight for the id is a prefetch: the id is busy only while
    // the full request is fetched in the background, and a deny replaces that fetch.
    bool onlyPrefetching(const std::string& id) const;

    std::function<void()> onOpenPopover;
    // The presence key was just made: the connection is made again at once, so that the daemon
    // hears it in the next hello (a hello is the only place for it).
    std::function<void()> onKeyEnrolled;
    std::function<void(std::size_t)> onBadge;
    std::function<void(const ApprovalStatusBadge&)> onBadgeState;

    // For tests.
    const std::map<std::string, Pending>& pending() const { return pending_; }
    const ApprovalQueue& queue() const { return queue_; }
    std::int64_t generation() const { return generation_; }
    bool authorizationRequested() const { return authorizationRequested_; }
    bool enrolling() const { return enrolling_; }

private:
    ApprovalCoordinator(ApprovalStore& store, std::shared_ptr<ApprovalChannelSending> channel,
                        std::shared_ptr<ApprovalNotifying> notifier, std::shared_ptr<PresenceSigning> signer,
                        std::shared_ptr<ApprovalHelloBuilder> hello, Now now, Executor background, Executor main,
                        After after);

    void onWelcome(const ApprovalWelcome& welcome);
    void onRequest(const ApprovalRequest& request);
    void onRequestFull(const ApprovalRequest& request);
    void onResolved(const ApprovalResolved& resolved);
    void onDecideResult(const ApprovalDecideResult& result);
    void sign(const ApprovalRequest& request, const ApprovalBytes& challenge);
    void finishSigning(const ApprovalRequest& request, std::int64_t token, std::int64_t generation,
                       const PresenceResult<PresenceBytes>& result);
    void failAction(const std::string& id, const std::string& message);
    void reportNotificationState();
    void enrol();
    void finishEnrolment(const PresenceResult<PresencePublicKey>& result);
    void publishQueue();
    void showDetail(const ApprovalRequest& request);
    void removeBusy(const std::string& id);
    void addBusy(const std::string& id);
    std::int64_t freshToken() { return ++nextToken_; }

    ApprovalStore& store_;
    std::shared_ptr<ApprovalChannelSending> channel_;
    std::shared_ptr<ApprovalNotifying> notifier_;
    std::shared_ptr<PresenceSigning> signer_;
    std::shared_ptr<ApprovalHelloBuilder> hello_;
    Now now_;
    Executor background_;
    Executor main_;
    After after_;
    ApprovalQueue queue_;
    bool authorizationRequested_ = false;
    bool enrolling_ = false;
    std::int64_t nextToken_ = 0;
    std::int64_t generation_ = 0;
    std::map<std::string, Pending> pending_;
};

// The daemon's notification capabilities as the status frame writes them.
ApprovalNotifyCapsWire capsWire(const NotifyCapabilities& caps);

}  // namespace velko::agent
