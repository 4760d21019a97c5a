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
struct AhoCorasick {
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
    explicit AhoCorasick(const std::vector<std::pair<std::string, std::uint16_t>>& patterns);

    // One transition from `state` on byte `c`.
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
    template <typename Visit>
    void scanTokensImpl(const ExecArgvSource& argv, bool& truncated, Visit&& hit) const;
    bool identityMatches(const Meta& meta, const ExecTarget& target) const;
    bool binMatches(const Meta& meta, std::string_view candidate) const;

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
};

}  // namespace velko::endpoint
