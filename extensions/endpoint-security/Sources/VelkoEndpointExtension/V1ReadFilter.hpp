#pragma once
// The read filter: a fixed rule (revision 1) that decides which file opens of watched agent
// processes are worth recording while the daemon has armed it. Reads outside the workspaces, in
// package caches or on noisy paths, and reads of processes without an agent platform, are dropped;
// reads of sensitive files are always kept. Classification works on the path's bytes in place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::endpoint {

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

}  // namespace velko::endpoint
