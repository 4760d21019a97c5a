// SIMULATION for unit tests: software P-256 keys in memory behind a secret check.
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <utility>

#include "velko/platform/HardwareKeyStore.hpp"

namespace velko::platform::presence {

struct SimulatedSoftwareKeyStore::Key {
    std::string slot;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> secretHash{};
    EVP_PKEY* pkey = nullptr;
    Bytes x963;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> hashSecret(std::string_view secret) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out.data());
    return out;
}

}  // namespace

SimulatedSoftwareKeyStore::SimulatedSoftwareKeyStore() = default;
SimulatedSoftwareKeyStore::~SimulatedSoftwareKeyStore() = default;

bool SimulatedSoftwareKeyStore::available() {
    std::lock_guard lock(mutex_);
    return available_;
}

void SimulatedSoftwareKeyStore::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

void SimulatedSoftwareKeyStore::failNext(KeyStoreError error) {
    std::lock_guard lock(mutex_);
    failNext_ = std::move(error);
}

int SimulatedSoftwareKeyStore::signCount() const {
    std::lock_guard lock(mutex_);
    return signs_;
}

void SimulatedSoftwareKeyStore::setMaxFailures(std::uint32_t max) {
    std::lock_guard lock(mutex_);
    maxFailures_ = max;
    failures_ = 0;
}

int SimulatedSoftwareKeyStore::wrongSecretCount() const {
    std::lock_guard lock(mutex_);
    return wrongSecrets_;
}

std::optional<std::uint32_t> SimulatedSoftwareKeyStore::triesLeft() {
    std::lock_guard lock(mutex_);
    if (!available_) return std::nullopt;
    return failures_ >= maxFailures_ ? 0 : maxFailures_ - failures_;
}

KeyResult<std::optional<Bytes>> SimulatedSoftwareKeyStore::publicKey(std::string_view slot) {
    std::lock_guard lock(mutex_);
    if (!available_) return KeyStoreError{KeyStoreError::Kind::unavailable, "simulated hardware is off"};
    for (const auto& k : keys_)
        if (k->slot == slot) return std::optional<Bytes>(k->x963);
    return std::optional<Bytes>{};
}

KeyResult<Bytes> SimulatedSoftwareKeyStore::create(std::string_view slot, std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (!available_) return KeyStoreError{KeyStoreError::Kind::unavailable, "simulated hardware is off"};
    if (secret.empty()) return emptySecretRefused();
    if (auto e = std::exchange(failNext_, std::nullopt)) return *e;
    for (const auto& k : keys_)
        if (k->slot == slot) return KeyStoreError{KeyStoreError::Kind::failed, "the key slot is already taken"};
    auto key = std::make_unique<Key>();
    key->slot = std::string(slot);
    key->secretHash = hashSecret(secret);
    key->pkey = EVP_EC_gen("P-256");
    if (!key->pkey) return KeyStoreError{KeyStoreError::Kind::failed, "key generation failed"};
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(key->pkey, "encoded-pub-key", nullptr, 0, &n);
    key->x963.resize(n);
    if (n == 0 || EVP_PKEY_get_octet_string_param(key->pkey, "encoded-pub-key", key->x963.data(), n, &n) != 1) {
        return KeyStoreError{KeyStoreError::Kind::failed, "public key export failed"};
    }
    Bytes pub = key->x963;
    keys_.push_back(std::move(key));
    return pub;
}

KeyResult<Bytes> SimulatedSoftwareKeyStore::sign(std::string_view slot, std::span<const std::uint8_t> message,
                                                 std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (!available_) return KeyStoreError{KeyStoreError::Kind::unavailable, "simulated hardware is off"};
    if (auto e = std::exchange(failNext_, std::nullopt)) return *e;
    Key* key = nullptr;
    for (const auto& k : keys_)
        if (k->slot == slot) key = k.get();
    if (!key) return KeyStoreError{KeyStoreError::Kind::failed, "no key in the slot"};
    if (failures_ >= maxFailures_) return KeyStoreError{KeyStoreError::Kind::lockedOut, "simulated lockout"};
    const auto h = hashSecret(secret);
    if (CRYPTO_memcmp(h.data(), key->secretHash.data(), h.size()) != 0) {
        ++failures_;
        ++wrongSecrets_;
        return KeyStoreError{KeyStoreError::Kind::wrongSecret, "the secret does not unlock the key"};
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    Bytes sig;
    std::size_t n = 0;
    if (md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key->pkey) == 1 &&
        EVP_DigestSign(md, nullptr, &n, message.data(), message.size()) == 1) {
        sig.resize(n);
        if (EVP_DigestSign(md, sig.data(), &n, message.data(), message.size()) == 1)
            sig.resize(n);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(md);
    if (sig.empty()) return KeyStoreError{KeyStoreError::Kind::failed, "signing failed"};
    ++signs_;
    return sig;
}

}  // namespace velko::platform::presence
