#include "Approval/ApprovalCoordinator.hpp"

#include <algorithm>

namespace velko::agent {

// MARK: hello builder

ApprovalHelloBuilder::ApprovalHelloBuilder(std::shared_ptr<PresenceSigning> signer, std::string helperVersion)
    : signer_(std::move(signer)), helperVersion_(std::move(helperVersion)) {}

namespace {

std::string keyCreationText(const PresenceError& error) {
    return "Velko could not create its approval key in the TPM (" + error.describe() +
           "). You can Deny from here; Allow is unavailable.";
}

}  // namespace

ApprovalHelloFrame ApprovalHelloBuilder::make() {
    std::optional<ApprovalPresenceKeyWire> key;
    std::optional<std::string> keyError;
    bool missing = false;
    // The lookup runs outside the lock; it never prompts.
    if (signer_->secureEnclaveAvailable()) {
        auto stored = signer_->storedKey();
        if (!stored) {
            keyError = keyCreationText(stored.error());
        } else if (stored.value()) {
            key = ApprovalPresenceKeyWire{stored.value()->alg, stored.value()->publicKey, std::nullopt};
        } else {
            keyError = std::string(kChoosePassphrase);
            missing = true;
        }
    } else {
        keyError = std::string(kNoSecureHardware);
    }
    ApprovalHelloFrame frame;
    {
        std::lock_guard guard(lock_);
        keyError_ = keyError;
        keyMissing_ = missing;
        frame.notificationsDeliverable = deliverable_;
        frame.notifyCaps = caps_;
        heard_ = Heard{deliverable_, caps_};
    }
    frame.helperVersion = helperVersion_;
    frame.presenceKey = std::move(key);
    return frame;
}

bool ApprovalHelloBuilder::deliverable() const {
    std::lock_guard guard(lock_);
    return deliverable_;
}
void ApprovalHelloBuilder::setDeliverableValue(bool value) {
    std::lock_guard guard(lock_);
    deliverable_ = value;
}
std::optional<ApprovalNotifyCapsWire> ApprovalHelloBuilder::capabilities() const {
    std::lock_guard guard(lock_);
    return caps_;
}
void ApprovalHelloBuilder::setCapabilitiesValue(ApprovalNotifyCapsWire caps) {
    std::lock_guard guard(lock_);
    caps_ = std::move(caps);
}
std::optional<std::string> ApprovalHelloBuilder::keyError() const {
    std::lock_guard guard(lock_);
    return keyError_;
}
void ApprovalHelloBuilder::setKeyError(std::string text) {
    std::lock_guard guard(lock_);
    keyError_ = std::move(text);
}
bool ApprovalHelloBuilder::keyMissing() const {
    std::lock_guard guard(lock_);
    return keyMissing_;
}
ApprovalHelloBuilder::Heard ApprovalHelloBuilder::heard() const {
    std::lock_guard guard(lock_);
    return heard_;
}
void ApprovalHelloBuilder::setHeard(Heard heard) {
    std::lock_guard guard(lock_);
    heard_ = std::move(heard);
}

ApprovalNotifyCapsWire capsWire(const NotifyCapabilities& caps) {
    return {caps.alertStyle, caps.previews, std::string(wireText(caps.timeSensitive)), caps.sound,
            caps.breakthroughBudgetExhausted};
}

// MARK: coordinator

std::shared_ptr<ApprovalCoordinator> ApprovalCoordinator::make(ApprovalStore& store,
                                                               std::shared_ptr<ApprovalChannelSending> channel,
                                                               std::shared_ptr<ApprovalNotifying> notifier,
                                                               std::shared_ptr<PresenceSigning> signer,
                                                               std::shared_ptr<ApprovalHelloBuilder> hello, Now now,
                                                               Executor background, Executor main, After after) {
    return std::shared_ptr<ApprovalCoordinator>(
        new ApprovalCoordinator(store, std::move(channel), std::move(notifier), std::move(signer), std::move(hello),
                                std::move(now), std::move(background), std::move(main), std::move(after)));
}

ApprovalCoordinator::ApprovalCoordinator(ApprovalStore& store, std::shared_ptr<ApprovalChannelSending> channel,
                                         std::shared_ptr<ApprovalNotifying> notifier,
                                         std::shared_ptr<PresenceSigning> signer,
                                         std::shared_ptr<ApprovalHelloBuilder> hello, Now now, Executor background,
                                         Executor main, After after)
    : store_(store),
      channel_(std::move(channel)),
      notifier_(std::move(notifier)),
      signer_(std::move(signer)),
      hello_(std::move(hello)),
      now_(std::move(now)),
      background_(std::move(background)),
      main_(std::move(main)),
      after_(std::move(after)) {}

void ApprovalCoordinator::addBusy(const std::string& id) {
    auto busy = store_.busy.get();
    busy.insert(id);
    store_.busy = busy;
}

void ApprovalCoordinator::removeBusy(const std::string& id) {
    auto busy = store_.busy.get();
    busy.erase(id);
    store_.busy = busy;
}

void ApprovalCoordinator::failAction(const std::string& id, const std::string& message) {
    pending_.erase(id);
    removeBusy(id);
    store_.notice = message;
}

void ApprovalCoordinator::publishQueue() {
    store_.items = queue_.items;
    if (onBadge) onBadge(queue_.items.size());
    if (onBadgeState) onBadgeState(ApprovalStatusBadge::make(queue_.items, now_()));
}

void ApprovalCoordinator::showDetail(const ApprovalRequest& request) {
    ApprovalRequest shown = request;
    shown.challenge.reset();  // the challenge is never published
    store_.detail = shown;
}

void ApprovalCoordinator::handle(const ApprovalInbound& frame) {
    std::visit(
        [this](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, ApprovalWelcome>)
                onWelcome(f);
            else if constexpr (std::is_same_v<T, ApprovalInbound::Request>)
                onRequest(f.request);
            else if constexpr (std::is_same_v<T, ApprovalInbound::RequestFull>)
                onRequestFull(f.request);
            else if constexpr (std::is_same_v<T, ApprovalResolved>)
                onResolved(f);
            else if constexpr (std::is_same_v<T, ApprovalDecideResult>)
                onDecideResult(f);
            else if constexpr (std::is_same_v<T, ApprovalErrorFrame>) {
                if (!f.id) return;
                auto it = pending_.find(*f.id);
                if (it != pending_.end() && it->second.kind == Pending::Case::fetch)
                    failAction(*f.id, "This request is no longer available.");
            }
        },
        frame.value);
}

void ApprovalCoordinator::connected() {
    store_.connection = ApprovalStore::Connection::connected();
    reportNotificationState();
    if (hello_->keyMissing()) enrol();
}

// The person chooses the passphrase in the presence prompt, on the background executor: the
// connection stays up meanwhile, without a key, so requests are shown and can be denied. One
// enrolment at a time; a connection made while one is open asks nothing more.
void ApprovalCoordinator::enrol() {
    if (enrolling_) return;
    enrolling_ = true;
    std::weak_ptr<ApprovalCoordinator> weak = weak_from_this();
    auto signer = signer_;
    auto main = main_;
    background_([weak, signer, main] {
        auto result = std::make_shared<PresenceResult<PresencePublicKey>>(signer->enrollmentKey());
        main([weak, result] {
            if (auto self = weak.lock()) self->finishEnrolment(*result);
        });
    });
}

void ApprovalCoordinator::finishEnrolment(const PresenceResult<PresencePublicKey>& result) {
    enrolling_ = false;
    if (result) {
        // The daemon learns a key only from a hello. The texts stay as they are until that hello
        // is made; it finds the key.
        if (onKeyEnrolled) onKeyEnrolled();
        return;
    }
    // No key: the next connection asks again. Until then the reason says how to get there.
    const std::string text = result.error().kind() == PresenceError::Case::cancelled
                                 ? std::string(ApprovalHelloBuilder::kNoPassphraseChosen)
                                 : keyCreationText(result.error());
    hello_->setKeyError(text);
    if (store_.connection.get().isConnected()) {
        store_.canAllow = false;
        store_.denyOnlyReason = text;
    }
}

void ApprovalCoordinator::disconnected(const std::string& reason) {
    const bool wasConnected = store_.connection.get().isConnected();
    ++generation_;
    pending_.clear();
    queue_.items.clear();
    if (wasConnected && notifier_) notifier_->clearAll();
    store_.items = std::vector<ApprovalItem>{};
    store_.detail = std::nullopt;
    store_.busy = std::set<std::string>{};
    store_.canAllow = false;
    store_.connection = ApprovalStore::Connection::offline(reason);
    if (onBadge) onBadge(0);
}

void ApprovalCoordinator::onWelcome(const ApprovalWelcome& welcome) {
    store_.guidanceEnabled = welcome.guidance;
    if (notifier_) {
        notifier_->configure(welcome.guidance);
        notifier_->setRedaction(welcome.lockScreenRedaction);
    }
    const std::optional<std::string> keyError =
        signer_->secureEnclaveAvailable() ? hello_->keyError()
                                          : std::optional<std::string>(ApprovalHelloBuilder::kNoSecureHardware);
    store_.canAllow = welcome.enrolled && !keyError;
    if (keyError)
        store_.denyOnlyReason = keyError;
    else if (welcome.enrolled)
        store_.denyOnlyReason = std::nullopt;
    else
        store_.denyOnlyReason = "Allow is unavailable: " +
                                welcome.denyOnlyReason.value_or("Velko did not accept this computer's approval key") +
                                ".";
    if (!authorizationRequested_ && notifier_) {
        authorizationRequested_ = true;
        std::weak_ptr<ApprovalCoordinator> weak = weak_from_this();
        notifier_->requestAuthorization([weak](bool) {
            if (auto self = weak.lock()) self->refreshDeliverable();
        });
    }
}

void ApprovalCoordinator::onRequest(const ApprovalRequest& request) {
    ApprovalItem item(request, now_());
    auto same =
        std::find_if(queue_.items.begin(), queue_.items.end(), [&](const ApprovalItem& i) { return i.id == item.id; });
    if (same != queue_.items.end()) {
        *same = item;
        publishQueue();
        return;
    }
    queue_.items.push_back(item);
    publishQueue();
    if (notifier_) notifier_->requestArrived(item, store_.canAllow.get(), now_());
    if (!item.retry && onOpenPopover) onOpenPopover();
}

void ApprovalCoordinator::onRequestFull(const ApprovalRequest& request) {
    auto it = pending_.find(request.id);
    if (it == pending_.end() || it->second.kind != Pending::Case::fetch) return;
    const FetchPurpose purpose = it->second.purpose;
    pending_.erase(it);
    const std::string& id = request.id;
    auto review = [&] {
        removeBusy(id);
        showDetail(request);
        if (onOpenPopover) onOpenPopover();
    };
    switch (purpose.kind) {
        case FetchPurpose::Case::review: review(); return;
        case FetchPurpose::Case::prefetch:
            removeBusy(id);
            showDetail(request);
            return;
        case FetchPurpose::Case::allow: break;
    }
    if (purpose.fromToast && !request.allowOnToast) {
        review();
        return;
    }
    if (purpose.seen && *purpose.seen != request.consequenceKey()) {
        removeBusy(id);
        showDetail(request);
        store_.notice = std::string("This request changed while it was open. Review it again.");
        return;
    }
    if (!request.challenge || request.challenge->size() != 32) {
        failAction(id, "Velko sent an unusable challenge; nothing was signed.");
        return;
    }
    if (!(request.expiresAt > now_())) {
        failAction(id, "This request has already timed out.");
        return;
    }
    if (!store_.canAllow.get()) {
        failAction(id, store_.denyOnlyReason.get().value_or("Allow is unavailable on this computer."));
        return;
    }
    // The pending entry is put back by sign(); the id stays busy.
    sign(request, *request.challenge);
}

void ApprovalCoordinator::sign(const ApprovalRequest& request, const ApprovalBytes& challenge) {
    const std::int64_t token = freshToken();
    const std::int64_t generation = generation_;
    pending_[request.id] = Pending{Pending::Case::signing, {}, ApprovalWire::Action::deny, std::nullopt, token};
    std::string reason;
    if (request.presentation && !request.presentation->authReason.empty())
        reason = ApprovalText::oneLine(request.presentation->authReason, 400);
    else
        reason = PresenceMessage::localizedReason(request.tool, request.summary, request.cwd);
    std::weak_ptr<ApprovalCoordinator> weak = weak_from_this();
    auto signer = signer_;
    auto main = main_;
    background_([weak, signer, main, request, challenge, reason, token, generation] {
        auto result = std::make_shared<PresenceResult<PresenceBytes>>(signer->signAllow(request.id, challenge, reason));
        main([weak, request, token, generation, result] {
            if (auto self = weak.lock()) self->finishSigning(request, token, generation, *result);
        });
    });
}

void ApprovalCoordinator::finishSigning(const ApprovalRequest& request, std::int64_t token, std::int64_t generation,
                                        const PresenceResult<PresenceBytes>& result) {
    if (generation != generation_) return;
    auto it = pending_.find(request.id);
    if (it == pending_.end() ||
        !(it->second == Pending{Pending::Case::signing, {}, ApprovalWire::Action::deny, std::nullopt, token}))
        return;
    if (result) {
        ApprovalDecideFrame frame;
        frame.id = request.id;
        frame.action = ApprovalWire::Action::allow;
        frame.proof = ApprovalProofWire{"ES256", result.value()};
        decide(request.id, ApprovalWire::Action::allow, frame, request);
        return;
    }
    pending_.erase(it);
    removeBusy(request.id);
    if (result.error().kind() == PresenceError::Case::cancelled)
        store_.notice = std::string("Allow cancelled. The request is still waiting.");
    else
        store_.notice = "Allow failed: " + result.error().describe() + ". The request is still waiting.";
}

void ApprovalCoordinator::onResolved(const ApprovalResolved& resolved) {
    if (auto removed = queue_.remove(resolved.id); removed && notifier_) notifier_->requestGone(*removed);
    publishQueue();
    if (store_.detail.get() && store_.detail.get()->id == resolved.id) store_.detail = std::nullopt;
    auto it = pending_.find(resolved.id);
    if (it != pending_.end() && it->second.kind != Pending::Case::decide) {
        pending_.erase(it);
        removeBusy(resolved.id);
        store_.notice = ApprovalCopy::resolvedText(resolved.status, resolved.reason);
    }
}

void ApprovalCoordinator::onDecideResult(const ApprovalDecideResult& result) {
    auto it = pending_.find(result.id);
    if (it == pending_.end() || it->second.kind != Pending::Case::decide) return;
    const Pending entry = it->second;
    pending_.erase(it);
    removeBusy(result.id);
    if (!result.ok) {
        store_.notice = "Velko did not accept that decision: " + result.error.value_or("unknown error") + ".";
        return;
    }
    switch (entry.action) {
        case ApprovalWire::Action::allow:
            store_.notice = ApprovalCopy::afterAllow(entry.request ? entry.request->retry : false,
                                                     entry.request ? entry.request->permissionMode : std::nullopt,
                                                     entry.request ? entry.request->harness : std::string());
            break;
        case ApprovalWire::Action::deny: store_.notice = std::string("Denied."); break;
        case ApprovalWire::Action::denySession:
            store_.notice = std::string("Denied, with everything else from that session.");
            break;
    }
}

void ApprovalCoordinator::allow(const std::string& id, bool fromToast, const std::optional<ApprovalRequest>& seen) {
    if (store_.canAllow.get()) {
        fetch(id,
              FetchPurpose::allow(fromToast, seen ? std::optional<std::string>(seen->consequenceKey()) : std::nullopt));
        return;
    }
    store_.notice = store_.denyOnlyReason.get().value_or("Allow is unavailable on this computer.");
    fetch(id, FetchPurpose::review());
}

void ApprovalCoordinator::deny(const std::string& id, const std::optional<std::string>& guidance) {
    std::optional<std::string> note;
    if (store_.guidanceEnabled.get() && guidance) {
        std::string clean = ApprovalText::sanitizeGuidance(*guidance);
        if (!clean.empty()) note = std::move(clean);
    }
    ApprovalDecideFrame frame;
    frame.id = id;
    frame.action = ApprovalWire::Action::deny;
    frame.guidance = note;
    decide(id, ApprovalWire::Action::deny, frame, std::nullopt);
}

void ApprovalCoordinator::fetch(const std::string& id, const FetchPurpose& purpose) {
    if (pending_.count(id)) return;
    const std::int64_t token = freshToken();
    const Pending entry{Pending::Case::fetch, purpose, ApprovalWire::Action::deny, std::nullopt, token};
    pending_[id] = entry;
    addBusy(id);
    if (!channel_->send(ApprovalOutbound::get(id))) {
        failAction(id, "Velko is not connected.");
        return;
    }
    std::weak_ptr<ApprovalCoordinator> weak = weak_from_this();
    after_(5.0, [weak, id, entry] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->pending_.find(id);
        if (it != self->pending_.end() && it->second == entry) self->failAction(id, "Velko did not answer in time.");
    });
}

bool ApprovalCoordinator::onlyPrefetching(const std::string& id) const {
    const auto it = pending_.find(id);
    return it != pending_.end() && it->second.kind == Pending::Case::fetch &&
           it->second.purpose.kind == FetchPurpose::Case::prefetch;
}

void ApprovalCoordinator::decide(const std::string& id, ApprovalWire::Action action, const ApprovalDecideFrame& frame,
                                 const std::optional<ApprovalRequest>& request) {
    if (auto it = pending_.find(id); it != pending_.end() && it->second.kind == Pending::Case::decide) return;
    const std::int64_t token = freshToken();
    pending_[id] = Pending{Pending::Case::decide, {}, action, request, token};
    addBusy(id);
    if (!channel_->send(ApprovalOutbound::decide(frame))) {
        failAction(id, "Velko is not connected; nothing was decided.");
        return;
    }
    std::weak_ptr<ApprovalCoordinator> weak = weak_from_this();
    after_(10.0, [weak, id, token] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->pending_.find(id);
        if (it != self->pending_.end() && it->second.kind == Pending::Case::decide && it->second.token == token)
            self->failAction(id, "Velko did not confirm the decision.");
    });
}

void ApprovalCoordinator::tick() {
    const ApprovalTimePoint now = now_();
    const auto removed = queue_.pruneExpired(now, 5.0);
    for (const auto& item : removed) {
        if (notifier_) notifier_->requestGone(item);
        auto it = pending_.find(item.id);
        if (it != pending_.end() && it->second.kind != Pending::Case::decide) {
            pending_.erase(it);
            removeBusy(item.id);
        } else if (it == pending_.end()) {
            removeBusy(item.id);
        }
    }
    if (!removed.empty()) {
        publishQueue();
        if (const auto& d = store_.detail.get();
            d && std::any_of(removed.begin(), removed.end(), [&](const ApprovalItem& i) { return i.id == d->id; }))
            store_.detail = std::nullopt;
    }
    if (notifier_) notifier_->tick(queue_.items, store_.canAllow.get(), now);
    if (onBadgeState) onBadgeState(ApprovalStatusBadge::make(queue_.items, now));
    refreshDeliverable();
}

void ApprovalCoordinator::refreshDeliverable() {
    if (!notifier_) return;
    std::weak_ptr<ApprovalCoordinator> weak = weak_from_this();
    notifier_->fetchDeliverable([weak](bool deliverable) {
        if (auto self = weak.lock()) self->setDeliverable(deliverable);
    });
    notifier_->fetchCapabilities([weak](std::optional<NotifyCapabilities> caps) {
        auto self = weak.lock();
        if (self && caps) self->setCapabilities(capsWire(*caps));
    });
}

void ApprovalCoordinator::setDeliverable(bool deliverable) {
    if (hello_->deliverable() == deliverable) return;
    hello_->setDeliverableValue(deliverable);
    reportNotificationState();
}

void ApprovalCoordinator::setCapabilities(const ApprovalNotifyCapsWire& caps) {
    if (auto current = hello_->capabilities(); current && *current == caps) return;
    hello_->setCapabilitiesValue(caps);
    reportNotificationState();
}

// While connected, the values the daemon has not heard yet go out: capabilities with the
// deliverability in one frame, or the deliverability alone. Offline they are only kept; the next
// hello carries them.
void ApprovalCoordinator::reportNotificationState() {
    if (!store_.connection.get().isConnected()) return;
    const ApprovalHelloBuilder::Heard heard = hello_->heard();
    const bool deliverable = hello_->deliverable();
    const auto caps = hello_->capabilities();
    if (caps && caps != heard.capabilities) {
        if (channel_->send(ApprovalOutbound::statusCaps(deliverable, *caps))) hello_->setHeard({deliverable, caps});
    } else if (deliverable != heard.deliverable) {
        if (channel_->send(ApprovalOutbound::status(deliverable))) hello_->setHeard({deliverable, heard.capabilities});
    }
}

}  // namespace velko::agent
