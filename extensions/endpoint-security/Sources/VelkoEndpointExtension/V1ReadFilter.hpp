#pragma once
// The read filter: a fixed rule (revision 1) that decides which file opens of watched agent
// processes are worth recording while the daemon has armed it. Reads outside the workspaces, in
// package caches or on noisy paths, and reads of processes without an agent platform, are dropped;
// reads of sensitive files are always kept. Classification works on the path's bytes in place.
#include <array>
#include <cstddef>
#include <map>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ControlEnvelope.hpp"
#include "KernelPolicyError.hpp"
#include "ProcessKey.hpp"
#include "velko/platform/Json.hpp"

namespace velko::endpoint {

// Counter name to value, as the heartbeat's event_counts carries them.
using EventCountMap = std::map<std::string, std::int64_t>;

namespace V1ReadFilter {

inline constexpr std::int64_t ruleVersion = 1;
inline constexpr std::uint64_t tickIntervalNanos = 10'000'000'000ULL;
inline constexpr std::size_t livenessCapacity = 4096;
inline constexpr std::uint64_t minPruneSpacingNanos = 625'000'000ULL;
// Paths up to this length are lowered on the stack; longer ones use the heap.
inline constexpr std::size_t stackLowerBytes = 1024;

// One of the rule's six lists, in rule order.
struct RuleList {
    std::string_view name;
    std::span<const std::string_view> entries;
};
// sensitive, persistence, self_tooling, workspace_roots, pkg_cache, noisy.
std::span<const RuleList> ruleLists();

// Non-ASCII scalars whose simple lowercase mapping is an ASCII letter.
struct LowerEntry {
    char32_t scalar;
    std::uint8_t ascii;
};
inline constexpr std::array<LowerEntry, 2> lowerToASCII = {{{0x0130, 0x69}, {0x212A, 0x6B}}};

bool hasBytePrefix(std::string_view haystack, std::string_view prefix) noexcept;
bool hasByteSuffix(std::string_view haystack, std::string_view suffix) noexcept;
bool containsBytes(std::string_view haystack, std::string_view needle) noexcept;

struct PathNeedle {
    enum class Kind { empty, directory, file, bareName };
    std::string bytes;
    Kind kind;

    static Kind kindOf(std::string_view bytes) noexcept;
    // Path semantics for one needle (see NeedleSet).
    bool matches(std::string_view haystack) const noexcept;
};

// One compiled list. Needles that start with "/" are indexed by their second byte, so each "/" of
// a path is compared only with the needles that can start there.
class NeedleSet {
public:
    enum class Semantics { substring, path };

    NeedleSet(std::span<const std::string_view> entries, Semantics semantics);

    bool anyHit(std::string_view haystack) const noexcept;
    bool slashHit(std::string_view haystack) const noexcept;

    Semantics semantics() const noexcept { return semantics_; }
    const std::vector<PathNeedle>& needles() const noexcept { return needles_; }
    // offsets()[b] .. offsets()[b + 1] delimit bucket b in slashPositions().
    const std::array<std::uint32_t, 257>& offsets() const noexcept { return offsets_; }
    const std::vector<std::uint32_t>& slashPositions() const noexcept { return slashPositions_; }
    const std::vector<std::uint32_t>& otherPositions() const noexcept { return otherPositions_; }

private:
    Semantics semantics_;
    std::vector<PathNeedle> needles_;
    std::array<std::uint32_t, 257> offsets_{};
    std::vector<std::uint32_t> slashPositions_;
    std::vector<std::uint32_t> otherPositions_;
};

struct LowerSequence {
    std::string utf8;
    std::uint8_t ascii;
};

struct Compiled {
    NeedleSet sensitive;
    NeedleSet persistence;
    NeedleSet selfTooling;
    std::vector<std::string_view> workspaceRoots;
    NeedleSet pkgCache;
    NeedleSet noisy;
    std::vector<LowerSequence> lower;
    std::array<bool, 256> lowerLead{};
};
// Built once, on first use (thread-safe).
const Compiled& compiled();

// The rule as canonical text, and the lowercase hex SHA-256 of its bytes.
const std::string& ruleCanonical();
const std::string& ruleDigest();

// Lowers ASCII letters and the two scalars of lowerToASCII; other bytes are copied. `out` must
// hold at least input.size() bytes. Returns the number of bytes written.
std::size_t goLower(std::string_view input, char* out) noexcept;
// The sensitive-target judgement on an already lowered path.
bool judgeLowered(std::string_view lowered) noexcept;
bool isSensitiveTarget(std::string_view utf8);

enum class DropReason { noPlatform, outsideWorkspace, pkgCache, noisyPath };
std::string_view rawValue(DropReason reason) noexcept;

// Why a read is dropped, or nothing when it is kept. `platform` is empty when unknown.
std::optional<DropReason> dropReason(std::string_view path, std::string_view platform);

}  // namespace V1ReadFilter

// Per-process table of dropped reads: one dropped read per process and tick interval still goes
// through as a liveness tick, and the next read that goes through reports how many were elided.
// Not locked: it lives inside V1ReadFilterState under its owner's lock. Clock readings are raw
// monotonic nanoseconds supplied by the caller.
class V1ReadLiveness {
public:
    struct Entry {
        std::optional<std::uint64_t> lastForward;  // absent for an entry handed over by an exec
        std::int64_t pending = 0;
        bool operator==(const Entry&) const = default;
    };

    struct Dropped {
        bool suppress = false;
        std::int64_t elided = 0;  // for a tick: reads elided before it
        bool tableFull = false;
        static Dropped suppressed() { return {true, 0, false}; }
        static Dropped tick(std::int64_t elided, bool tableFull) { return {false, elided, tableFull}; }
        bool operator==(const Dropped&) const = default;
    };

    Dropped admitDropped(const ProcessKey& key, std::uint64_t now);
    std::int64_t takeForKept(const ProcessKey& key, std::uint64_t now);
    std::int64_t exited(const ProcessKey& key);
    void execed(const ProcessKey& from, const ProcessKey& to);
    // Pending reads lost by prunes since the last call; resets the total.
    std::int64_t takeEvictedPending();

    std::size_t size() const { return entries_.size(); }
    std::uint64_t prunes() const { return prunes_; }
    std::uint64_t nextPruneAt() const { return nextPruneAt_; }
    std::optional<Entry> entry(const ProcessKey& key) const;

private:
    bool isLive(const Entry& e, std::uint64_t now) const;
    void pruneIfAnyCanBeDue(std::uint64_t now);

    std::unordered_map<ProcessKey, Entry> entries_;
    std::uint64_t nextPruneAt_ = 0;
    std::uint64_t prunes_ = 0;
    std::int64_t evictedPendingTotal_ = 0;
};

struct V1ReadFilterGate {
    enum class Outcome { armed, refused, disarmed, disarmedOnDisconnect, disarmedUnauthenticated };
    static std::string_view name(Outcome outcome);
    bool armed = false;
};

struct V1ReadFilterCounts {
    std::uint64_t noPlatform = 0;
    std::uint64_t outsideWorkspace = 0;
    std::uint64_t pkgCache = 0;
    std::uint64_t noisyPath = 0;
    std::uint64_t livenessTicks = 0;
    std::uint64_t tickTableFull = 0;
    std::uint64_t elidedExitUnsent = 0;
    std::uint64_t elidedEvicted = 0;
    std::uint64_t gateArmed = 0;
    std::uint64_t gateRefused = 0;
    std::uint64_t gateDisarmed = 0;
    std::uint64_t gateDisarmedOnDisconnect = 0;
    std::uint64_t gateDisarmedUnauthenticated = 0;

    void noteDrop(V1ReadFilter::DropReason reason);
    void noteGate(V1ReadFilterGate::Outcome outcome);
    // Sets all thirteen keys, each clamped to the largest signed 64-bit value.
    void merge(EventCountMap& into) const;
    bool operator==(const V1ReadFilterCounts&) const = default;
};

struct V1ReadFilterGateReport {
    bool armed = false;
    std::int64_t ruleVersion = V1ReadFilter::ruleVersion;
    // {"armed":false,"rule_version":1}
    std::string json() const;
};

// One decoded v1_read_filter control body.
struct V1ReadFilterControl {
    class ParseError {
    public:
        enum class Case { badBody, unsupportedVersion };
        static ParseError badBody(std::string key) { return {Case::badBody, std::move(key)}; }
        static ParseError unsupportedVersion() { return {Case::unsupportedVersion, {}}; }
        Case kind() const { return case_; }
        const std::string& key() const { return key_; }
        // badBody("armed"), unsupportedVersion
        std::string describe() const;
        bool operator==(const ParseError&) const = default;

    private:
        ParseError(Case c, std::string key) : case_(c), key_(std::move(key)) {}
        Case case_;
        std::string key_;
    };

    std::int64_t ruleVersion = 0;
    bool armed = false;
    bool operator==(const V1ReadFilterControl&) const = default;

    // `body` is the envelope's body object (it also carries "type").
    static std::variant<V1ReadFilterControl, ParseError> parse(const platform::json::Json& body);
};

// Opens v1_read_filter control frames.
class V1ReadFilterFrameDecoder {
public:
    using Error = std::variant<KernelPolicyError, V1ReadFilterControl::ParseError>;
    // A control; nothing (not an envelope, or another body type); or the error.
    using Result = std::variant<std::monostate, V1ReadFilterControl, Error>;

    explicit V1ReadFilterFrameDecoder(SecretProvider secretProvider) : secretProvider_(std::move(secretProvider)) {}

    Result decode(std::span<const std::uint8_t> frame) const;
    Result decode(std::string_view frame) const { return decode(platform::crypto::bytesOf(frame)); }

private:
    SecretProvider secretProvider_;
};

// The text form of a decoder error, as the rejection log line shows it.
std::string describe(const V1ReadFilterFrameDecoder::Error& error);

// The read filter's changing state. Its owner guards it with one lock; these operations expect
// that lock to be held and do no logging themselves.
struct V1ReadFilterState {
    V1ReadFilterCounts counts;
    V1ReadLiveness liveness;
    V1ReadFilterGate gate;

    // Arms exactly for armed=true with the compiled revision; counts the outcome.
    V1ReadFilterGate::Outcome applyControl(const V1ReadFilterControl& control);
    void reject();                 // a malformed read-filter frame
    void disarmUnauthenticated();  // any control frame with a bad MAC
    void disarmOnDisconnect();     // every loss of the daemon connection
};

// Log line of an applied control.
std::string v1ReadFilterAppliedLogLine(V1ReadFilterGate::Outcome outcome, const V1ReadFilterControl& control);

}  // namespace velko::endpoint
