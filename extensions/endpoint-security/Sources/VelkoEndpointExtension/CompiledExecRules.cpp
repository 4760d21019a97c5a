#include "CompiledExecRules.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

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

private:
    static constexpr std::size_t kInline = 64;
    std::size_t words_;
    std::uint64_t inline_[kInline];
    std::unique_ptr<std::uint64_t[]> heap_;
    std::uint64_t* bits_;
};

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

AhoCorasick::AhoCorasick(const std::vector<std::pair<std::string, std::uint16_t>>& patterns) {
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

bool CompiledExecRules::binMatches(const Meta& meta, std::string_view candidate) const {
    const auto base = basenameOf(candidate);
    for (std::int32_t k = 0; k < meta.binCount; ++k) {
        const Bin& bin = bins_[static_cast<std::size_t>(meta.binStart + k)];
        const auto length = static_cast<std::size_t>(bin.length);
        if (bytesEqual(blob_.data() + bin.offset, bin.absolute ? candidate : base, length)) return true;
    }
    return false;
}

template <typename Visit>
void CompiledExecRules::scanTokensImpl(const ExecArgvSource& argv, bool& truncated, Visit&& hit) const {
    const std::size_t count = argv.argumentCount();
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

void CompiledExecRules::scanTokens(const ExecArgvSource& argv, bool& truncated,
                                   const std::function<void(std::uint16_t)>& hit) const {
    scanTokensImpl(argv, truncated, hit);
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
    RuleBits argvBits(words);
    RuleBits tokenBits(words);

    if (anyArgv_ && argc >= 2) {
        // The argument line: arguments 1 onwards joined by single spaces, at most 4096 bytes.
        std::uint8_t line[kArgLineMax];
        std::size_t length = 0;
        for (std::size_t j = 1; j < argc; ++j) {
            if (j > 1) {
                if (length >= kArgLineMax) {
                    truncated = true;
                    break;
                }
                line[length++] = ' ';
            }
            const auto arg = argv.argument(j);
            if (!execBytesPresent(arg)) continue;
            const std::size_t room = kArgLineMax - length;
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
            if (total > kArgLineMax) break;
        }
        truncated = total > kArgLineMax;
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
    const bool hasPath = execBytesPresent(target.path);
    const bool hasScript = execBytesPresent(target.scriptPath);
    for (std::size_t i = 0; i < metas_.size(); ++i) {
        const Meta& meta = metas_[i];
        if ((hasPath && binMatches(meta, target.path)) || (hasScript && binMatches(meta, target.scriptPath)))
            return static_cast<std::int32_t>(i);
    }
    return -1;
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
