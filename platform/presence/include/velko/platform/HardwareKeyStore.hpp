#pragma once
// Hardware-held signing keys: a P-256 key whose private half never leaves the hardware and whose
// every use needs a secret that only the person at the computer knows (they enter it in the
// presence prompt). The installed program uses the TPM 2.0 store; unit tests use the software
// simulation, which is never chosen by the installed program.
//
// A key lives in a named slot. Public keys are the 65-byte uncompressed X9.63 point (0x04, X, Y);
// signatures are DER-encoded ECDSA over the SHA-256 of the message.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velko::platform::presence {

using Bytes = std::vector<std::uint8_t>;

struct KeyStoreError {
    enum class Kind {
        unavailable,  // no hardware answers
        wrongSecret,  // the secret does not unlock the key
        lockedOut,    // the hardware refuses every attempt for now (its dictionary-attack lockout)
        failed,       // anything else; detail says what
    };
    Kind kind = Kind::failed;
    std::string detail;

    std::string describe() const;
    bool operator==(const KeyStoreError&) const = default;
};

template <class T>
class KeyResult {
public:
    KeyResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    KeyResult(KeyStoreError error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    const T& value() const { return std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const KeyStoreError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, KeyStoreError> v_;
};

class HardwareKeyStore {
public:
    virtual ~HardwareKeyStore() = default;
    // True when the hardware answers.
    virtual bool available() = 0;
    // The public key in the slot, or nothing when the slot is empty.
    virtual KeyResult<std::optional<Bytes>> publicKey(std::string_view slot) = 0;
    // Creates a key in an empty slot, bound to the secret; returns its public key. An empty secret
    // is refused (failed, emptySecretRefused()) and nothing is created.
    virtual KeyResult<Bytes> create(std::string_view slot, std::string_view secret) = 0;
    // Signs SHA-256(message) with the slot's key, unlocked by the secret.
    virtual KeyResult<Bytes> sign(std::string_view slot, std::span<const std::uint8_t> message,
                                  std::string_view secret) = 0;
    // How many more wrong secrets the hardware takes before its dictionary-attack lockout refuses
    // every secret for a while (0: it refuses now); nothing when the hardware does not say. Asks
    // for no secret and spends no try.
    virtual std::optional<std::uint32_t> triesLeft() = 0;
};

// TPM 2.0 through tpm2-tss. `tcti` is a TCTI configuration as tpm2-tss reads it, for example
// "device:/dev/tpmrm0" (the installed program) or "swtpm:path=/run/x/tpm.sock" (tests).
// The key is created under the owner hierarchy's storage primary (ECC P-256, regenerated from the
// TPM's seed on every use, so it is never stored) and made persistent at a handle derived from
// the slot name; its user auth is SHA-256 of the secret, and it is subject to the TPM's
// dictionary-attack lockout. Every operation opens its own TPM connection; calls are serialised.
class TPMKeyStore final : public HardwareKeyStore {
public:
    explicit TPMKeyStore(std::string tcti);

    bool available() override;
    KeyResult<std::optional<Bytes>> publicKey(std::string_view slot) override;
    KeyResult<Bytes> create(std::string_view slot, std::string_view secret) override;
    KeyResult<Bytes> sign(std::string_view slot, std::span<const std::uint8_t> message,
                          std::string_view secret) override;
    // The TPM's failure threshold less its failure counter (TPM2_PT_MAX_AUTH_FAIL and
    // TPM2_PT_LOCKOUT_COUNTER, read together). The counter also counts shutdowns that were not
    // orderly, so the first try can already be the last.
    std::optional<std::uint32_t> triesLeft() override;

    // The persistent handle that holds a slot's key (in the owner's persistent range).
    static std::uint32_t persistentHandle(std::string_view slot);
    // The TCTI of the installed program: the kernel's TPM resource manager.
    static constexpr const char* kDefaultTCTI = "device:/dev/tpmrm0";

private:
    std::string tcti_;
    std::mutex mutex_;
};

// SIMULATION for unit tests only: a software P-256 key in this process's memory, behind the same
// secret check. It keeps no secret from anyone who can read the process; the installed program
// never constructs it.
class SimulatedSoftwareKeyStore final : public HardwareKeyStore {
public:
    SimulatedSoftwareKeyStore();
    ~SimulatedSoftwareKeyStore() override;

    bool available() override;
    KeyResult<std::optional<Bytes>> publicKey(std::string_view slot) override;
    KeyResult<Bytes> create(std::string_view slot, std::string_view secret) override;
    KeyResult<Bytes> sign(std::string_view slot, std::span<const std::uint8_t> message,
                          std::string_view secret) override;
    // The threshold less the wrong secrets given so far; at the threshold every sign() is
    // lockedOut.
    std::optional<std::uint32_t> triesLeft() override;

    // Test controls.
    void setAvailable(bool available);
    // The number of wrong secrets taken before the lockout (32 at construction); the count of
    // wrong secrets starts again at 0.
    void setMaxFailures(std::uint32_t max);
    // How many times sign() was refused for a wrong secret.
    int wrongSecretCount() const;
    // The next call of create() or sign() fails with this error.
    void failNext(KeyStoreError error);
    int signCount() const;

private:
    struct Key;
    mutable std::mutex mutex_;
    bool available_ = true;
    std::optional<KeyStoreError> failNext_;
    int signs_ = 0;
    std::uint32_t maxFailures_ = 32;
    std::uint32_t failures_ = 0;
    int wrongSecrets_ = 0;
    std::vector<std::unique_ptr<Key>> keys_;
};

// The error of create() with an empty secret.
KeyStoreError emptySecretRefused();

// The 91-byte DER SubjectPublicKeyInfo of a 65-byte P-256 point (for tools such as openssl).
Bytes p256SubjectPublicKeyInfo(std::span<const std::uint8_t> x963);

}  // namespace velko::platform::presence
