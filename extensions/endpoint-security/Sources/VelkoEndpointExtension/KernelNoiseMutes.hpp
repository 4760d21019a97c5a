#pragma once
// Path mutes leased by the daemon: a noise_mutes control frame names mute templates, the user's
// home, a time-to-live and an ordering stamp. The muter turns each named template into a
// target-path prefix mute on the Recorder's client, withdraws what a newer request no longer
// names or what an expired lease leaves, retries failed withdrawals, and reports its state with a
// read-back of what the kernel really holds.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ControlEnvelope.hpp"
#include "KernelPolicyError.hpp"
#include "velko/platform/Json.hpp"

namespace velko::endpoint {

enum class NoiseMuteEvent { open };
std::string_view rawValue(NoiseMuteEvent event);

struct NoiseMuteTemplate {
    std::string id;
    std::string rule;
    std::string homeRelativePrefix;
    std::vector<NoiseMuteEvent> events;
    bool operator==(const NoiseMuteTemplate&) const = default;
};

struct NoiseMuteTable {
    static const std::vector<NoiseMuteTemplate>& templates();
};

struct NoiseMuteRequest {
    std::uint64_t epoch = 0;
    std::uint64_t serial = 0;
    std::uint64_t ttlSec = 0;
    std::string home;
    std::vector<std::string> muteIDs;
    bool operator==(const NoiseMuteRequest&) const = default;
};

class NoiseMuteError {
public:
    enum class Case { badBody, unsupportedVersion, badHome };
    static NoiseMuteError badBody(std::string detail) { return {Case::badBody, std::move(detail)}; }
    static NoiseMuteError unsupportedVersion() { return {Case::unsupportedVersion, {}}; }
    static NoiseMuteError badHome() { return {Case::badHome, {}}; }
    Case kind() const { return case_; }
    const std::string& detail() const { return detail_; }
    // unsupportedVersion, badHome, badBody("ttl_sec")
    std::string describe() const;
    bool operator==(const NoiseMuteError&) const = default;

private:
    NoiseMuteError(Case c, std::string detail) : case_(c), detail_(std::move(detail)) {}
    Case case_;
    std::string detail_;
};

// One target-path prefix that the kernel mutes for the client, with the muted event names.
struct KernelMuteReadbackEntry {
    std::string path;
    std::set<std::string> events;
    bool operator==(const KernelMuteReadbackEntry&) const = default;
};

// How the muter reaches the kernel's path muting of one client.
class KernelPathMuting {
public:
    virtual ~KernelPathMuting() = default;
    virtual bool mutePrefix(const std::string& prefix, std::span<const NoiseMuteEvent> events) = 0;
    virtual bool unmutePrefix(const std::string& prefix, std::span<const NoiseMuteEvent> events) = 0;
    // The client's target-prefix mutes, or nothing when the kernel cannot be asked.
    virtual std::optional<std::vector<KernelMuteReadbackEntry>> targetPrefixReadback() = 0;
};

struct NoiseMuteHome {
    static bool isValid(std::string_view home);
};

class NoiseMuteFrameDecoder {
public:
    using Error = std::variant<KernelPolicyError, NoiseMuteError>;
    // A request; nothing (not an envelope, or not a noise_mutes body); or the error.
    using Result = std::variant<std::monostate, NoiseMuteRequest, Error>;

    explicit NoiseMuteFrameDecoder(SecretProvider secretProvider) : secretProvider_(std::move(secretProvider)) {}

    Result decode(std::span<const std::uint8_t> frame) const;
    Result decode(std::string_view frame) const { return decode(platform::crypto::bytesOf(frame)); }
    static std::variant<NoiseMuteRequest, NoiseMuteError> parse(const platform::json::Json& body);

private:
    SecretProvider secretProvider_;
};

// The text form of a decoder error, as last_reject and the rejection log line show it.
std::string describe(const NoiseMuteFrameDecoder::Error& error);

class NoiseMuter {
public:
    struct Applied {
        NoiseMuteTemplate tmpl;
        std::string prefix;
        bool operator==(const Applied&) const = default;
    };

    // `es` must outlive the muter.
    explicit NoiseMuter(KernelPathMuting& es) : es_(es) {}

    void apply(const NoiseMuteRequest& request, std::uint64_t nowNanos);
    // Retries failed withdrawals and ends a lease that has run out. Called every heartbeat.
    void expireLease(std::uint64_t nowNanos);
    // The heartbeat's noise_mutes object.
    std::string statusJSON(std::uint64_t nowNanos);
    // A frame the decoder refused: counted, remembered and logged (after the lock is released).
    void recordRejected(const std::string& text);

    static constexpr std::uint64_t maxLeaseSec = 900;

private:
    void withdraw(const Applied& entry);
    std::string readbackJSON();

    std::mutex lock_;
    KernelPathMuting& es_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> highWater_;
    std::vector<Applied> applied_;
    std::vector<Applied> withdrawn_;
    std::vector<Applied> retryUnmute_;
    std::optional<std::uint64_t> leaseExpiresAt_;
    std::optional<NoiseMuteRequest> lastRequest_;
    std::vector<std::string> unknownIDs_;
    std::uint64_t requestsApplied_ = 0;
    std::uint64_t requestsRejected_ = 0;
    std::string lastReject_;
    std::uint64_t muteFailures_ = 0;
    std::uint64_t unmuteFailures_ = 0;
    std::uint64_t leaseExpiries_ = 0;
};

}  // namespace velko::endpoint
