#pragma once
// The daemon's enforcement policy: the `kernel_policy` control body, checked field by field,
// guarded against replays and compiled into a CompiledKernelRuleSet: a flat blob of normalised
// path patterns with a small index, ready for the file authorisation path, plus the compiled exec
// rules. All parsing, checking and allocation happens here, on the socket thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velko/platform/Json.hpp>

#include "CompiledExecRules.hpp"
#include "ControlEnvelope.hpp"
#include "KernelPolicyError.hpp"

namespace velko::endpoint {

// The guarded file operations; the raw value is the bit number in an event mask.
enum class KernelEvent : std::uint8_t { open = 0, truncate = 1, unlink = 2, rename = 3, link = 4, clone = 5, copyfile = 6 };
inline constexpr std::uint8_t kKernelEventCount = 7;

std::optional<KernelEvent> kernelEventFromRaw(std::uint8_t raw);
std::optional<KernelEvent> kernelEventFromWord(std::string_view word);
std::string_view kernelEventWord(KernelEvent event);
inline constexpr std::uint32_t kernelEventBit(KernelEvent event) { return std::uint32_t{1} << static_cast<std::uint8_t>(event); }
// The union of the events' bits.
std::uint32_t kernelEventMask(const std::vector<KernelEvent>& events);
// The words of the set bits in raw-value order. Builds an array: never call it under a kernel
// state lock (the lock audit counts such calls under "KernelEvent.names").
std::vector<std::string> kernelEventNames(std::uint32_t mask);

struct KernelSelector {
    enum class Kind : std::uint8_t { prefix, literal };
    static std::optional<Kind> kindFromRaw(std::string_view raw);  // "target_prefix", "target_literal"
    static std::string_view rawValue(Kind kind);
    Kind kind = Kind::prefix;
    std::string path;
    std::uint32_t events = 0;
    bool operator==(const KernelSelector&) const = default;
};

struct KernelRuleSpec {
    std::string id;
    std::vector<KernelEvent> events;
    std::vector<std::string> prefixes;
    std::vector<std::string> suffixes;
    std::uint8_t tiers = 0;
    bool operator==(const KernelRuleSpec&) const = default;
};

struct KernelPattern {
    enum class Kind : std::uint8_t { prefix = 0, suffix = 1 };
    std::int32_t ruleIndex = 0;
    std::uint8_t kind = 0;
    std::int32_t offset = 0;
    std::int32_t length = 0;
    std::uint32_t events = 0;
    bool operator==(const KernelPattern&) const = default;
};

struct KernelRefusal {
    std::string id;
    std::string why;
    bool operator==(const KernelRefusal&) const = default;
};

// Immutable once built; shared by reference between both engines and both guards.
struct CompiledKernelRuleSet {
    std::uint64_t generation = 0;
    std::uint64_t serial = 0;
    std::string mode = "shadow";
    std::uint64_t ttlNanos = 0;
    std::uint64_t installedAtNanos = 0;
    std::uint32_t eventMask = 0;
    std::vector<std::string> ruleIDs;
    std::vector<KernelSelector> selectors;
    std::vector<KernelRefusal> refusals;
    std::vector<std::uint8_t> ruleTiers;
    std::shared_ptr<const CompiledExecRules> exec;
    bool execAuth = false;
    std::string execMode = "shadow";
    std::optional<std::string> execSectionError;
    std::vector<std::uint8_t> blob;
    std::vector<KernelPattern> patterns;

    bool execArmed() const { return execAuth && exec != nullptr && exec->ruleCount() > 0; }
    // Time-to-live 0, or now past the installation by more than the time-to-live.
    bool isStale(std::uint64_t nowNanos) const {
        return ttlNanos == 0 || (nowNanos > installedAtNanos && nowNanos - installedAtNanos > ttlNanos);
    }
};

using KernelRuleSetRef = std::shared_ptr<const CompiledKernelRuleSet>;

struct KernelPolicyLimits {
    static constexpr std::string_view forbiddenPatternSubstrings[] = {"/etc/velko", "/var/lib/velko", "/var/log/velko"};
    static constexpr std::size_t maxSelectors = 256;
    static constexpr std::size_t maxPatterns = 512;
    static constexpr std::size_t maxPatternBytes = 1024;
    static constexpr std::size_t maxExecWords = 512;
};

struct KernelPolicyMode {
    static constexpr std::string_view allowed[] = {"enforce", "shadow"};
};

// A pattern's bytes with ASCII capitals lowered and backslashes turned into slashes.
std::string kernelNormalizePattern(std::string_view pattern);

// The exec section of a policy: exec rule objects to ExecRuleSpec records.
struct ExecFrameWords {
    static constexpr std::string_view allowedKeys[] = {"id", "act", "ev", "bins", "argv", "tiers", "identities", "tokens"};
    static constexpr std::string_view identityKeys[] = {"signing_id", "team_id", "platform", "cdhash"};
    static KernelPolicyResult<std::vector<ExecRuleSpec>> parse(const std::vector<const platform::json::Json*>& rules);
    static KernelPolicyResult<std::vector<ExecIdentitySpec>> parseIdentities(const platform::json::Json& value);
    // 40 hexadecimal digits of either case to 20 bytes; anything else gives nothing.
    static std::optional<std::array<std::uint8_t, 20>> cdhashBytes(std::string_view text);
};

class KernelPolicyFrameDecoder final {
public:
    struct Stamp {
        std::uint64_t generation = 0;
        std::uint64_t serial = 0;
        bool operator==(const Stamp&) const = default;
    };
    // A compiled set, or null when the frame is not an envelope or not a kernel_policy body.
    using Result = KernelPolicyResult<KernelRuleSetRef>;

    explicit KernelPolicyFrameDecoder(SecretProvider secretProvider);

    // Steps after the envelope: the opened body object.
    Result decode(std::string_view frame, std::uint64_t nowNanos);
    Result decodeBody(const platform::json::Json& body, std::uint64_t nowNanos);

    std::optional<Stamp> highWater() const;

    // Tiers of a rule: missing is 0; otherwise an integer from 0 to 7 (never a boolean).
    static KernelPolicyResult<std::uint8_t> tiers(const platform::json::Json* value);
    // An event list: a missing value or one that is not an array of strings is empty; each word
    // must be one of the seven, else unknownEvent.
    static KernelPolicyResult<std::vector<KernelEvent>> eventList(const platform::json::Json* value);

private:
    SecretProvider secretProvider_;
    mutable std::mutex mutex_;
    std::optional<Stamp> highWater_;
};

}  // namespace velko::endpoint
