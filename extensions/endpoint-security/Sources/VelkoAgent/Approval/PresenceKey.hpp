#pragma once
// The presence key: one P-256 key pair per computer whose private half lives in secure hardware
// (a TPM 2.0 here) and can only be used after the person at the computer enters their secret in
// the presence prompt. An Allow sent to the daemon carries its signature over the allow message,
// so an agent running as the user cannot approve its own actions.
//
// The coordinator calls signAllow and enrollmentKey off the main thread (they block while the
// prompt is up); the hello builder calls storedKey on the approval client's thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velko/platform/HardwareKeyStore.hpp"
#include "velko/platform/PresencePrompt.hpp"

namespace velko::agent {

using PresenceBytes = std::vector<std::uint8_t>;

struct PresenceKeyConstants {
    static constexpr std::string_view tag = "com.velko.security.approval.presence.v1";
    static constexpr std::string_view accessGroup = "VLK0TEAM42.com.velko.security";
    static constexpr std::string_view labelPrefix = "Velko approval presence; acl=";
    static constexpr std::string_view algorithm = "ES256";
    static constexpr std::string_view messagePrefix = "velko-approval/v1/allow";
};

// Which user verification the key demands.
enum class PresenceACLClass { biometryCurrentSet, userPresence };
std::string_view rawValue(PresenceACLClass acl);
// The class named by a key's label: "biometry_current_set" after the prefix gives
// biometryCurrentSet, anything else (a missing label too) gives userPresence.
PresenceACLClass aclClassFromLabel(std::optional<std::string_view> label);

struct PresencePublicKey {
    std::string alg = std::string(PresenceKeyConstants::algorithm);
    PresenceBytes publicKey;  // 65 bytes: 0x04, X, Y
    PresenceACLClass aclClass = PresenceACLClass::userPresence;
    bool operator==(const PresencePublicKey&) const = default;
};

class PresenceError {
public:
    enum class Case { keyCreation, badPublicKey, signing, badChallenge, noSecureEnclave, keyNotFound, cancelled };

    static PresenceError keyCreation(std::string why) { return {Case::keyCreation, 0, std::move(why)}; }
    static PresenceError badPublicKey(std::int64_t count) { return {Case::badPublicKey, count, {}}; }
    static PresenceError signing(std::string why) { return {Case::signing, 0, std::move(why)}; }
    static PresenceError badChallenge(std::int64_t count) { return {Case::badChallenge, count, {}}; }
    static PresenceError noSecureEnclave() { return {Case::noSecureEnclave, 0, {}}; }
    static PresenceError keyNotFound() { return {Case::keyNotFound, 0, {}}; }
    static PresenceError cancelled() { return {Case::cancelled, 0, {}}; }

    Case kind() const { return case_; }
    // The case name, then the value in parentheses (a text in double quotes):
    // keyNotFound, badChallenge(31), signing("…").
    std::string describe() const;
    bool operator==(const PresenceError&) const = default;

private:
    PresenceError(Case c, std::int64_t count, std::string text) : case_(c), count_(count), text_(std::move(text)) {}
    Case case_;
    std::int64_t count_;
    std::string text_;
};

template <typename T>
class PresenceResult {
public:
    PresenceResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    PresenceResult(PresenceError error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const PresenceError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, PresenceError> v_;
};

// What the prompt shows for one use of the key. A fresh context per signature; nothing earlier
// is reused (reuse duration 0), so every Allow prompts.
struct PresenceAuthContext {
    std::string localizedReason;
    double touchIDAuthenticationAllowableReuseDuration = 0;
};

struct PresenceStoredKey {
    PresenceBytes publicKey;
    PresenceACLClass aclClass = PresenceACLClass::userPresence;
    bool operator==(const PresenceStoredKey&) const = default;
};

// Where the key lives.
class PresenceKeyBackend {
public:
    virtual ~PresenceKeyBackend() = default;
    virtual bool secureEnclaveAvailable() = 0;
    virtual bool biometryAvailable() = 0;
    // The stored key, or nothing when there is none; fails with keyCreation or badPublicKey.
    virtual PresenceResult<std::optional<PresenceStoredKey>> loadKey(std::string_view tag,
                                                                     std::string_view accessGroup) = 0;
    // Creates the permanent key and returns its public key; fails with keyCreation or
    // badPublicKey, or cancelled when the person chose no secret.
    virtual PresenceResult<PresenceBytes> createKey(std::string_view tag, std::string_view accessGroup,
                                                    PresenceACLClass acl) = 0;
    // The DER signature over SHA-256(message) after the prompt; fails with signing, keyNotFound
    // or cancelled.
    virtual PresenceResult<PresenceBytes> sign(std::string_view tag, std::string_view accessGroup,
                                               std::span<const std::uint8_t> message,
                                               const PresenceAuthContext& context) = 0;
};

// The backend on the platform's secure hardware: the key in a hardware key store (the TPM in the
// installed program), unlocked by the secret the person enters in the presence prompt. The
// hardware is asked whether it answers once per process. There is no biometry here, so every key
// is created with the user-presence class (the store keeps no label; the class is read back as
// user presence).
class HardwarePresenceKeyBackend final : public PresenceKeyBackend {
public:
    // Prompts for a secret are repeated up to this many times in all while the secret turns out
    // wrong (or is empty: an empty secret is never tried, so it spends none of the hardware's
    // tries). Each prompt carries the tries the hardware has left.
    static constexpr int kSecretAttempts = 3;

    HardwarePresenceKeyBackend(std::shared_ptr<platform::presence::HardwareKeyStore> store,
                               std::shared_ptr<platform::presence::PresencePrompt> prompt);

    bool secureEnclaveAvailable() override;
    bool biometryAvailable() override { return false; }
    PresenceResult<std::optional<PresenceStoredKey>> loadKey(std::string_view tag,
                                                             std::string_view accessGroup) override;
    PresenceResult<PresenceBytes> createKey(std::string_view tag, std::string_view accessGroup,
                                            PresenceACLClass acl) override;
    PresenceResult<PresenceBytes> sign(std::string_view tag, std::string_view accessGroup,
                                       std::span<const std::uint8_t> message,
                                       const PresenceAuthContext& context) override;

    // The prompt's text when the person chooses the secret of a new key.
    static constexpr std::string_view kChooseReason =
        "Choose the passphrase that approves Velko requests on this computer";

private:
    static std::string slotName(std::string_view tag, std::string_view accessGroup);

    std::shared_ptr<platform::presence::HardwareKeyStore> store_;
    std::shared_ptr<platform::presence::PresencePrompt> prompt_;
    // Held by one signing from its first prompt to its last: a second Allow's prompt waits until
    // the first is answered, wrong passphrases and their prompts again included, so that no
    // prompt opens over another and each shows the tries the hardware has left at that moment.
    std::mutex signLock_;
    std::mutex probeLock_;
    std::optional<bool> probed_;
};

class PresenceSigning {
public:
    virtual ~PresenceSigning() = default;
    // The key when one exists, nothing when none does yet; never creates one and never prompts.
    virtual PresenceResult<std::optional<PresencePublicKey>> storedKey() = 0;
    // The key, created when none exists yet (the person chooses its secret: this blocks while the
    // prompt is up).
    virtual PresenceResult<PresencePublicKey> enrollmentKey() = 0;
    virtual PresenceResult<PresenceBytes> signAllow(std::string_view requestID, std::span<const std::uint8_t> challenge,
                                                    std::string_view reason) = 0;
    virtual bool secureEnclaveAvailable() = 0;
};

class SecureEnclavePresenceKey final : public PresenceSigning {
public:
    explicit SecureEnclavePresenceKey(std::shared_ptr<PresenceKeyBackend> backend);

    // Finds the key without creating one; cached for the life of the object once found. It never
    // waits for an enrolment in progress (whose prompt may be up for minutes).
    PresenceResult<std::optional<PresencePublicKey>> storedKey() override;
    // Finds or creates the key; cached for the life of the object once it succeeded. One
    // enrolment at a time.
    PresenceResult<PresencePublicKey> enrollmentKey() override;
    // Blocks while the prompt is up; never call it on the main thread.
    PresenceResult<PresenceBytes> signAllow(std::string_view requestID, std::span<const std::uint8_t> challenge,
                                            std::string_view reason) override;
    bool secureEnclaveAvailable() override;

private:
    std::shared_ptr<PresenceKeyBackend> backend_;
    std::mutex enrolLock_;  // held across an enrolment, prompt included
    std::mutex lock_;       // guards cached_ only, never held across the backend
    std::optional<PresencePublicKey> cached_;
};

struct PresenceMessage {
    // "velko-approval/v1/allow", a zero byte, the request id's UTF-8 bytes, the 32 challenge bytes.
    static PresenceBytes build(std::string_view requestID, std::span<const std::uint8_t> challenge);
    // "Approve: " + tool + " " + the summary cut to 80 scalars (+ "…"), then " in " + cwd when
    // the directory is not empty; invisible characters then written out as escapes
    // (ApprovalText::visibleEscapes).
    static std::string localizedReason(std::string_view tool, std::string_view summary, std::string_view cwd);
};

}  // namespace velko::agent
