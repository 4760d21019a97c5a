#pragma once
// Exec rules compiled once, at policy installation, into flat arrays and a byte-level
// Aho-Corasick automaton, so that an exec authorisation only walks bytes. Matching is byte-exact
// and case-sensitive: no case folding, no path normalisation, no Unicode processing.
//
// A CompiledExecRules object is immutable after construction and is shared by reference by every
// handler thread; all per-call state (bit sets, the argument line, the truncation flag) belongs to
// the call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::endpoint {

// One code-signing identity of an exec rule.
struct ExecIdentitySpec {
    enum class Kind : std::uint8_t { team = 0, platform = 1, cdhash = 2 };
    Kind kind = Kind::team;
    std::string signingID;                   // team, platform
    std::string teamID;                      // team
    std::array<std::uint8_t, 20> hash{};     // cdhash

    static ExecIdentitySpec team(std::string signingID, std::string team);
    static ExecIdentitySpec platform(std::string signingID);
    static ExecIdentitySpec cdhash(const std::array<std::uint8_t, 20>& hash);

    bool operator==(const ExecIdentitySpec&) const = default;
};

// One exec rule as received from the policy frame.
struct ExecRuleSpec {
    enum class Act : std::uint8_t { deny = 0, denyGrant = 1 };
    // Raw value to case; above 1 gives nothing.
    static std::optional<Act> actFromRaw(std::uint8_t raw);

    std::string id;
    Act act = Act::deny;
    std::vector<std::string> bins;
    std::vector<std::string> argv;
    std::uint8_t tiers = 0;
    std::vector<ExecIdentitySpec> identities;
    std::vector<std::string> tokens;

    bool operator==(const ExecRuleSpec&) const = default;
};

// The executed image as the matcher sees it. Every byte field borrows from the kernel message and
// is valid only while that message is handled. A field is present only when its data pointer is
// not null and it holds at least one byte.
struct ExecTarget {
    std::string_view path;
    std::string_view scriptPath;
    std::string_view signingID;
    std::string_view teamID;
    bool isPlatformBinary = false;
    const std::uint8_t* cdhash = nullptr;  // 20 bytes, or null (also when all zero)
};

inline bool execBytesPresent(std::string_view bytes) { return bytes.data() != nullptr && !bytes.empty(); }

// The arguments of an exec, argument 0 included. An argument whose data is null or empty counts
// as absent.
class ExecArgvSource {
public:
    virtual ~ExecArgvSource() = default;
    virtual std::size_t argumentCount() const = 0;
    virtual std::string_view argument(std::size_t index) const = 0;
};

// Argument tokens: "*" any run of bytes (the empty run included), "?" exactly one byte, a
// backslash before "*" or "?" makes it literal; every other byte, a lone backslash included, is
// literal.
struct ExecTokenGlob {
    struct Compiled {
        std::vector<std::uint8_t> meta;  // '*', '?' or 0 (literal)
        std::vector<std::uint8_t> byte;  // the literal byte, 0 for wildcards
    };
    static Compiled compile(std::string_view token);
    // The single-backtrack wildcard walk over one argument.
    static bool matches(const std::uint8_t* meta, const std::uint8_t* byte, std::size_t count,
                        std::string_view argument);
};

// Byte-level Aho-Corasick automaton over the argument words of all rules; outputs are rule indices.
//
// The trie, its failure links and its outputs are kept in the sparse form below. From them the
// constructor works out a dense transition table: for every state that has a row, the next state
// on every byte class, so that a walk takes one table load per byte and never follows a failure
// link. Rows are given in breadth-first order while they fit the budget; a state deeper than that
// (only in very large sets of long words) is stepped through its sparse edges and failure links
// until the walk is back in a state with a row.
//
// A long text is first sifted by the pair of bytes that ends each position: a word can only end
// where its own last two bytes do (or, for a word of one byte, where that byte stands), and a
// bitmap of those pairs is small enough to stay in the first-level cache. The automaton walks only
// the stretch before each such position that the longest word ending in that pair can cover. When
// such positions are so dense that the stretches add up to a good part of the text, the rest of
// it is walked whole instead, so a text never costs much more than one walk of every byte.
struct AhoCorasick {
    // 4 MiB of rows: every set of words that the policy frame can carry in practice fits whole.
    static constexpr std::size_t kDefaultDenseEntries = std::size_t{1} << 20;
    // Texts shorter than this are walked whole: sifting them would not pay.
    static constexpr std::size_t kSiftMinLength = 32;

    std::array<std::int32_t, 256> rootNext{};
    std::vector<std::int32_t> edgeStart;
    std::vector<std::int32_t> edgeCount;
    std::vector<std::uint8_t> edgeByte;
    std::vector<std::int32_t> edgeTarget;
    std::vector<std::int32_t> fail;
    std::vector<std::int32_t> dictLink;
    std::vector<std::int32_t> outStart;
    std::vector<std::int32_t> outCount;
    std::vector<std::uint16_t> outRule;
    std::int32_t stateCount = 1;

    AhoCorasick();
    explicit AhoCorasick(const std::vector<std::pair<std::string, std::uint16_t>>& patterns,
                         std::size_t denseEntries = kDefaultDenseEntries);

    // One transition from `state` on byte `c`, through the sparse edges and failure links.
    std::int32_t step(std::int32_t state, std::uint8_t c) const;
    // Calls `report` with every rule index whose word ends at this point of the text.
    template <typename F>
    void forEachOutput(std::int32_t state, F&& report) const {
        std::int32_t o = outCount[static_cast<std::size_t>(state)] > 0 ? state : dictLink[static_cast<std::size_t>(state)];
        while (o >= 0) {
            const auto start = static_cast<std::size_t>(outStart[static_cast<std::size_t>(o)]);
            const auto count = static_cast<std::size_t>(outCount[static_cast<std::size_t>(o)]);
            for (std::size_t k = 0; k < count; ++k) report(outRule[start + k]);
            o = dictLink[static_cast<std::size_t>(o)];
        }
    }

    // Runs the text through the automaton from the root and calls `report` once with the rule
    // index of every word occurrence: the same reports as `step` and `forEachOutput` byte by
    // byte, though not necessarily in that order.
    template <typename F>
    void scan(const std::uint8_t* text, std::size_t length, F&& report) const {
        if (sifted_ && length >= kSiftMinLength) {
            scanSifted(text, length, report);
            return;
        }
        scanWhole(text, 0, 0, length, report);
    }

    // The positions that the sifting keeps: every position where some word may end, in order,
    // found with the wide sieve where the processor has it (`wide`) or with the bitmap alone. For
    // tests and measurements; `scan` does not build this list.
    std::vector<std::size_t> siftedEnds(const std::uint8_t* text, std::size_t length, bool wide = true) const;
    bool sifts() const { return sifted_; }
    bool siftsWide() const { return wide_; }

    // How many states have a row in the dense table.
    std::size_t denseRows() const { return rowState_.size(); }
    std::size_t byteClasses() const { return classCount_; }

private:
    static constexpr std::uint32_t kHasOutput = std::uint32_t{1} << 31;  // the target reports words
    static constexpr std::uint32_t kNoRow = std::uint32_t{1} << 30;      // the low bits are a state
    static constexpr std::uint32_t kIndexMask = kNoRow - 1;              // else a row's first entry

    void buildDense(std::size_t denseEntries);
    void buildSieve(const std::vector<std::pair<std::string, std::uint16_t>>& patterns);

    // Walks text[begin, length) from the root and reports the words that end at `from` or later;
    // `from` - `begin` must be at least the longest word's length less one, or `begin` 0, so that
    // the walk is in its true state by `from`. A long stretch is cut into four walked side by
    // side, so that the table loads of one overlap those of the others; each stretch after the
    // first starts one word length early and reports only what ends inside it.
    template <typename F>
    void scanWhole(const std::uint8_t* text, std::size_t begin, std::size_t from, std::size_t length, F&& report) const {
        constexpr std::size_t kLanes = 4;
        const std::size_t warmUp = maxWordLength_ > 0 ? maxWordLength_ - 1 : 0;
        if (!allRows_ || length - from < kLanes * (warmUp + 64)) {
            scanFrom(text, begin, length, from, report);
            return;
        }
        const std::size_t stretch = (length - from) / kLanes;
        std::size_t pos[kLanes], start[kLanes];
        std::uint32_t row[kLanes] = {};
        for (std::size_t l = 0; l < kLanes; ++l) {
            start[l] = from + l * stretch;
            pos[l] = l == 0 ? begin : start[l] - warmUp;
        }
        const std::size_t end0 = start[0] + stretch;
        auto stepLane = [&](std::size_t l) {
            const std::size_t at = pos[l]++;
            const std::uint32_t entry = dense_[row[l] + byteClass_[text[at]]];
            row[l] = entry & kIndexMask;
            if (entry >= kNoRow && at >= start[l]) forEachOutput(rowState_[row[l] / classCount_], report);
        };
        // Lane 0 may have a run-in before its stretch; every other lane has at least `stretch`
        // bytes to walk.
        while (end0 - pos[0] > stretch) stepLane(0);
        for (std::size_t k = 0; k < stretch; ++k) {
            stepLane(0);
            stepLane(1);
            stepLane(2);
            stepLane(3);
        }
        for (std::size_t l = 1; l < kLanes; ++l) {
            const std::size_t end = l + 1 == kLanes ? length : start[l] + stretch;
            while (pos[l] < end) stepLane(l);
        }
    }

    // Walks text[begin, end) from the root, reporting the words that end at `from` or later, in
    // text order.
    template <typename F>
    void scanFrom(const std::uint8_t* text, std::size_t begin, std::size_t end, std::size_t from, F&& report) const {
        std::uint32_t row = 0;
        std::size_t k = begin;
        while (k < end) {
            const std::size_t at = k++;
            const std::uint32_t entry = dense_[row + byteClass_[text[at]]];
            if (entry < kNoRow) {
                row = entry;
                continue;
            }
            std::int32_t state;
            if ((entry & kNoRow) != 0) {
                state = static_cast<std::int32_t>(entry & kIndexMask);
            } else {
                row = entry & kIndexMask;
                state = rowState_[row / classCount_];
            }
            if ((entry & kHasOutput) != 0 && at >= from) forEachOutput(state, report);
            if ((entry & kNoRow) == 0) continue;
            // A state without a row: sparse steps until the walk is back in one with a row.
            while (k < end) {
                const std::size_t next = k++;
                state = sparseNext(state, text[next]);
                if (next >= from) forEachOutput(state, report);
                const std::int32_t r = rowOf_[static_cast<std::size_t>(state)];
                if (r >= 0) {
                    row = static_cast<std::uint32_t>(r);
                    break;
                }
            }
        }
    }

    // Continues a walk in the dense rows (every state has one when sifting) over text[begin, end),
    // reporting words that end at `from` or later.
    template <typename F>
    void walkRows(const std::uint8_t* text, std::size_t begin, std::size_t end, std::size_t from, std::uint32_t& row,
                  F&& report) const {
        for (std::size_t at = begin; at < end; ++at) {
            const std::uint32_t entry = dense_[row + byteClass_[text[at]]];
            row = entry & kIndexMask;
            if (entry >= kHasOutput && at >= from) forEachOutput(rowState_[row / classCount_], report);
        }
    }

    bool pairEnds(std::uint8_t before, std::uint8_t last) const {
        const std::uint32_t pair = static_cast<std::uint32_t>(before) << 8 | last;
        return (pairEnd_[pair >> 6] >> (pair & 63)) & 1;
    }
    // The first position at or after `at` (at least 1) where some word may end, or `length`.
    std::size_t nextEnd(const std::uint8_t* text, std::size_t at, std::size_t length) const;
    std::size_t nextEndNarrow(const std::uint8_t* text, std::size_t at, std::size_t length) const;
    std::size_t nextEndWide(const std::uint8_t* text, std::size_t at, std::size_t length) const;
    // The longest word that can end at a position whose last two bytes are these.
    std::size_t longestEndingIn(std::uint8_t before, std::uint8_t last) const;

    template <typename F>
    void scanSifted(const std::uint8_t* text, std::size_t length, F&& report) const {
        // The walk covers text[walkStart, walked) and is in its state for every word that ends in
        // there and starts at walkStart or later.
        std::uint32_t row = 0;
        std::size_t walkStart = 0, walked = 0, cost = 0;
        const std::size_t budget = length / 2;
        if (singleByte_[text[0]]) {
            walkRows(text, 0, 1, 0, row, report);
            walked = 1;
        }
        for (std::size_t at = nextEnd(text, 1, length); at < length; at = nextEnd(text, at + 1, length)) {
            // Every word that ends here starts at `need` or later.
            const std::size_t longest = longestEndingIn(text[at - 1], text[at]);
            const std::size_t need = at + 1 > longest ? at + 1 - longest : 0;
            if (walked < need) {
                row = 0;  // nothing walked reaches this word: a fresh walk
                walkStart = walked = need;
            } else if (walkStart > need) {
                // The walk began too late for the longest word here: walk again, silently, the
                // part already reported, from where that word would begin.
                row = 0;
                walkRows(text, need, walked, walked, row, report);
                cost += walked - need;
                walkStart = need;
            }
            walkRows(text, walked, at + 1, walked, row, report);
            cost += at + 1 - walked;
            walked = at + 1;
            if (cost > budget) {
                // Kept positions this dense are cheaper walked whole: from here on, every byte.
                const std::size_t runIn = maxWordLength_ > 1 ? maxWordLength_ - 1 : 0;
                if (walked < length) scanWhole(text, walked > runIn ? walked - runIn : 0, walked, length, report);
                return;
            }
        }
    }

    std::int32_t sparseNext(std::int32_t state, std::uint8_t c) const;
    std::int32_t stateOfEntry(std::uint32_t entry) const;

    std::array<std::uint8_t, 256> byteClass_{};  // 0: a byte that no word holds
    std::uint32_t classCount_ = 1;
    std::vector<std::uint32_t> dense_;           // rows of classCount_ entries
    std::vector<std::int32_t> rowOf_;            // per state: its row's first entry, or -1
    std::vector<std::int32_t> rowState_;         // per row: its state
    std::size_t maxWordLength_ = 0;
    bool allRows_ = true;                        // every state has a row

    // The sieve: one bit per pair of bytes (the byte before, the last byte) that ends some word;
    // a word of one byte marks every pair that ends in its byte.
    bool sifted_ = false;
    std::array<std::uint64_t, 1024> pairEnd_{};
    std::array<bool, 256> singleByte_{};         // a word of exactly this byte
    // The same sieve, coarser, 32 positions at a time where the processor has the vector
    // instructions for it: the last byte must end some word and the byte before must come just
    // before the end of some word. Each is a set of 256 bytes, split by the high bit of the byte
    // into two tables indexed by its low four bits, with one bit per value of its high bits.
    bool wide_ = false;
    std::array<std::uint8_t, 32> lastByteSet_{};
    std::array<std::uint8_t, 32> beforeByteSet_{};
    // The longest word of two bytes or more per pair that ends one: open addressing, the pair in
    // the high 16 bits and the length in the low 16 bits of each slot; 0 is an empty slot.
    std::vector<std::uint32_t> longestByPair_;
};

class CompiledExecRules final {
public:
    static constexpr std::size_t kArgLineMax = 4096;

    struct Meta {
        std::uint8_t tiers = 0;
        std::uint8_t act = 0;
        bool hasArgv = false;
        std::int32_t binStart = 0, binCount = 0;
        std::int32_t idStart = 0, idCount = 0;
        std::int32_t tokStart = 0, tokCount = 0;
        bool identityOnlyBlock = false;
    };
    struct Bin {
        std::int32_t offset = 0;
        std::int32_t length = 0;
        bool absolute = false;
    };
    struct Pin {
        std::uint8_t kind = 0;  // 0 team, 1 platform, 2 cdhash
        std::int32_t sigOffset = 0, sigLength = 0;
        std::int32_t teamOffset = 0, teamLength = 0;
    };
    struct Tok {
        std::int32_t elemStart = 0, elemCount = 0;
        bool literal = false;
    };

    explicit CompiledExecRules(std::vector<ExecRuleSpec> rules);

    // Index of the first rule, in policy order, that matches this exec, or -1. The call may set
    // `truncated` (the argument line did not fit); the caller passes false.
    std::int32_t firstMatch(const ExecTarget& target, const ExecArgvSource& argv, std::uint8_t tier,
                            bool& truncated) const;
    // The first identity-only deny rule that applies to the tier and matches the identity, or -1.
    std::int32_t firstIdentityOnlyMatch(const ExecTarget& target, std::uint8_t tier) const;
    // The first rule whose executable words match the path or the script path, or -1.
    std::int32_t anyBinMatches(const ExecTarget& target) const;
    // Calls `hit` with the index of every rule that one of its tokens matches on some argument.
    void scanTokens(const ExecArgvSource& argv, bool& truncated,
                    const std::function<void(std::uint16_t)>& hit) const;

    static bool isInterpreter(const char* basename, std::size_t length);
    static bool isShell(const char* basename, std::size_t length);
    static bool tierApplies(std::uint8_t ruleTiers, std::uint8_t tier) {
        return ruleTiers == 0 || (ruleTiers & 7) == 7 || (ruleTiers & tier) != 0;
    }

    std::size_t ruleCount() const { return metas_.size(); }
    const std::vector<std::string>& ruleIDs() const { return ruleIDs_; }
    const std::vector<Meta>& metas() const { return metas_; }
    const std::vector<Bin>& bins() const { return bins_; }
    const std::vector<std::uint8_t>& blob() const { return blob_; }
    const std::vector<Pin>& pins() const { return pins_; }
    const std::vector<Tok>& toks() const { return toks_; }
    const std::vector<std::uint8_t>& tokMeta() const { return tokMeta_; }
    const std::vector<std::uint8_t>& tokByte() const { return tokByte_; }
    const AhoCorasick& automaton() const { return automaton_; }
    bool anyArgv() const { return anyArgv_; }
    bool anyTokens() const { return anyTokens_; }
    bool anyIdentityOnlyBlock() const { return anyIdentityOnlyBlock_; }
    std::int64_t patternCount() const { return patternCount_; }
    const std::vector<ExecRuleSpec>& specs() const { return specs_; }

private:
    // The rules that name one executable word: those whose word equals a whole candidate path
    // (words beginning with "/") and those whose word equals its basename, each in policy order.
    struct BinKey {
        std::uint64_t hash = 0;
        std::int32_t offset = 0, length = 0;  // the word's bytes in blob_
        std::int32_t absStart = 0, absCount = 0, relStart = 0, relCount = 0;  // ranges in binRules_
        // A word that names more rules than the rule bit sets have words also has them as a bit
        // set: its first word in binBits_, or -1.
        std::int32_t absBits = -1, relBits = -1;
    };
    // What the token prefilter knows of one token.
    struct TokFilter {
        std::int32_t rule = 0;
        std::int32_t minLength = 0;   // elements other than "*": a match is at least this long
        bool star = false;            // without "*" a match is exactly minLength long
        bool literalPieces = false;   // some element is literal
    };

    template <typename Visit>
    void scanTokensImpl(const ExecArgvSource& argv, bool& truncated, const std::uint64_t* skip, Visit&& hit) const;
    bool tokenMatches(std::size_t token, std::string_view argument) const;
    bool identityMatches(const Meta& meta, const ExecTarget& target) const;
    void buildBinIndex();
    void buildTokenFilter();
    const BinKey* findBin(std::string_view word) const;
    // Sets the bit of every rule whose executable words match the candidate path.
    void markBinRules(std::string_view candidate, std::uint64_t* bits) const;

    std::vector<std::string> ruleIDs_;
    std::vector<Meta> metas_;
    std::vector<Bin> bins_;
    std::vector<std::uint8_t> blob_;
    std::vector<Pin> pins_;
    std::vector<Tok> toks_;
    std::vector<std::uint8_t> tokMeta_;
    std::vector<std::uint8_t> tokByte_;
    AhoCorasick automaton_;
    bool anyArgv_ = false;
    bool anyTokens_ = false;
    bool anyIdentityOnlyBlock_ = false;
    std::int64_t patternCount_ = 0;
    std::vector<ExecRuleSpec> specs_;

    // Executable words, looked up by the whole candidate path and by its basename.
    std::vector<BinKey> binKeys_;
    std::vector<std::int32_t> binSlots_;  // open addressing over binKeys_, -1 empty; size a power of 2
    std::vector<std::int32_t> binRules_;
    std::vector<std::uint64_t> binBits_;
    // Rule sets, one bit per rule in policy order.
    std::vector<std::uint64_t> identityRules_;  // rules that have identities
    std::vector<std::uint64_t> argvRules_;      // rules that have argument words
    std::vector<std::uint64_t> tokenRules_;     // rules that have argument tokens
    std::vector<std::uint64_t> anyTier_;        // rules whose tier set applies to every tier
    std::vector<std::uint64_t> tierBit_;        // per tier bit b (0 to 7): rules whose set holds b

    // Argument tokens: a token can only match an argument that holds every literal piece of it, so
    // one automaton over one piece of each token (its anchor) finds the few tokens worth trying on
    // each argument.
    AhoCorasick pieceAutomaton_;                 // outputs: anchor numbers
    std::vector<std::int32_t> pieceTokStart_;    // per anchor: its tokens' range in pieceToks_
    std::vector<std::int32_t> pieceTokCount_;
    std::vector<std::int32_t> pieceToks_;
    std::vector<TokFilter> tokFilter_;           // per token
    std::vector<std::int32_t> plainToks_;        // tokens tried on every argument: no anchor
};

}  // namespace velko::endpoint
