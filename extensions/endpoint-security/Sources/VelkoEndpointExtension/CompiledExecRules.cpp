#include "CompiledExecRules.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velko::endpoint {

namespace {

std::string_view basenameOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool bytesEqual(const std::uint8_t* a, std::string_view b, std::size_t length) {
    return b.size() == length && (length == 0 || std::memcmp(a, b.data(), length) == 0);
}

// One bit per rule; on the stack up to 4096 rules for the two sets together, else on the heap.
class RuleBits {
public:
    explicit RuleBits(std::size_t words) : words_(words) {
        if (words > kInline) {
            heap_ = std::make_unique<std::uint64_t[]>(words);
            bits_ = heap_.get();
        } else {
            bits_ = inline_;
            std::fill(inline_, inline_ + words, 0);
        }
    }
    void set(std::size_t i) { bits_[i >> 6] |= std::uint64_t{1} << (i & 63); }
    bool test(std::size_t i) const { return (bits_[i >> 6] >> (i & 63)) & 1; }
    std::size_t words() const { return words_; }
    std::uint64_t* data() { return bits_; }
    const std::uint64_t* data() const { return bits_; }

private:
    static constexpr std::size_t kInline = 64;
    std::size_t words_;
    std::uint64_t inline_[kInline];
    std::unique_ptr<std::uint64_t[]> heap_;
    std::uint64_t* bits_;
};


// Per-call scratch space: inline up to N elements, else taken from the heap for the call. The
// inline part is left uninitialised; callers set what they read.
template <typename T, std::size_t N>
class CallBuffer {
public:
    explicit CallBuffer(std::size_t n) {
        if (n > N) {
            heap_ = std::make_unique<T[]>(n);
            data_ = heap_.get();
        } else {
            data_ = inline_;
        }
    }
    CallBuffer(const CallBuffer&) = delete;
    CallBuffer& operator=(const CallBuffer&) = delete;
    T* data() { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }

private:
    T inline_[N];
    std::unique_ptr<T[]> heap_;
    T* data_;
};

// Copies an argument into the line. Arguments are mostly a few bytes long, where a call of
// memcpy, or the string instruction that the compiler inlines for it, costs more than the copy:
// up to 16 bytes are two overlapping fixed-size moves.
void copyShort(std::uint8_t* to, const char* from, std::size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
    }
}

bool testBit(const std::uint64_t* bits, std::size_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }
void setBit(std::uint64_t* bits, std::size_t i) { bits[i >> 6] |= std::uint64_t{1} << (i & 63); }

std::uint64_t wordHash(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (const char c : bytes) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

ExecIdentitySpec ExecIdentitySpec::team(std::string signingID, std::string team) {
    ExecIdentitySpec s;
    s.kind = Kind::team;
    s.signingID = std::move(signingID);
    s.teamID = std::move(team);
    return s;
}

ExecIdentitySpec ExecIdentitySpec::platform(std::string signingID) {
    ExecIdentitySpec s;
    s.kind = Kind::platform;
    s.signingID = std::move(signingID);
    return s;
}

ExecIdentitySpec ExecIdentitySpec::cdhash(const std::array<std::uint8_t, 20>& hash) {
    ExecIdentitySpec s;
    s.kind = Kind::cdhash;
    s.hash = hash;
    return s;
}

std::optional<ExecRuleSpec::Act> ExecRuleSpec::actFromRaw(std::uint8_t raw) {
    switch (raw) {
        case 0: return Act::deny;
        case 1: return Act::denyGrant;
        default: return std::nullopt;
    }
}

// ---- token glob ----

ExecTokenGlob::Compiled ExecTokenGlob::compile(std::string_view token) {
    Compiled out;
    out.meta.reserve(token.size());
    out.byte.reserve(token.size());
    for (std::size_t i = 0; i < token.size();) {
        const auto c = static_cast<std::uint8_t>(token[i]);
        if (c == '*' || c == '?') {
            out.meta.push_back(c);
            out.byte.push_back(0);
            i += 1;
        } else if (c == '\\' && i + 1 < token.size() && (token[i + 1] == '*' || token[i + 1] == '?')) {
            out.meta.push_back(0);
            out.byte.push_back(static_cast<std::uint8_t>(token[i + 1]));
            i += 2;
        } else {
            out.meta.push_back(0);
            out.byte.push_back(c);
            i += 1;
        }
    }
    return out;
}

bool ExecTokenGlob::matches(const std::uint8_t* meta, const std::uint8_t* byte, std::size_t count,
                            std::string_view argument) {
    std::size_t p = 0, s = 0;
    std::size_t star = SIZE_MAX, mark = 0;
    const auto* a = reinterpret_cast<const std::uint8_t*>(argument.data());
    while (s < argument.size()) {
        if (p < count && (meta[p] == '?' || (meta[p] == 0 && byte[p] == a[s]))) {
            ++p;
            ++s;
        } else if (p < count && meta[p] == '*') {
            star = p;
            mark = s;
            ++p;
        } else if (star != SIZE_MAX) {
            ++mark;
            s = mark;
            p = star + 1;
        } else {
            return false;
        }
    }
    while (p < count && meta[p] == '*') ++p;
    return p == count;
}

// ---- automaton ----

AhoCorasick::AhoCorasick() : AhoCorasick(std::vector<std::pair<std::string, std::uint16_t>>{}) {}

AhoCorasick::AhoCorasick(const std::vector<std::pair<std::string, std::uint16_t>>& patterns,
                         std::size_t denseEntries) {
    // Trie with ordered edge maps, flattened below.
    std::vector<std::map<std::uint8_t, std::int32_t>> edges(1);
    std::vector<std::vector<std::uint16_t>> outputs(1);
    for (const auto& [word, rule] : patterns) {
        if (word.empty()) continue;
        maxWordLength_ = std::max(maxWordLength_, word.size());
        std::int32_t state = 0;
        for (const char ch : word) {
            const auto c = static_cast<std::uint8_t>(ch);
            auto& from = edges[static_cast<std::size_t>(state)];
            auto it = from.find(c);
            if (it == from.end()) {
                const auto created = static_cast<std::int32_t>(edges.size());
                from.emplace(c, created);
                edges.emplace_back();
                outputs.emplace_back();
                state = created;
            } else {
                state = it->second;
            }
        }
        auto& out = outputs[static_cast<std::size_t>(state)];
        if (std::find(out.begin(), out.end(), rule) == out.end()) out.push_back(rule);
    }

    const auto n = edges.size();
    stateCount = static_cast<std::int32_t>(n);
    fail.assign(n, 0);
    dictLink.assign(n, -1);
    std::deque<std::int32_t> queue;
    for (const auto& [c, child] : edges[0]) queue.push_back(child);
    while (!queue.empty()) {
        const auto r = queue.front();
        queue.pop_front();
        for (const auto& [b, s] : edges[static_cast<std::size_t>(r)]) {
            std::int32_t f = fail[static_cast<std::size_t>(r)];
            while (f != 0 && !edges[static_cast<std::size_t>(f)].contains(b)) f = fail[static_cast<std::size_t>(f)];
            // Children of the root start from the root itself (fail[r] = 0 for r = 0 too).
            std::int32_t target = 0;
            if (r != 0) {
                const auto& fe = edges[static_cast<std::size_t>(f)];
                auto it = fe.find(b);
                if (it != fe.end() && it->second != s) target = it->second;
            }
            fail[static_cast<std::size_t>(s)] = target;
            dictLink[static_cast<std::size_t>(s)] =
                !outputs[static_cast<std::size_t>(target)].empty() ? target : dictLink[static_cast<std::size_t>(target)];
            queue.push_back(s);
        }
    }

    rootNext.fill(0);
    for (const auto& [c, child] : edges[0]) rootNext[c] = child;
    edgeStart.resize(n);
    edgeCount.resize(n);
    outStart.resize(n);
    outCount.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        edgeStart[i] = static_cast<std::int32_t>(edgeByte.size());
        edgeCount[i] = static_cast<std::int32_t>(edges[i].size());
        for (const auto& [b, t] : edges[i]) {
            edgeByte.push_back(b);
            edgeTarget.push_back(t);
        }
        outStart[i] = static_cast<std::int32_t>(outRule.size());
        outCount[i] = static_cast<std::int32_t>(outputs[i].size());
        outRule.insert(outRule.end(), outputs[i].begin(), outputs[i].end());
    }
    // The root's dictionary link and failure stay as initialised (-1 and 0).
    buildDense(denseEntries);
    buildSieve(patterns);
}

void AhoCorasick::buildSieve(const std::vector<std::pair<std::string, std::uint16_t>>& patterns) {
    pairEnd_.fill(0);
    singleByte_.fill(false);
    longestByPair_.clear();
    // Sifting walks only the dense rows, and keeps lengths in 16 bits.
    sifted_ = allRows_ && stateCount > 1 && maxWordLength_ <= 0xffff;
    if (!sifted_) return;
    std::map<std::uint16_t, std::uint16_t> longest;  // pair -> longest word of two bytes or more
    for (const auto& [word, rule] : patterns) {
        const auto n = word.size();
        if (n == 0) continue;
        const auto last = static_cast<std::uint8_t>(word[n - 1]);
        if (n == 1) {
            singleByte_[last] = true;
            for (std::uint32_t before = 0; before < 256; ++before) {
                const std::uint32_t pair = before << 8 | last;
                pairEnd_[pair >> 6] |= std::uint64_t{1} << (pair & 63);
            }
            continue;
        }
        const auto pair = static_cast<std::uint16_t>(static_cast<std::uint8_t>(word[n - 2]) << 8 | last);
        pairEnd_[pair >> 6] |= std::uint64_t{1} << (pair & 63);
        auto& l = longest[pair];
        l = std::max(l, static_cast<std::uint16_t>(n));
    }
    // The byte sets of the wide sieve: byte x is in a set when bit (x >> 4) & 7 of entry
    // (x & 15) + 16 * (x >> 7) is set.
    lastByteSet_.fill(0);
    beforeByteSet_.fill(0);
    auto add = [](std::array<std::uint8_t, 32>& set, std::uint32_t x) {
        set[(x & 15) + 16 * (x >> 7)] |= static_cast<std::uint8_t>(1u << ((x >> 4) & 7));
    };
    for (std::uint32_t pair = 0; pair < 65536; ++pair) {
        if (((pairEnd_[pair >> 6] >> (pair & 63)) & 1) == 0) continue;
        add(beforeByteSet_, pair >> 8);
        add(lastByteSet_, pair & 0xff);
    }
#if defined(__x86_64__)
    wide_ = __builtin_cpu_supports("avx2");
#endif

    std::size_t slots = 16;
    while (slots < 2 * longest.size()) slots *= 2;
    longestByPair_.assign(slots, 0);
    for (const auto& [pair, length] : longest) {
        std::size_t at = (pair * 0x9E3779B1u) >> 16 & (slots - 1);
        while (longestByPair_[at] != 0) at = (at + 1) & (slots - 1);
        longestByPair_[at] = static_cast<std::uint32_t>(pair) << 16 | length;
    }
}

std::size_t AhoCorasick::longestEndingIn(std::uint8_t before, std::uint8_t last) const {
    const std::uint32_t pair = static_cast<std::uint32_t>(before) << 8 | last;
    const std::size_t mask = longestByPair_.size() - 1;
    std::size_t longest = singleByte_[last] ? 1 : 0;
    for (std::size_t at = (pair * 0x9E3779B1u) >> 16 & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = longestByPair_[at];
        if (slot == 0) break;
        if (slot >> 16 == pair) {
            longest = std::max<std::size_t>(longest, slot & 0xffff);
            break;
        }
    }
    return longest;
}

std::size_t AhoCorasick::nextEnd(const std::uint8_t* text, std::size_t at, std::size_t length) const {
    return wide_ ? nextEndWide(text, at, length) : nextEndNarrow(text, at, length);
}

std::size_t AhoCorasick::nextEndNarrow(const std::uint8_t* text, std::size_t at, std::size_t length) const {
    // Eight positions a round, their bitmap loads independent of each other.
    while (at + 8 <= length) {
        std::uint32_t hits = 0;
        for (std::size_t k = 0; k < 8; ++k) hits |= static_cast<std::uint32_t>(pairEnds(text[at + k - 1], text[at + k])) << k;
        if (hits != 0) return at + static_cast<std::size_t>(__builtin_ctz(hits));
        at += 8;
    }
    while (at < length && !pairEnds(text[at - 1], text[at])) ++at;
    return at;
}

#if defined(__x86_64__)
namespace {

// Nonzero in each byte of `x` that is in the set (see AhoCorasick::lastByteSet_).
__attribute__((target("avx2"))) inline __m256i inByteSet(__m256i x, __m256i lowHalf, __m256i highHalf) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i bitOfHigh = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128,
                                               1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m256i low = _mm256_and_si256(x, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
    // Bytes from 0x80 up take the second table.
    const __m256i entry = _mm256_blendv_epi8(_mm256_shuffle_epi8(lowHalf, low), _mm256_shuffle_epi8(highHalf, low), x);
    return _mm256_and_si256(entry, _mm256_shuffle_epi8(bitOfHigh, high));
}

__attribute__((target("avx2"))) __m256i byteSetHalf(const std::uint8_t* sixteen) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sixteen)));
}

}  // namespace

__attribute__((target("avx2"))) std::size_t AhoCorasick::nextEndWide(const std::uint8_t* text, std::size_t at,
                                                                     std::size_t length) const {
    const __m256i lastLow = byteSetHalf(lastByteSet_.data()), lastHigh = byteSetHalf(lastByteSet_.data() + 16);
    const __m256i beforeLow = byteSetHalf(beforeByteSet_.data()), beforeHigh = byteSetHalf(beforeByteSet_.data() + 16);
    while (at + 32 <= length) {
        const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
        const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at - 1));
        const __m256i zero = _mm256_setzero_si256();
        // A position is kept when neither of its two bytes is outside its set.
        const __m256i out = _mm256_or_si256(_mm256_cmpeq_epi8(inByteSet(last, lastLow, lastHigh), zero),
                                            _mm256_cmpeq_epi8(inByteSet(before, beforeLow, beforeHigh), zero));
        auto maybe = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(out));
        for (; maybe != 0; maybe &= maybe - 1) {
            const std::size_t end = at + static_cast<std::size_t>(__builtin_ctz(maybe));
            if (pairEnds(text[end - 1], text[end])) return end;
        }
        at += 32;
    }
    return nextEndNarrow(text, at, length);
}
#else
std::size_t AhoCorasick::nextEndWide(const std::uint8_t* text, std::size_t at, std::size_t length) const {
    return nextEndNarrow(text, at, length);
}
#endif

std::vector<std::size_t> AhoCorasick::siftedEnds(const std::uint8_t* text, std::size_t length, bool wide) const {
    std::vector<std::size_t> ends;
    if (!sifted_ || length == 0) return ends;
    auto next = [&](std::size_t at) {
        return wide && wide_ ? nextEndWide(text, at, length) : nextEndNarrow(text, at, length);
    };
    if (singleByte_[text[0]]) ends.push_back(0);
    for (std::size_t at = next(1); at < length; at = next(at + 1)) ends.push_back(at);
    return ends;
}

void AhoCorasick::buildDense(std::size_t denseEntries) {
    // Every byte that some word holds is a class of its own; all other bytes share class 0, on
    // which every state goes back to the root.
    byteClass_.fill(0);
    classCount_ = 1;
    for (const auto b : edgeByte)
        if (byteClass_[b] == 0) byteClass_[b] = static_cast<std::uint8_t>(classCount_++);
    std::array<std::uint8_t, 256> classByte{};  // one byte of each class
    for (std::size_t b = 0; b < 256; ++b)
        if (byteClass_[b] != 0) classByte[byteClass_[b]] = static_cast<std::uint8_t>(b);

    // Rows in breadth-first order, so that a state with a row has its failure state in a row too.
    const auto n = static_cast<std::size_t>(stateCount);
    std::vector<std::int32_t> order;
    order.reserve(n);
    order.push_back(0);
    for (std::size_t q = 0; q < order.size(); ++q) {
        const auto s = static_cast<std::size_t>(order[q]);
        for (std::int32_t e = 0; e < edgeCount[s]; ++e)
            order.push_back(edgeTarget[static_cast<std::size_t>(edgeStart[s] + e)]);
    }
    const std::size_t rows = std::max<std::size_t>(1, std::min(n, denseEntries / classCount_));
    rowOf_.assign(n, -1);
    rowState_.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(rows));
    allRows_ = rows == n;
    for (std::size_t r = 0; r < rows; ++r)
        rowOf_[static_cast<std::size_t>(order[r])] = static_cast<std::int32_t>(r * classCount_);

    auto entryFor = [&](std::int32_t target) {
        const auto t = static_cast<std::size_t>(target);
        const bool reports = outCount[t] > 0 || dictLink[t] >= 0;
        const std::uint32_t flags = reports ? kHasOutput : 0;
        if (rowOf_[t] >= 0) return flags | static_cast<std::uint32_t>(rowOf_[t]);
        return flags | kNoRow | static_cast<std::uint32_t>(target);
    };
    dense_.assign(rows * classCount_, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const auto s = static_cast<std::size_t>(order[r]);
        std::uint32_t* row = dense_.data() + r * classCount_;
        for (std::uint32_t k = 0; k < classCount_; ++k) {
            if (k == 0) {
                row[k] = entryFor(0);
                continue;
            }
            const std::uint8_t c = classByte[k];
            std::int32_t target = -1;
            const auto start = static_cast<std::size_t>(edgeStart[s]);
            for (std::size_t e = start; e < start + static_cast<std::size_t>(edgeCount[s]); ++e)
                if (edgeByte[e] == c) target = edgeTarget[e];
            if (target < 0) {
                // No edge of its own: the failure state's transition, already in its row.
                target = s == 0 ? 0 : stateOfEntry(dense_[static_cast<std::size_t>(rowOf_[static_cast<std::size_t>(fail[s])]) + k]);
            }
            row[k] = entryFor(target);
        }
    }
}

std::int32_t AhoCorasick::stateOfEntry(std::uint32_t entry) const {
    if ((entry & kNoRow) != 0) return static_cast<std::int32_t>(entry & kIndexMask);
    return rowState_[(entry & kIndexMask) / classCount_];
}

std::int32_t AhoCorasick::sparseNext(std::int32_t state, std::uint8_t c) const {
    while (rowOf_[static_cast<std::size_t>(state)] < 0) {
        const auto i = static_cast<std::size_t>(state);
        const auto start = static_cast<std::size_t>(edgeStart[i]);
        const auto end = start + static_cast<std::size_t>(edgeCount[i]);
        for (std::size_t e = start; e < end; ++e) {
            const auto b = edgeByte[e];
            if (b == c) return edgeTarget[e];
            if (b > c) break;
        }
        state = fail[i];
    }
    return stateOfEntry(dense_[static_cast<std::size_t>(rowOf_[static_cast<std::size_t>(state)]) + byteClass_[c]]);
}

std::int32_t AhoCorasick::step(std::int32_t state, std::uint8_t c) const {
    while (state != 0) {
        const auto i = static_cast<std::size_t>(state);
        const auto start = static_cast<std::size_t>(edgeStart[i]);
        const auto end = start + static_cast<std::size_t>(edgeCount[i]);
        for (std::size_t e = start; e < end; ++e) {
            const auto b = edgeByte[e];
            if (b == c) return edgeTarget[e];
            if (b > c) break;
        }
        state = fail[i];
    }
    return rootNext[c];
}

// ---- compiled rules ----

CompiledExecRules::CompiledExecRules(std::vector<ExecRuleSpec> rules) {
    std::vector<std::pair<std::string, std::uint16_t>> words;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto& rule = rules[i];
        ruleIDs_.push_back(rule.id);
        Meta meta;
        meta.tiers = rule.tiers;
        meta.act = static_cast<std::uint8_t>(rule.act);
        meta.hasArgv = !rule.argv.empty();

        meta.binStart = static_cast<std::int32_t>(bins_.size());
        for (const auto& word : rule.bins) {
            bins_.push_back({static_cast<std::int32_t>(blob_.size()), static_cast<std::int32_t>(word.size()),
                             !word.empty() && word[0] == '/'});
            blob_.insert(blob_.end(), word.begin(), word.end());
        }
        meta.binCount = static_cast<std::int32_t>(rule.bins.size());

        for (const auto& word : rule.argv) words.emplace_back(word, static_cast<std::uint16_t>(i));

        meta.idStart = static_cast<std::int32_t>(pins_.size());
        for (const auto& id : rule.identities) {
            const auto b = static_cast<std::int32_t>(blob_.size());
            Pin pin;
            pin.kind = static_cast<std::uint8_t>(id.kind);
            pin.sigOffset = b;
            switch (id.kind) {
                case ExecIdentitySpec::Kind::team:
                    pin.sigLength = static_cast<std::int32_t>(id.signingID.size());
                    pin.teamOffset = b + pin.sigLength;
                    pin.teamLength = static_cast<std::int32_t>(id.teamID.size());
                    blob_.insert(blob_.end(), id.signingID.begin(), id.signingID.end());
                    blob_.insert(blob_.end(), id.teamID.begin(), id.teamID.end());
                    break;
                case ExecIdentitySpec::Kind::platform:
                    pin.sigLength = static_cast<std::int32_t>(id.signingID.size());
                    blob_.insert(blob_.end(), id.signingID.begin(), id.signingID.end());
                    break;
                case ExecIdentitySpec::Kind::cdhash:
                    pin.sigLength = 20;
                    blob_.insert(blob_.end(), id.hash.begin(), id.hash.end());
                    break;
            }
            pins_.push_back(pin);
        }
        meta.idCount = static_cast<std::int32_t>(rule.identities.size());

        meta.tokStart = static_cast<std::int32_t>(toks_.size());
        for (const auto& token : rule.tokens) {
            auto compiled = ExecTokenGlob::compile(token);
            Tok tok;
            tok.elemStart = static_cast<std::int32_t>(tokMeta_.size());
            tok.elemCount = static_cast<std::int32_t>(compiled.meta.size());
            tok.literal = std::all_of(compiled.meta.begin(), compiled.meta.end(), [](std::uint8_t m) { return m == 0; });
            toks_.push_back(tok);
            tokMeta_.insert(tokMeta_.end(), compiled.meta.begin(), compiled.meta.end());
            tokByte_.insert(tokByte_.end(), compiled.byte.begin(), compiled.byte.end());
        }
        meta.tokCount = static_cast<std::int32_t>(rule.tokens.size());

        meta.identityOnlyBlock = rule.act == ExecRuleSpec::Act::deny && !rule.identities.empty() &&
                                 rule.argv.empty() && rule.tokens.empty();
        anyArgv_ = anyArgv_ || meta.hasArgv;
        anyTokens_ = anyTokens_ || !rule.tokens.empty();
        anyIdentityOnlyBlock_ = anyIdentityOnlyBlock_ || meta.identityOnlyBlock;
        patternCount_ += static_cast<std::int64_t>(rule.bins.size() + rule.argv.size() + rule.identities.size() +
                                                   rule.tokens.size());
        metas_.push_back(meta);
    }
    automaton_ = AhoCorasick(words);
    specs_ = std::move(rules);
    buildBinIndex();
    buildTokenFilter();
}

void CompiledExecRules::buildBinIndex() {
    const std::size_t words = (metas_.size() + 63) / 64;
    identityRules_.assign(words, 0);
    argvRules_.assign(words, 0);
    tokenRules_.assign(words, 0);
    anyTier_.assign(words, 0);
    tierBit_.assign(8 * words, 0);
    std::unordered_map<std::string_view, std::size_t> keyOf;
    std::vector<std::vector<std::int32_t>> abs, rel;
    for (std::size_t i = 0; i < metas_.size(); ++i) {
        const Meta& meta = metas_[i];
        if (meta.idCount > 0) setBit(identityRules_.data(), i);
        if (meta.hasArgv) setBit(argvRules_.data(), i);
        if (meta.tokCount > 0) setBit(tokenRules_.data(), i);
        if (meta.tiers == 0 || (meta.tiers & 7) == 7) setBit(anyTier_.data(), i);
        for (std::size_t b = 0; b < 8; ++b)
            if ((meta.tiers >> b) & 1) setBit(tierBit_.data() + b * words, i);
        for (std::int32_t k = 0; k < meta.binCount; ++k) {
            const Bin& bin = bins_[static_cast<std::size_t>(meta.binStart + k)];
            const std::string_view word(reinterpret_cast<const char*>(blob_.data()) + bin.offset,
                                        static_cast<std::size_t>(bin.length));
            auto [it, added] = keyOf.emplace(word, binKeys_.size());
            if (added) {
                binKeys_.push_back({wordHash(word), bin.offset, bin.length, 0, 0, 0, 0});
                abs.emplace_back();
                rel.emplace_back();
            }
            auto& list = bin.absolute ? abs[it->second] : rel[it->second];
            if (list.empty() || list.back() != static_cast<std::int32_t>(i)) list.push_back(static_cast<std::int32_t>(i));
        }
    }
    for (std::size_t k = 0; k < binKeys_.size(); ++k) {
        BinKey& key = binKeys_[k];
        key.absStart = static_cast<std::int32_t>(binRules_.size());
        key.absCount = static_cast<std::int32_t>(abs[k].size());
        binRules_.insert(binRules_.end(), abs[k].begin(), abs[k].end());
        key.relStart = static_cast<std::int32_t>(binRules_.size());
        key.relCount = static_cast<std::int32_t>(rel[k].size());
        binRules_.insert(binRules_.end(), rel[k].begin(), rel[k].end());
        auto asBits = [&](const std::vector<std::int32_t>& list) {
            if (list.size() <= words) return std::int32_t{-1};
            const auto at = static_cast<std::int32_t>(binBits_.size());
            binBits_.resize(binBits_.size() + words, 0);
            for (const auto rule : list) setBit(binBits_.data() + at, static_cast<std::size_t>(rule));
            return at;
        };
        key.absBits = asBits(abs[k]);
        key.relBits = asBits(rel[k]);
    }
    std::size_t slots = 16;
    while (slots < 2 * binKeys_.size()) slots *= 2;
    binSlots_.assign(slots, -1);
    for (std::size_t k = 0; k < binKeys_.size(); ++k) {
        std::size_t at = binKeys_[k].hash & (slots - 1);
        while (binSlots_[at] >= 0) at = (at + 1) & (slots - 1);
        binSlots_[at] = static_cast<std::int32_t>(k);
    }
}

const CompiledExecRules::BinKey* CompiledExecRules::findBin(std::string_view word) const {
    if (binKeys_.empty()) return nullptr;
    const std::uint64_t h = wordHash(word);
    const std::size_t mask = binSlots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
        const std::int32_t k = binSlots_[at];
        if (k < 0) return nullptr;
        const BinKey& key = binKeys_[static_cast<std::size_t>(k)];
        if (key.hash == h && bytesEqual(blob_.data() + key.offset, word, static_cast<std::size_t>(key.length)))
            return &key;
    }
}

void CompiledExecRules::markBinRules(std::string_view candidate, std::uint64_t* bits) const {
    const std::size_t words = (metas_.size() + 63) / 64;
    auto mark = [&](std::int32_t start, std::int32_t count, std::int32_t asBits) {
        if (asBits >= 0) {
            for (std::size_t w = 0; w < words; ++w) bits[w] |= binBits_[static_cast<std::size_t>(asBits) + w];
            return;
        }
        for (std::int32_t k = 0; k < count; ++k) setBit(bits, static_cast<std::size_t>(binRules_[static_cast<std::size_t>(start + k)]));
    };
    if (const BinKey* whole = findBin(candidate)) mark(whole->absStart, whole->absCount, whole->absBits);
    if (const BinKey* base = findBin(basenameOf(candidate))) mark(base->relStart, base->relCount, base->relBits);
}

void CompiledExecRules::buildTokenFilter() {
    // Literal pieces: the maximal runs of literal elements of each token. A token can only match
    // an argument that holds each of its pieces, so it is tried only on arguments that hold its
    // anchor: of its pieces the one that the fewest tokens share, the longest among those.
    tokFilter_.assign(toks_.size(), TokFilter{});
    std::vector<std::vector<std::string>> piecesOf(toks_.size());
    std::unordered_map<std::string, std::int32_t> sharing;
    for (std::size_t i = 0; i < metas_.size(); ++i) {
        const Meta& meta = metas_[i];
        for (std::int32_t k = 0; k < meta.tokCount; ++k) {
            const auto t = static_cast<std::size_t>(meta.tokStart + k);
            const Tok& tok = toks_[t];
            TokFilter& f = tokFilter_[t];
            f.rule = static_cast<std::int32_t>(i);
            auto& pieces = piecesOf[t];
            std::string run;
            for (std::int32_t e = 0; e < tok.elemCount; ++e) {
                const auto at = static_cast<std::size_t>(tok.elemStart + e);
                if (tokMeta_[at] == 0) {
                    run.push_back(static_cast<char>(tokByte_[at]));
                    ++f.minLength;
                    continue;
                }
                if (tokMeta_[at] == '*') f.star = true;
                else ++f.minLength;
                if (!run.empty()) pieces.push_back(std::move(run));
                run.clear();
            }
            if (!run.empty()) pieces.push_back(std::move(run));
            std::sort(pieces.begin(), pieces.end());
            pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
            f.literalPieces = !pieces.empty();
            for (const auto& piece : pieces) ++sharing[piece];
        }
    }
    std::unordered_map<std::string, std::int32_t> pieceOf;
    std::vector<std::pair<std::string, std::uint16_t>> pieceWords;
    std::vector<std::vector<std::int32_t>> tokensOfPiece;
    for (std::size_t t = 0; t < toks_.size(); ++t) {
        const auto& pieces = piecesOf[t];
        if (pieces.empty()) {
            plainToks_.push_back(static_cast<std::int32_t>(t));  // only wildcards: the length decides
            continue;
        }
        const std::string* anchor = &pieces.front();
        for (const auto& piece : pieces) {
            const auto a = sharing[*anchor], p = sharing[piece];
            if (p < a || (p == a && piece.size() > anchor->size())) anchor = &piece;
        }
        auto [it, added] = pieceOf.emplace(*anchor, static_cast<std::int32_t>(pieceWords.size()));
        if (added) {
            // Piece numbers are the automaton's 16-bit outputs; a token beyond them is tried on
            // every argument instead.
            if (pieceWords.size() >= 65536) {
                pieceOf.erase(it);
                plainToks_.push_back(static_cast<std::int32_t>(t));
                continue;
            }
            pieceWords.emplace_back(*anchor, static_cast<std::uint16_t>(it->second));
            tokensOfPiece.emplace_back();
        }
        tokensOfPiece[static_cast<std::size_t>(it->second)].push_back(static_cast<std::int32_t>(t));
    }
    pieceAutomaton_ = AhoCorasick(pieceWords);
    for (const auto& tokens : tokensOfPiece) {
        pieceTokStart_.push_back(static_cast<std::int32_t>(pieceToks_.size()));
        pieceTokCount_.push_back(static_cast<std::int32_t>(tokens.size()));
        pieceToks_.insert(pieceToks_.end(), tokens.begin(), tokens.end());
    }
}

bool CompiledExecRules::identityMatches(const Meta& meta, const ExecTarget& target) const {
    const bool hasSig = execBytesPresent(target.signingID);
    const bool hasTeam = execBytesPresent(target.teamID);
    for (std::int32_t k = 0; k < meta.idCount; ++k) {
        const Pin& pin = pins_[static_cast<std::size_t>(meta.idStart + k)];
        const std::uint8_t* sig = blob_.data() + pin.sigOffset;
        switch (pin.kind) {
            case 0:
                if (hasSig && hasTeam && bytesEqual(sig, target.signingID, static_cast<std::size_t>(pin.sigLength)) &&
                    bytesEqual(blob_.data() + pin.teamOffset, target.teamID, static_cast<std::size_t>(pin.teamLength)))
                    return true;
                break;
            case 1:
                if (target.isPlatformBinary && hasSig &&
                    bytesEqual(sig, target.signingID, static_cast<std::size_t>(pin.sigLength)))
                    return true;
                break;
            case 2:
                if (target.cdhash != nullptr && pin.sigLength == 20 && std::memcmp(sig, target.cdhash, 20) == 0)
                    return true;
                break;
            default:
                break;
        }
    }
    return false;
}

bool CompiledExecRules::tokenMatches(std::size_t token, std::string_view argument) const {
    const TokFilter& f = tokFilter_[token];
    const auto n = static_cast<std::int64_t>(argument.size());
    if (n < f.minLength || (!f.star && n != f.minLength)) return false;
    if (!f.literalPieces) return true;  // only wildcards: the length decides
    const Tok& tok = toks_[token];
    const auto* m = tokMeta_.data() + tok.elemStart;
    const auto* b = tokByte_.data() + tok.elemStart;
    const auto count = static_cast<std::size_t>(tok.elemCount);
    return tok.literal ? bytesEqual(b, argument, count) : ExecTokenGlob::matches(m, b, count, argument);
}

template <typename Visit>
void CompiledExecRules::scanTokensImpl(const ExecArgvSource& argv, bool& truncated, const std::uint64_t* skip,
                                       Visit&& hit) const {
    const std::size_t count = argv.argumentCount();
    const std::size_t pieces = pieceTokStart_.size();
    const std::size_t pieceWords = (pieces + 63) / 64;
    // Per call, on the stack for every policy that the frame can carry: the rules matched on the
    // argument at hand, and the anchors seen in it.
    CallBuffer<std::int32_t, 1024> matched(toks_.size());
    CallBuffer<std::uint64_t, 64> seen(pieceWords);
    std::size_t running = 0;
    for (std::size_t j = 1; j < count; ++j) {
        const auto arg = argv.argument(j);
        const bool present = execBytesPresent(arg);
        if (j == 1) {
            running = present ? arg.size() : 0;
        } else {
            if (running >= kArgLineMax) {
                truncated = true;
                return;
            }
            running += 1 + (present ? arg.size() : 0);
        }
        if (running > kArgLineMax) {
            truncated = true;
            return;
        }
        if (!present) continue;

        std::size_t found = 0;
        auto tryToken = [&](std::int32_t t) {
            const auto rule = static_cast<std::size_t>(tokFilter_[static_cast<std::size_t>(t)].rule);
            if (skip != nullptr && testBit(skip, rule)) return;
            if (tokenMatches(static_cast<std::size_t>(t), arg)) matched[found++] = static_cast<std::int32_t>(rule);
        };
        if (pieces > 0) {
            std::fill(seen.data(), seen.data() + pieceWords, 0);
            pieceAutomaton_.scan(reinterpret_cast<const std::uint8_t*>(arg.data()), arg.size(), [&](std::uint16_t piece) {
                if (testBit(seen.data(), piece)) return;
                setBit(seen.data(), piece);
                const auto start = static_cast<std::size_t>(pieceTokStart_[piece]);
                const auto end = start + static_cast<std::size_t>(pieceTokCount_[piece]);
                for (std::size_t e = start; e < end; ++e) tryToken(pieceToks_[e]);
            });
        }
        for (const std::int32_t t : plainToks_) tryToken(t);
        // Each rule once per argument, in policy order, as a walk over the rules reports them.
        std::int32_t* first = matched.data();
        std::sort(first, first + found);
        std::int32_t* last = std::unique(first, first + found);
        for (std::int32_t* r = first; r != last; ++r) hit(static_cast<std::uint16_t>(*r));
    }
}

void CompiledExecRules::scanTokens(const ExecArgvSource& argv, bool& truncated,
                                   const std::function<void(std::uint16_t)>& hit) const {
    scanTokensImpl(argv, truncated, nullptr, hit);
}

std::int32_t CompiledExecRules::firstMatch(const ExecTarget& target, const ExecArgvSource& argv, std::uint8_t tier,
                                           bool& truncated) const {
    const std::size_t rules = metas_.size();
    if (rules == 0) return -1;
    const std::size_t argc = argv.argumentCount();

    std::string_view interpreterArg;
    if (execBytesPresent(target.path) && argc >= 2) {
        const auto base = basenameOf(target.path);
        if (isInterpreter(base.data(), base.size())) {
            const auto a1 = argv.argument(1);
            if (execBytesPresent(a1)) interpreterArg = a1;
        }
    }

    const std::size_t words = (rules + 63) / 64;
    // Rules whose executable words match one of the candidate paths.
    RuleBits byImage(words);
    if (execBytesPresent(target.path)) markBinRules(target.path, byImage.data());
    if (execBytesPresent(target.scriptPath)) markBinRules(target.scriptPath, byImage.data());
    if (!interpreterArg.empty()) markBinRules(interpreterArg, byImage.data());

    // The first rule that applies to the tier, passes the image test and asks nothing of the
    // arguments wins unless an earlier such rule that does ask is satisfied by them; those
    // earlier rules are pending. Only rules named by the image or carrying identities can pass.
    // The rules are taken 64 at a time, as bit sets.
    RuleBits pending(words);
    std::int32_t direct = -1;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t applies = anyTier_[w];
        for (std::size_t b = 0; b < 8; ++b)
            if ((tier >> b) & 1) applies |= tierBit_[b * words + w];
        const std::uint64_t candidates = (byImage.data()[w] | identityRules_[w]) & applies;
        // A rule with identities passes by them alone; its executable words are not consulted.
        std::uint64_t passed = candidates & ~identityRules_[w];
        for (std::uint64_t bits = candidates & identityRules_[w]; bits != 0; bits &= bits - 1) {
            const auto k = static_cast<std::size_t>(__builtin_ctzll(bits));
            if (identityMatches(metas_[w * 64 + k], target)) passed |= std::uint64_t{1} << k;
        }
        const std::uint64_t asking = argvRules_[w] | tokenRules_[w];
        const std::uint64_t directs = passed & ~asking;
        if (directs != 0) {
            const auto k = static_cast<std::size_t>(__builtin_ctzll(directs));
            direct = static_cast<std::int32_t>(w * 64 + k);
            pending.data()[w] = passed & asking & ((std::uint64_t{1} << k) - 1);
            break;
        }
        pending.data()[w] = passed & asking;
    }
    bool needArgv = false, needTokens = false;
    for (std::size_t w = 0; w < words; ++w) {
        needArgv = needArgv || (pending.data()[w] & argvRules_[w]) != 0;
        needTokens = needTokens || (pending.data()[w] & tokenRules_[w]) != 0;
    }

    RuleBits argvBits(words);
    RuleBits tokenBits(words);
    bool cut = false;
    if (needArgv && argc >= 2) {
        // The argument line: arguments 1 onwards joined by single spaces, at most 4096 bytes.
        std::uint8_t line[kArgLineMax];
        std::size_t length = 0;
        for (std::size_t j = 1; j < argc; ++j) {
            if (j > 1) {
                if (length >= kArgLineMax) {
                    cut = true;
                    break;
                }
                line[length++] = ' ';
            }
            const auto arg = argv.argument(j);
            if (!execBytesPresent(arg)) continue;
            const std::size_t take = std::min(kArgLineMax - length, arg.size());
            copyShort(line + length, arg.data(), take);
            length += take;
            if (take < arg.size()) {
                cut = true;
                break;
            }
        }
        automaton_.scan(line, length, [&](std::uint16_t r) { argvBits.set(r); });
    }
    if (needTokens) {
        // Rules that are not pending, or already hit, need no more tries.
        RuleBits skip(words);
        for (std::size_t w = 0; w < words; ++w) skip.data()[w] = ~pending.data()[w];
        scanTokensImpl(argv, cut, skip.data(), [&](std::uint16_t r) {
            tokenBits.set(r);
            skip.set(r);
        });
    }
    if (!needArgv && !needTokens) {
        // Without a scan the flag still tells whether the arguments exceed the line; a scan sets it
        // on exactly the same condition.
        std::size_t total = 0;
        for (std::size_t j = 1; j < argc && total <= kArgLineMax; ++j) {
            const auto arg = argv.argument(j);
            total += (j > 1 ? 1 : 0) + (execBytesPresent(arg) ? arg.size() : 0);
        }
        cut = total > kArgLineMax;
    }
    truncated = truncated || cut;

    for (std::size_t w = 0; w < words; ++w) {
        const std::uint64_t satisfied = pending.data()[w] & (argvBits.data()[w] | ~argvRules_[w]) &
                                        (tokenBits.data()[w] | ~tokenRules_[w]);
        if (satisfied != 0) return static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(satisfied)));
    }
    return direct;
}

std::int32_t CompiledExecRules::firstIdentityOnlyMatch(const ExecTarget& target, std::uint8_t tier) const {
    if (!anyIdentityOnlyBlock_) return -1;
    for (std::size_t i = 0; i < metas_.size(); ++i) {
        const Meta& meta = metas_[i];
        if (meta.identityOnlyBlock && tierApplies(meta.tiers, tier) && identityMatches(meta, target))
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

std::int32_t CompiledExecRules::anyBinMatches(const ExecTarget& target) const {
    // Lists are in policy order, so the first entry of each is its earliest rule.
    std::int32_t best = -1;
    auto consider = [&](const BinKey* key, bool absolute) {
        if (key == nullptr) return;
        const std::int32_t count = absolute ? key->absCount : key->relCount;
        if (count == 0) return;
        const std::int32_t rule = binRules_[static_cast<std::size_t>(absolute ? key->absStart : key->relStart)];
        if (best < 0 || rule < best) best = rule;
    };
    for (const auto candidate : {target.path, target.scriptPath}) {
        if (!execBytesPresent(candidate)) continue;
        consider(findBin(candidate), true);
        consider(findBin(basenameOf(candidate)), false);
    }
    return best;
}

bool CompiledExecRules::isInterpreter(const char* basename, std::size_t length) {
    const std::string_view b(basename, basename == nullptr ? 0 : length);
    static constexpr std::string_view kNames[] = {"sh", "env", "zsh", "bash", "dash", "ruby", "perl", "node"};
    for (const auto n : kNames)
        if (b == n) return true;
    return b.size() >= 6 && b.substr(0, 6) == "python";
}

bool CompiledExecRules::isShell(const char* basename, std::size_t length) {
    const std::string_view b(basename, basename == nullptr ? 0 : length);
    static constexpr std::string_view kNames[] = {"sh", "zsh", "bash", "-zsh", "fish", "dash", "-bash"};
    for (const auto n : kNames)
        if (b == n) return true;
    return false;
}

}  // namespace velko::endpoint
