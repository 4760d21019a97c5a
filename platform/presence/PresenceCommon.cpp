// What the key stores and prompts share: error texts, the public-key wrapper, scripted prompts.
#include <openssl/crypto.h>

#include "velko/platform/HardwareKeyStore.hpp"
#include "velko/platform/PresencePrompt.hpp"

namespace velko::platform::presence {

std::string KeyStoreError::describe() const {
    const char* name = "failed";
    switch (kind) {
        case Kind::unavailable: name = "unavailable"; break;
        case Kind::wrongSecret: name = "wrongSecret"; break;
        case Kind::lockedOut: name = "lockedOut"; break;
        case Kind::failed: name = "failed"; break;
    }
    return detail.empty() ? std::string(name) : std::string(name) + ": " + detail;
}

KeyStoreError emptySecretRefused() {
    return {KeyStoreError::Kind::failed, "an empty secret cannot protect the key: it would sign for anyone"};
}

Bytes p256SubjectPublicKeyInfo(std::span<const std::uint8_t> x963) {
    // SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (0 unused bits) point }
    static constexpr std::uint8_t kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                               0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                               0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
    if (x963.size() != 65 || x963[0] != 0x04) return {};
    Bytes out(std::begin(kPrefix), std::end(kPrefix));
    out.insert(out.end(), x963.begin(), x963.end());
    return out;
}

void ScriptedPresencePrompt::answer(std::string secret) {
    std::lock_guard lock(mutex_);
    script_.emplace_back(std::move(secret));
}

void ScriptedPresencePrompt::cancelNext() {
    std::lock_guard lock(mutex_);
    script_.emplace_back(std::nullopt);
}

std::optional<std::string> ScriptedPresencePrompt::ask(const Request& request) {
    std::lock_guard lock(mutex_);
    asked_.push_back(request);
    if (ended_ || script_.empty()) return std::nullopt;
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
}

void ScriptedPresencePrompt::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
}

std::vector<PresencePrompt::Request> ScriptedPresencePrompt::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace velko::platform::presence
