#include "Approval/PresenceKey.hpp"

#include <cstring>

#include "Approval/ApprovalText.hpp"

namespace velko::agent {

namespace presence = platform::presence;

std::string_view rawValue(PresenceACLClass acl) {
    return acl == PresenceACLClass::biometryCurrentSet ? "biometry_current_set" : "user_presence";
}

PresenceACLClass aclClassFromLabel(std::optional<std::string_view> label) {
    if (!label) return PresenceACLClass::userPresence;
    // The label's first characters are dropped as the prefix, whatever they are.
    const std::string_view rest = label->size() > PresenceKeyConstants::labelPrefix.size()
                                      ? label->substr(PresenceKeyConstants::labelPrefix.size())
                                      : std::string_view{};
    return rest == "biometry_current_set" ? PresenceACLClass::biometryCurrentSet : PresenceACLClass::userPresence;
}

std::string PresenceError::describe() const {
    switch (case_) {
        case Case::keyCreation: return "keyCreation(\"" + text_ + "\")";
        case Case::badPublicKey: return "badPublicKey(" + std::to_string(count_) + ")";
        case Case::signing: return "signing(\"" + text_ + "\")";
        case Case::badChallenge: return "badChallenge(" + std::to_string(count_) + ")";
        case Case::noSecureEnclave: return "noSecureEnclave";
        case Case::keyNotFound: return "keyNotFound";
        case Case::cancelled: return "cancelled";
    }
    return "signing";
}

namespace {

std::optional<PresenceError> checkPublicKey(const PresenceBytes& key) {
    if (key.size() != 65 || key[0] != 0x04) return PresenceError::badPublicKey(static_cast<std::int64_t>(key.size()));
    return std::nullopt;
}

}  // namespace

// MARK: hardware backend

HardwarePresenceKeyBackend::HardwarePresenceKeyBackend(std::shared_ptr<presence::HardwareKeyStore> store,
                                                       std::shared_ptr<presence::PresencePrompt> prompt)
    : store_(std::move(store)), prompt_(std::move(prompt)) {}

std::string HardwarePresenceKeyBackend::slotName(std::string_view tag, std::string_view accessGroup) {
    return std::string(accessGroup) + "/" + std::string(tag);
}

bool HardwarePresenceKeyBackend::secureEnclaveAvailable() {
    std::lock_guard lock(probeLock_);
    if (!probed_) probed_ = store_->available();
    return *probed_;
}

PresenceResult<std::optional<PresenceStoredKey>> HardwarePresenceKeyBackend::loadKey(std::string_view tag,
                                                                                     std::string_view accessGroup) {
    auto found = store_->publicKey(slotName(tag, accessGroup));
    if (!found.ok()) return PresenceError::keyCreation("key lookup failed: " + found.error().describe());
    if (!found.value()) return std::optional<PresenceStoredKey>{};
    const PresenceBytes& key = *found.value();
    if (auto bad = checkPublicKey(key)) return *bad;
    return std::optional<PresenceStoredKey>(PresenceStoredKey{key, aclClassFromLabel(std::nullopt)});
}

PresenceResult<PresenceBytes> HardwarePresenceKeyBackend::createKey(std::string_view tag, std::string_view accessGroup,
                                                                    PresenceACLClass /*acl*/) {
    // The one verification this platform has: the secret the person chooses now.
    auto secret = prompt_->ask({presence::PresencePrompt::Purpose::choose, std::string(kChooseReason), false});
    if (!secret) return PresenceError::cancelled();
    // A key bound to the empty secret would sign for any program that can open the TPM, without a
    // prompt: whatever prompt answered, no such key is made.
    if (secret->empty()) return PresenceError::keyCreation("an empty passphrase cannot protect the key");
    auto created = store_->create(slotName(tag, accessGroup), *secret);
    presence::wipe(*secret);
    if (!created.ok()) return PresenceError::keyCreation(created.error().describe());
    if (auto bad = checkPublicKey(created.value())) return *bad;
    return created.value();
}

PresenceResult<PresenceBytes> HardwarePresenceKeyBackend::sign(std::string_view tag, std::string_view accessGroup,
                                                               std::span<const std::uint8_t> message,
                                                               const PresenceAuthContext& context) {
    const std::string slot = slotName(tag, accessGroup);
    // No prompt for a key that is not there.
    auto found = store_->publicKey(slot);
    if (!found.ok()) return PresenceError::signing("key lookup failed: " + found.error().describe());
    if (!found.value()) return PresenceError::keyNotFound();
    std::lock_guard signing(signLock_);
    bool wrongBefore = false;
    for (int attempt = 0; attempt < kSecretAttempts; ++attempt) {
        // Each wrong secret spends one of the hardware's tries before its lockout: the prompt
        // says when one is left.
        auto secret = prompt_->ask(
            {presence::PresencePrompt::Purpose::confirm, context.localizedReason, wrongBefore, store_->triesLeft()});
        if (!secret) return PresenceError::cancelled();
        // An empty secret can only be wrong: it is not tried, so it spends none.
        if (secret->empty()) continue;
        auto signature = store_->sign(slot, message, *secret);
        presence::wipe(*secret);
        if (signature.ok()) return signature.value();
        if (signature.error().kind != presence::KeyStoreError::Kind::wrongSecret)
            return PresenceError::signing(signature.error().describe());
        wrongBefore = true;
    }
    return PresenceError::signing("the passphrase was wrong " + std::to_string(kSecretAttempts) + " times");
}

// MARK: the presence key

SecureEnclavePresenceKey::SecureEnclavePresenceKey(std::shared_ptr<PresenceKeyBackend> backend)
    : backend_(std::move(backend)) {}

bool SecureEnclavePresenceKey::secureEnclaveAvailable() { return backend_->secureEnclaveAvailable(); }

PresenceResult<std::optional<PresencePublicKey>> SecureEnclavePresenceKey::storedKey() {
    {
        std::lock_guard lock(lock_);
        if (cached_) return std::optional<PresencePublicKey>(*cached_);
    }
    if (!backend_->secureEnclaveAvailable()) return PresenceError::noSecureEnclave();
    auto loaded = backend_->loadKey(PresenceKeyConstants::tag, PresenceKeyConstants::accessGroup);
    if (!loaded) return loaded.error();
    if (!loaded.value()) return std::optional<PresencePublicKey>{};
    const PresenceStoredKey& key = *loaded.value();
    if (auto bad = checkPublicKey(key.publicKey)) return *bad;
    std::lock_guard lock(lock_);
    cached_ = PresencePublicKey{std::string(PresenceKeyConstants::algorithm), key.publicKey, key.aclClass};
    return std::optional<PresencePublicKey>(*cached_);
}

PresenceResult<PresencePublicKey> SecureEnclavePresenceKey::enrollmentKey() {
    std::lock_guard enrolling(enrolLock_);
    auto stored = storedKey();
    if (!stored) return stored.error();
    if (stored.value()) return *stored.value();
    const PresenceACLClass acl =
        backend_->biometryAvailable() ? PresenceACLClass::biometryCurrentSet : PresenceACLClass::userPresence;
    auto created = backend_->createKey(PresenceKeyConstants::tag, PresenceKeyConstants::accessGroup, acl);
    if (!created) return created.error();
    if (auto bad = checkPublicKey(created.value())) return *bad;
    std::lock_guard lock(lock_);
    cached_ = PresencePublicKey{std::string(PresenceKeyConstants::algorithm), created.value(), acl};
    return *cached_;
}

PresenceResult<PresenceBytes> SecureEnclavePresenceKey::signAllow(std::string_view requestID,
                                                                  std::span<const std::uint8_t> challenge,
                                                                  std::string_view reason) {
    if (challenge.size() != 32) return PresenceError::badChallenge(static_cast<std::int64_t>(challenge.size()));
    if (!backend_->secureEnclaveAvailable()) return PresenceError::noSecureEnclave();
    PresenceAuthContext context;
    context.touchIDAuthenticationAllowableReuseDuration = 0;
    context.localizedReason = std::string(reason);
    const PresenceBytes message = PresenceMessage::build(requestID, challenge);
    return backend_->sign(PresenceKeyConstants::tag, PresenceKeyConstants::accessGroup, message, context);
}

// MARK: messages

PresenceBytes PresenceMessage::build(std::string_view requestID, std::span<const std::uint8_t> challenge) {
    const std::string_view prefix = PresenceKeyConstants::messagePrefix;
    PresenceBytes out(prefix.size() + 1 + requestID.size() + challenge.size());
    auto* p = out.data();
    std::memcpy(p, prefix.data(), prefix.size());
    p += prefix.size();
    *p++ = 0x00;
    if (!requestID.empty()) std::memcpy(p, requestID.data(), requestID.size());
    p += requestID.size();
    if (!challenge.empty()) std::memcpy(p, challenge.data(), challenge.size());
    return out;
}

std::string PresenceMessage::localizedReason(std::string_view tool, std::string_view summary, std::string_view cwd) {
    std::string out = "Approve: ";
    out += tool;
    out += ' ';
    out += ApprovalText::prefixRunes(summary, 80);
    if (!cwd.empty()) {
        out += " in ";
        out += cwd;
    }
    // The reason is shown in the dialog where the passphrase is typed: direction overrides and
    // control characters from the agent's texts are written out there, after the cut, so that the
    // cut counts the text as it came.
    return ApprovalText::visibleEscapes(out);
}

}  // namespace velko::agent
