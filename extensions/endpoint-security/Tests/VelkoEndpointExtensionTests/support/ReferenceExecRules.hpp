#pragma once
// The exec matcher as it was before the dense automaton, the literal prefilter for argument
// tokens and the executable-word index: kept here, unchanged, as the reference that the
// differential tests compare the product's matcher with. Not part of the product.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "CompiledExecRules.hpp"

namespace velko::endpoint::testing::reference {

namespace detail {

inline std::string_view basenameOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

inline bool bytesEqual(const std::uint8_t* a, std::string_view b, std::size_t length) {
    return b.size() == length && (length == 0 || std::memcmp(a, b.data(), length) == 0);
}

class RuleBits {
public:
    explicit RuleBits(std::size_t words) {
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

private:
    static constexpr std::size_t kInline = 64;
    std::uint64_t inline_[kInline];
    std::unique_ptr<std::uint64_t[]> heap_;
    std::uint64_t* bits_;
};

}  // namespace detail

using detail::basenameOf;
using detail::bytesEqual;
using detail::RuleBits;

// Sparse edges and failure links followed at run time.
struct ReferenceAhoCorasick {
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

    ReferenceAhoCorasick() = default;
    explicit ReferenceAhoCorasick(const std::vector<std::pair<std::string, std::uint16_t>>& patterns);
    std::int32_t step(std::int32_t state, std::uint8_t c) const;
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

class ReferenceExecRules {
public:
    using Meta = CompiledExecRules::Meta;
    using Bin = CompiledExecRules::Bin;
    using Pin = CompiledExecRules::Pin;
    using Tok = CompiledExecRules::Tok;

    explicit ReferenceExecRules(std::vector<ExecRuleSpec> rules);
    std::int32_t firstMatch(const ExecTarget& target, const ExecArgvSource& argv, std::uint8_t tier,
                            bool& truncated) const;
    std::int32_t firstIdentityOnlyMatch(const ExecTarget& target, std::uint8_t tier) const;
    std::int32_t anyBinMatches(const ExecTarget& target) const;
    void scanTokens(const ExecArgvSource& argv, bool& truncated,
                    const std::function<void(std::uint16_t)>& hit) const;
    static bool isInterpreter(const char* b, std::size_t n) { return CompiledExecRules::isInterpreter(b, n); }
    static bool tierApplies(std::uint8_t ruleTiers, std::uint8_t tier) { return CompiledExecRules::tierApplies(ruleTiers, tier); }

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
    ReferenceAhoCorasick automaton_;
    bool anyArgv_ = false;
    bool anyTokens_ = false;
    bool anyIdentityOnlyBlock_ = false;
    std::int64_t patternCount_ = 0;
    std::vector<ExecRuleSpec> specs_;
};

inline ReferenceAhoCorasick::ReferenceAhoCorasick(const std::vector<std::pair<std::string, std::uint16_t>>& patterns) {
    // Trie with ordered edge maps, flattened below.
    std::vector<std::map<std::uint8_t, std::int32_t>> edges(1);
    std::vector<std::vector<std::uint16_t>> outputs(1);
    for (const auto& [word, rule] : patterns) {
        if (word.empty()) continue;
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
}

inline std::int32_t ReferenceAhoCorasick::step(std::int32_t state, std::uint8_t c) const {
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

inline ReferenceExecRules::ReferenceExecRules(std::vector<ExecRuleSpec> rules) {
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
    automaton_ = ReferenceAhoCorasick(words);
    specs_ = std::move(rules);
}

inline bool ReferenceExecRules::identityMatches(const Meta& meta, const ExecTarget& target) const {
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

inline bool ReferenceExecRules::binMatches(const Meta& meta, std::string_view candidate) const {
    const auto base = basenameOf(candidate);
    for (std::int32_t k = 0; k < meta.binCount; ++k) {
        const Bin& bin = bins_[static_cast<std::size_t>(meta.binStart + k)];
        const auto length = static_cast<std::size_t>(bin.length);
        if (bytesEqual(blob_.data() + bin.offset, bin.absolute ? candidate : base, length)) return true;
    }
    return false;
}

template <typename Visit>
inline void ReferenceExecRules::scanTokensImpl(const ExecArgvSource& argv, bool& truncated, Visit&& hit) const {
    const std::size_t count = argv.argumentCount();
    std::size_t running = 0;
    for (std::size_t j = 1; j < count; ++j) {
        const auto arg = argv.argument(j);
        const bool present = execBytesPresent(arg);
        if (j == 1) {
            running = present ? arg.size() : 0;
        } else {
            if (running >= CompiledExecRules::kArgLineMax) {
                truncated = true;
                return;
            }
            running += 1 + (present ? arg.size() : 0);
        }
        if (running > CompiledExecRules::kArgLineMax) {
            truncated = true;
            return;
        }
        if (!present) continue;
        for (std::size_t i = 0; i < metas_.size(); ++i) {
            const Meta& meta = metas_[i];
            for (std::int32_t k = 0; k < meta.tokCount; ++k) {
                const Tok& tok = toks_[static_cast<std::size_t>(meta.tokStart + k)];
                const auto* m = tokMeta_.data() + tok.elemStart;
                const auto* b = tokByte_.data() + tok.elemStart;
                const auto n = static_cast<std::size_t>(tok.elemCount);
                const bool ok = tok.literal ? bytesEqual(b, arg, n) : ExecTokenGlob::matches(m, b, n, arg);
                if (ok) {
                    hit(static_cast<std::uint16_t>(i));
                    break;
                }
            }
        }
    }
}

inline void ReferenceExecRules::scanTokens(const ExecArgvSource& argv, bool& truncated,
                                   const std::function<void(std::uint16_t)>& hit) const {
    scanTokensImpl(argv, truncated, hit);
}

inline std::int32_t ReferenceExecRules::firstMatch(const ExecTarget& target, const ExecArgvSource& argv, std::uint8_t tier,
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
    RuleBits argvBits(words);
    RuleBits tokenBits(words);

    if (anyArgv_ && argc >= 2) {
        // The argument line: arguments 1 onwards joined by single spaces, at most 4096 bytes.
        std::uint8_t line[CompiledExecRules::kArgLineMax];
        std::size_t length = 0;
        for (std::size_t j = 1; j < argc; ++j) {
            if (j > 1) {
                if (length >= CompiledExecRules::kArgLineMax) {
                    truncated = true;
                    break;
                }
                line[length++] = ' ';
            }
            const auto arg = argv.argument(j);
            if (!execBytesPresent(arg)) continue;
            const std::size_t room = CompiledExecRules::kArgLineMax - length;
            const std::size_t take = std::min(room, arg.size());
            std::memcpy(line + length, arg.data(), take);
            length += take;
            if (take < arg.size()) {
                truncated = true;
                break;
            }
        }
        std::int32_t state = 0;
        for (std::size_t k = 0; k < length; ++k) {
            state = automaton_.step(state, line[k]);
            automaton_.forEachOutput(state, [&](std::uint16_t r) { argvBits.set(r); });
        }
    }
    if (anyTokens_) scanTokensImpl(argv, truncated, [&](std::uint16_t r) { tokenBits.set(r); });
    if (!anyArgv_ && !anyTokens_ && !truncated) {
        std::size_t total = 0;
        for (std::size_t j = 1; j < argc; ++j) {
            const auto arg = argv.argument(j);
            total += (j > 1 ? 1 : 0) + (execBytesPresent(arg) ? arg.size() : 0);
            if (total > CompiledExecRules::kArgLineMax) break;
        }
        truncated = total > CompiledExecRules::kArgLineMax;
    }

    for (std::size_t i = 0; i < rules; ++i) {
        const Meta& meta = metas_[i];
        if (!tierApplies(meta.tiers, tier)) continue;
        if (meta.idCount > 0) {
            if (!identityMatches(meta, target)) continue;
        } else {
            if (meta.binCount == 0) continue;
            const bool byBin = (execBytesPresent(target.path) && binMatches(meta, target.path)) ||
                               (execBytesPresent(target.scriptPath) && binMatches(meta, target.scriptPath)) ||
                               (!interpreterArg.empty() && binMatches(meta, interpreterArg));
            if (!byBin) continue;
        }
        if (meta.hasArgv && !argvBits.test(i)) continue;
        if (meta.tokCount > 0 && !tokenBits.test(i)) continue;
        return static_cast<std::int32_t>(i);
    }
    return -1;
}

inline std::int32_t ReferenceExecRules::firstIdentityOnlyMatch(const ExecTarget& target, std::uint8_t tier) const {
    if (!anyIdentityOnlyBlock_) return -1;
    for (std::size_t i = 0; i < metas_.size(); ++i) {
        const Meta& meta = metas_[i];
        if (meta.identityOnlyBlock && tierApplies(meta.tiers, tier) && identityMatches(meta, target))
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

inline std::int32_t ReferenceExecRules::anyBinMatches(const ExecTarget& target) const {
    const bool hasPath = execBytesPresent(target.path);
    const bool hasScript = execBytesPresent(target.scriptPath);
    for (std::size_t i = 0; i < metas_.size(); ++i) {
        const Meta& meta = metas_[i];
        if ((hasPath && binMatches(meta, target.path)) || (hasScript && binMatches(meta, target.scriptPath)))
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

}  // namespace velko::endpoint::testing::reference
