#pragma once
// The daemon's enforcement policy: the `kernel_policy` control body, checked field by field,
// guarded against replays and compiled into a CompiledKernelRuleSet: a flat blob of normalised
// path patterns with a small index, ready for the file authorisation path, plus the compiled exec
// rules. All parsing, checking and allocation happens here, on the socket thread.
#include <algorithm>
#include <cstdint>
#include <cstring>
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

// A path byte read as patterns are written: ASCII capitals lowered, a backslash as a slash; every
// other byte, those above 0x7f included, unchanged.
inline constexpr std::uint8_t kernelPatternByte(char c) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b == '\\') return '/';
    return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b - 'A' + 'a') : b;
}
// Whether `n` raw path bytes, each read as patterns are written, equal `n` normalised pattern
// bytes. Sixteen bytes at a time; it reads no byte beyond either range.
bool kernelNormalisedEqual(const char* raw, const char* normalised, std::size_t n);

// The file patterns of a set as two compressed tries: the prefixes read from the start of a path,
// the suffixes from its end. A walk along one path visits every pattern that matches it, so the
// first matching pattern in list order costs one pass over the path's bytes, whatever the number
// of patterns. Built once with the set; immutable.
class KernelPathIndex {
public:
    KernelPathIndex() = default;
    KernelPathIndex(const std::vector<std::uint8_t>& blob, const std::vector<KernelPattern>& patterns);

    // The lowest pattern index whose pattern matches the path and has the event bit, or -1. The
    // path is the kernel's raw bytes: only the bytes that the walk compares are normalised, on
    // the fly, so a long path costs no more than its pattern-deep ends.
    std::int32_t firstPattern(const char* path, std::size_t length, std::uint32_t eventBit) const;
    // The same among the patterns that `accept` takes (called with pattern indices).
    template <typename Accept>
    std::int32_t firstPattern(const char* path, std::size_t length, std::uint32_t eventBit, Accept&& accept) const {
        std::int32_t best = -1;
        walk(path, length, [&](const Node& node) {
            for (std::int32_t k = 0; k < node.termCount; ++k) {
                const std::int32_t p = terms_[static_cast<std::size_t>(node.termStart + k)];
                if (best >= 0 && p >= best) break;  // terms are in ascending order
                if ((termEvents_[static_cast<std::size_t>(node.termStart + k)] & eventBit) != 0 && accept(p)) {
                    best = p;
                    break;
                }
            }
        });
        return best;
    }
    std::size_t patternCount() const { return patternCount_; }

private:
    struct Node {
        std::int32_t labelOffset = 0, labelLength = 0;  // in labels_, in path order
        std::int32_t childStart = 0, childCount = 0;     // in children_, by ascending key byte
        std::int32_t termStart = 0, termCount = 0;       // patterns ending here, in terms_
        std::int32_t firstByEvent[kKernelEventCount] = {-1, -1, -1, -1, -1, -1, -1};
    };
    struct Trie {
        bool fromEnd = false;
        std::int32_t root = -1;
    };
    std::int32_t build(std::vector<std::pair<std::string, std::int32_t>>& keys, bool fromEnd,
                       const std::vector<KernelPattern>& patterns);
    std::int32_t buildRange(const std::vector<std::pair<std::string, std::int32_t>>& keys, std::size_t begin,
                            std::size_t end, std::size_t depth, std::size_t labelStart, bool fromEnd,
                            const std::vector<KernelPattern>& patterns);
    template <typename Visit>
    void walk(const char* path, std::size_t length, Visit&& visit) const {
        for (const Trie& trie : {prefixes_, suffixes_}) {
            if (trie.root < 0) continue;
            const Node* node = &nodes_[static_cast<std::size_t>(trie.root)];
            std::size_t depth = 0;
            for (;;) {
                if (node->termCount > 0) visit(*node);
                if (depth >= length || node->childCount == 0) break;
                const auto key = kernelPatternByte(trie.fromEnd ? path[length - 1 - depth] : path[depth]);
                const std::uint8_t* keys = childKeys_.data() + node->childStart;
                const std::uint8_t* hit = std::lower_bound(keys, keys + node->childCount, key);
                if (hit == keys + node->childCount || *hit != key) break;
                const Node& child = nodes_[static_cast<std::size_t>(children_[static_cast<std::size_t>(node->childStart + (hit - keys))])];
                const auto label = static_cast<std::size_t>(child.labelLength);
                if (depth + label > length) break;
                const char* at = trie.fromEnd ? path + (length - depth - label) : path + depth;
                if (!kernelNormalisedEqual(at, labels_.data() + child.labelOffset, label)) break;
                depth += label;
                node = &child;
            }
        }
    }

    std::vector<Node> nodes_;
    std::vector<std::uint8_t> childKeys_;
    std::vector<std::int32_t> children_;
    std::vector<char> labels_;
    std::vector<std::int32_t> terms_;
    std::vector<std::uint32_t> termEvents_;
    Trie prefixes_;
    Trie suffixes_;
    std::size_t patternCount_ = 0;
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
    KernelPathIndex pathIndex;  // over blob and patterns, built with them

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
