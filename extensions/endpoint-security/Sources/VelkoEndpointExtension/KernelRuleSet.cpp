#include "KernelRuleSet.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "KernelLockAudit.hpp"

namespace velko::endpoint {

using platform::json::Json;

namespace {

constexpr std::string_view kEventWords[kKernelEventCount] = {"open", "truncate", "unlink", "rename",
                                                             "link", "clone", "copyfile"};

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isInteger(const Json* v) { return v != nullptr && (v->is_number_integer() || v->is_number_unsigned()); }

// An array whose elements are all strings, or nothing.
std::optional<std::vector<std::string>> stringArray(const Json* v) {
    if (v == nullptr || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// An array whose elements are all objects, or nothing.
std::optional<std::vector<const Json*>> objectArray(const Json* v) {
    if (v == nullptr || !v->is_array()) return std::nullopt;
    std::vector<const Json*> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        if (!e.is_object()) return std::nullopt;
        out.push_back(&e);
    }
    return out;
}

std::string stringOr(const Json* v, std::string fallback = {}) {
    return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}

// Reads "generation" or "serial": missing or not an integer is 0; a negative integer is refused.
KernelPolicyResult<std::uint64_t> stampField(const Json& body, const char* key) {
    const Json* v = member(body, key);
    if (!isInteger(v)) return std::uint64_t{0};
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    const auto signedValue = v->get<std::int64_t>();
    if (signedValue < 0) return KernelPolicyError::badFrame(key);
    return static_cast<std::uint64_t>(signedValue);
}

std::string unicodeLower(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::optional<KernelEvent> kernelEventFromRaw(std::uint8_t raw) {
    if (raw >= kKernelEventCount) return std::nullopt;
    return static_cast<KernelEvent>(raw);
}

std::optional<KernelEvent> kernelEventFromWord(std::string_view word) {
    for (std::uint8_t i = 0; i < kKernelEventCount; ++i)
        if (kEventWords[i] == word) return static_cast<KernelEvent>(i);
    return std::nullopt;
}

std::string_view kernelEventWord(KernelEvent event) { return kEventWords[static_cast<std::uint8_t>(event)]; }

std::uint32_t kernelEventMask(const std::vector<KernelEvent>& events) {
    std::uint32_t mask = 0;
    for (const auto e : events) mask |= kernelEventBit(e);
    return mask;
}

std::vector<std::string> kernelEventNames(std::uint32_t mask) {
    KernelLockAudit::checkUnlocked("KernelEvent.names");
    std::vector<std::string> out;
    for (std::uint8_t i = 0; i < kKernelEventCount; ++i)
        if (mask & (std::uint32_t{1} << i)) out.emplace_back(kEventWords[i]);
    return out;
}

std::optional<KernelSelector::Kind> KernelSelector::kindFromRaw(std::string_view raw) {
    if (raw == "target_prefix") return Kind::prefix;
    if (raw == "target_literal") return Kind::literal;
    return std::nullopt;
}

std::string_view KernelSelector::rawValue(Kind kind) { return kind == Kind::prefix ? "target_prefix" : "target_literal"; }

std::string kernelNormalizePattern(std::string_view pattern) {
    std::string out(pattern);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (c == '\\') c = '/';
    }
    return out;
}

// ---- exec section ----

std::optional<std::array<std::uint8_t, 20>> ExecFrameWords::cdhashBytes(std::string_view text) {
    if (text.size() != 40) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, 20> out{};
    for (std::size_t i = 0; i < 20; ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

KernelPolicyResult<std::vector<ExecIdentitySpec>> ExecFrameWords::parseIdentities(const Json& value) {
    auto objects = objectArray(&value);
    if (!objects || objects->empty()) return KernelPolicyError::badFrame("exec identities");
    std::vector<ExecIdentitySpec> out;
    for (const Json* object : *objects) {
        for (const auto& [key, unused] : object->items()) {
            (void)unused;
            if (std::find(std::begin(identityKeys), std::end(identityKeys), key) == std::end(identityKeys))
                return KernelPolicyError::badFrame("exec identity");
        }
        const std::string signingID = stringOr(member(*object, "signing_id"));
        const std::string teamID = stringOr(member(*object, "team_id"));
        const std::string cdhash = stringOr(member(*object, "cdhash"));
        bool platform = false;
        if (const Json* p = member(*object, "platform")) {
            if (!p->is_boolean()) return KernelPolicyError::badFrame("exec identity");
            platform = p->get<bool>();
        }
        if (signingID.size() > KernelPolicyLimits::maxPatternBytes || teamID.size() > KernelPolicyLimits::maxPatternBytes)
            return KernelPolicyError::badFrame("exec pattern");
        if (!cdhash.empty()) {
            const auto bytes = cdhashBytes(cdhash);
            const bool allZero = bytes && std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; });
            if (!signingID.empty() || !teamID.empty() || platform || !bytes || allZero)
                return KernelPolicyError::badFrame("exec identity");
            out.push_back(ExecIdentitySpec::cdhash(*bytes));
        } else if (!platform) {
            if (signingID.empty() || teamID.empty()) return KernelPolicyError::badFrame("exec identity");
            out.push_back(ExecIdentitySpec::team(signingID, teamID));
        } else {
            if (signingID.empty() || !teamID.empty()) return KernelPolicyError::badFrame("exec identity");
            out.push_back(ExecIdentitySpec::platform(signingID));
        }
    }
    return out;
}

KernelPolicyResult<std::vector<ExecRuleSpec>> ExecFrameWords::parse(const std::vector<const Json*>& rules) {
    std::vector<ExecRuleSpec> out;
    std::size_t budget = 0;
    for (const Json* rule : rules) {
        ExecRuleSpec spec;
        const Json* id = member(*rule, "id");
        if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty())
            return KernelPolicyError::badFrame("exec id");
        spec.id = id->get<std::string>();

        const auto ev = stringArray(member(*rule, "ev"));
        if (!ev || ev->size() != 1 || (*ev)[0] != "exec") return KernelPolicyError::badFrame("exec ev");

        const std::string act = stringOr(member(*rule, "act"));
        if (act == "deny") spec.act = ExecRuleSpec::Act::deny;
        else if (act == "deny_grant") spec.act = ExecRuleSpec::Act::denyGrant;
        else return KernelPolicyError::badFrame("exec act");

        if (member(*rule, "prefixes") != nullptr || member(*rule, "suffixes") != nullptr)
            return KernelPolicyError::badFrame("exec path");
        for (const auto& [key, unused] : rule->items()) {
            (void)unused;
            if (std::find(std::begin(allowedKeys), std::end(allowedKeys), key) == std::end(allowedKeys))
                return KernelPolicyError::badFrame("exec key");
        }

        if (const Json* ids = member(*rule, "identities")) {
            auto parsed = parseIdentities(*ids);
            if (!parsed) return parsed.error();
            spec.identities = std::move(parsed).value();
        }
        if (const Json* bins = member(*rule, "bins")) {
            auto words = stringArray(bins);
            if (!words) return KernelPolicyError::badFrame("exec bins");
            spec.bins = std::move(*words);
        }
        if (spec.bins.empty() && spec.identities.empty()) return KernelPolicyError::badFrame("exec bins");
        if (const Json* argv = member(*rule, "argv")) {
            auto words = stringArray(argv);
            if (!words) return KernelPolicyError::badFrame("exec argv");
            spec.argv = std::move(*words);
        }
        if (const Json* tokens = member(*rule, "tokens")) {
            auto words = stringArray(tokens);
            if (!words || words->empty()) return KernelPolicyError::badFrame("exec tokens");
            spec.tokens = std::move(*words);
        }
        for (const auto* list : {&spec.bins, &spec.argv, &spec.tokens})
            for (const auto& word : *list)
                if (word.empty() || word.size() > KernelPolicyLimits::maxPatternBytes)
                    return KernelPolicyError::badFrame("exec pattern");
        budget += spec.bins.size() + spec.argv.size() + spec.tokens.size() + spec.identities.size();
        if (budget > KernelPolicyLimits::maxExecWords) return KernelPolicyError::badFrame("exec budget");
        auto tiers = KernelPolicyFrameDecoder::tiers(member(*rule, "tiers"));
        if (!tiers) return tiers.error();
        spec.tiers = tiers.value();
        out.push_back(std::move(spec));
    }
    return out;
}

// ---- decoder ----

KernelPolicyFrameDecoder::KernelPolicyFrameDecoder(SecretProvider secretProvider)
    : secretProvider_(std::move(secretProvider)) {}

std::optional<KernelPolicyFrameDecoder::Stamp> KernelPolicyFrameDecoder::highWater() const {
    std::lock_guard lock(mutex_);
    return highWater_;
}

KernelPolicyResult<std::uint8_t> KernelPolicyFrameDecoder::tiers(const Json* value) {
    if (value == nullptr) return std::uint8_t{0};
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v <= 7) return static_cast<std::uint8_t>(v);
    } else if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        if (v >= 0 && v <= 7) return static_cast<std::uint8_t>(v);
    }
    return KernelPolicyError::badFrame("tiers");
}

KernelPolicyResult<std::vector<KernelEvent>> KernelPolicyFrameDecoder::eventList(const Json* value) {
    const auto words = stringArray(value);
    std::vector<KernelEvent> out;
    if (!words) return out;
    for (const auto& word : *words) {
        const auto event = kernelEventFromWord(word);
        if (!event) return KernelPolicyError::unknownEvent(word);
        out.push_back(*event);
    }
    return out;
}

KernelPolicyFrameDecoder::Result KernelPolicyFrameDecoder::decode(std::string_view frame, std::uint64_t nowNanos) {
    auto opened = ControlEnvelope::open(frame, secretProvider_);
    if (!opened) return opened.error();
    if (!opened.value()) return KernelRuleSetRef{};
    return decodeBody(*opened.value(), nowNanos);
}

// The stages of decoding a kernel_policy body, in the order decodeBody runs them. Each returns the
// error that refuses the frame, or nothing.
namespace {

using Stamp = KernelPolicyFrameDecoder::Stamp;
using MaybeError = std::optional<KernelPolicyError>;

// A later generation, or the same generation with the same or a later serial.
bool isNewer(const CompiledKernelRuleSet& set, const std::optional<Stamp>& highWater) {
    return !highWater || set.generation > highWater->generation ||
           (set.generation == highWater->generation && set.serial >= highWater->serial);
}

MaybeError readVersionAndStamp(const Json& body, CompiledKernelRuleSet& set) {
    const Json* v = member(body, "v");
    if (!isInteger(v) || !(v->is_number_unsigned() ? v->get<std::uint64_t>() == 1 : v->get<std::int64_t>() == 1))
        return KernelPolicyError::unsupportedVersion();
    auto generation = stampField(body, "generation");
    if (!generation) return generation.error();
    auto serial = stampField(body, "serial");
    if (!serial) return serial.error();
    set.generation = generation.value();
    set.serial = serial.value();
    return std::nullopt;
}

// The mode, and a time-to-live of at least a second whose nanoseconds fit in 64 bits.
MaybeError readModeAndTTL(const Json& body, CompiledKernelRuleSet& set, std::uint64_t& ttlSec) {
    set.mode = stringOr(member(body, "mode"), "shadow");
    if (!isOneOf(set.mode, {KernelPolicyMode::allowed[0], KernelPolicyMode::allowed[1]}))
        return KernelPolicyError::badFrame("mode");
    const Json* ttl = member(body, "ttl_sec");
    ttlSec = 0;
    if (isInteger(ttl)) {
        if (ttl->is_number_unsigned()) ttlSec = ttl->get<std::uint64_t>();
        else if (ttl->get<std::int64_t>() > 0) ttlSec = static_cast<std::uint64_t>(ttl->get<std::int64_t>());
    }
    if (ttlSec < 1 || ttlSec > std::numeric_limits<std::uint64_t>::max() / 1'000'000'000ULL)
        return KernelPolicyError::badFrame("ttl_sec");
    return std::nullopt;
}

MaybeError readSelectors(const Json& body, CompiledKernelRuleSet& set) {
    for (const Json* object : objectArray(member(body, "selectors")).value_or(std::vector<const Json*>{})) {
        const Json* t = member(*object, "t");
        const Json* p = member(*object, "p");
        const auto kind = t != nullptr && t->is_string() ? KernelSelector::kindFromRaw(t->get_ref<const std::string&>())
                                                         : std::nullopt;
        if (!kind || p == nullptr || !p->is_string()) return KernelPolicyError::badFrame("selector");
        // The kernel takes a mute path as a C string: one cut at a NUL byte would mute a shorter
        // prefix than the daemon asked for.
        if (p->get_ref<const std::string&>().find('\0') != std::string::npos)
            return KernelPolicyError::badFrame("selector path");
        auto events = KernelPolicyFrameDecoder::eventList(member(*object, "ev"));
        if (!events) return events.error();
        set.selectors.push_back({*kind, p->get<std::string>(), kernelEventMask(events.value())});
    }
    return std::nullopt;
}

// File rules are read here; a rule with "exec" among its events is left for the exec section.
MaybeError readFileRules(const Json& body, std::vector<KernelRuleSpec>& fileRules, std::vector<const Json*>& execRules) {
    for (const Json* rule : objectArray(member(body, "rules")).value_or(std::vector<const Json*>{})) {
        const auto ev = stringArray(member(*rule, "ev"));
        if (ev && std::find(ev->begin(), ev->end(), "exec") != ev->end()) {
            execRules.push_back(rule);
            continue;
        }
        KernelRuleSpec spec;
        const Json* id = member(*rule, "id");
        if (id == nullptr || !id->is_string()) return KernelPolicyError::badFrame("rule id");
        spec.id = id->get<std::string>();
        if (stringOr(member(*rule, "act")) != "deny") return KernelPolicyError::badFrame("act");
        auto events = KernelPolicyFrameDecoder::eventList(member(*rule, "ev"));
        if (!events) return events.error();
        spec.events = std::move(events).value();
        spec.prefixes = stringArray(member(*rule, "prefixes")).value_or(std::vector<std::string>{});
        spec.suffixes = stringArray(member(*rule, "suffixes")).value_or(std::vector<std::string>{});
        auto tiers = KernelPolicyFrameDecoder::tiers(member(*rule, "tiers"));
        if (!tiers) return tiers.error();
        spec.tiers = tiers.value();
        fileRules.push_back(std::move(spec));
    }
    return std::nullopt;
}

// The exec section never refuses the frame: a fault in it is kept as the section's error and
// leaves the set without exec rules. Then the exec switches and the daemon's own refusals.
std::vector<ExecRuleSpec> readExecSection(const Json& body, const std::vector<const Json*>& execRules,
                                          CompiledKernelRuleSet& set) {
    std::vector<ExecRuleSpec> execSpecs;
    if (!execRules.empty()) {
        auto parsed = ExecFrameWords::parse(execRules);
        if (parsed) {
            execSpecs = std::move(parsed).value();
        } else {
            const auto& error = parsed.error();
            set.execSectionError = error.kind() == KernelPolicyError::Case::badFrame ? error.payload() : "exec";
        }
    }
    const Json* execAuth = member(body, "exec_auth");
    set.execAuth = execAuth != nullptr && execAuth->is_boolean() && execAuth->get<bool>();
    set.execMode = stringOr(member(body, "exec_mode")) == "enforce" ? "enforce" : "shadow";
    for (const Json* object : objectArray(member(body, "refused")).value_or(std::vector<const Json*>{}))
        set.refusals.push_back({stringOr(member(*object, "id")), stringOr(member(*object, "why"))});
    return execSpecs;
}

MaybeError checkSelectorLimits(const CompiledKernelRuleSet& set) {
    if (set.selectors.size() > KernelPolicyLimits::maxSelectors) return KernelPolicyError::tooManySelectors();
    for (const auto& selector : set.selectors) {
        const auto lowered = unicodeLower(selector.path);
        for (const auto forbidden : KernelPolicyLimits::forbiddenPatternSubstrings)
            if (startsWith(lowered, forbidden)) return KernelPolicyError::forbiddenPattern(selector.path);
    }
    return std::nullopt;
}

// One prefix or suffix of rule `rule`, normalised, checked and appended to the set's blob.
MaybeError compilePattern(CompiledKernelRuleSet& set, std::size_t rule, std::uint32_t mask, const std::string& pattern,
                          KernelPattern::Kind kind) {
    const auto normalised = kernelNormalizePattern(pattern);
    if (normalised.empty()) return KernelPolicyError::emptyPattern();
    if (normalised.size() > KernelPolicyLimits::maxPatternBytes) return KernelPolicyError::patternTooLong();
    // The forbidden words are ASCII, so comparing the normalised bytes is the same as comparing
    // their UTF-8 reading with invalid sequences replaced.
    for (const auto forbidden : KernelPolicyLimits::forbiddenPatternSubstrings)
        if (startsWith(normalised, forbidden) || endsWith(normalised, forbidden))
            return KernelPolicyError::forbiddenPattern(pattern);
    if (set.patterns.size() >= KernelPolicyLimits::maxPatterns) return KernelPolicyError::tooManyPatterns();
    set.patterns.push_back({static_cast<std::int32_t>(rule), static_cast<std::uint8_t>(kind),
                            static_cast<std::int32_t>(set.blob.size()), static_cast<std::int32_t>(normalised.size()),
                            mask});
    set.blob.insert(set.blob.end(), normalised.begin(), normalised.end());
    return std::nullopt;
}

// Every file rule's ids, tiers and events into the set, its patterns into the blob in rule order
// (prefixes before suffixes).
MaybeError compileFileRules(const std::vector<KernelRuleSpec>& fileRules, CompiledKernelRuleSet& set) {
    for (std::size_t i = 0; i < fileRules.size(); ++i) {
        const auto& rule = fileRules[i];
        const std::uint32_t mask = kernelEventMask(rule.events);
        set.eventMask |= mask;
        set.ruleIDs.push_back(rule.id);
        set.ruleTiers.push_back(rule.tiers);
        for (const auto& p : rule.prefixes)
            if (auto error = compilePattern(set, i, mask, p, KernelPattern::Kind::prefix)) return error;
        for (const auto& s : rule.suffixes)
            if (auto error = compilePattern(set, i, mask, s, KernelPattern::Kind::suffix)) return error;
    }
    return std::nullopt;
}

}  // namespace

KernelPolicyFrameDecoder::Result KernelPolicyFrameDecoder::decodeBody(const Json& body, std::uint64_t nowNanos) {
    const Json* type = member(body, "type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "kernel_policy")
        return KernelRuleSetRef{};

    auto set = std::make_shared<CompiledKernelRuleSet>();
    if (auto error = readVersionAndStamp(body, *set)) return *error;
    {
        std::lock_guard lock(mutex_);
        if (!isNewer(*set, highWater_)) return KernelPolicyError::replay();
    }
    std::uint64_t ttlSec = 0;
    if (auto error = readModeAndTTL(body, *set, ttlSec)) return *error;
    if (auto error = readSelectors(body, *set)) return *error;
    std::vector<KernelRuleSpec> fileRules;
    std::vector<const Json*> execRules;
    if (auto error = readFileRules(body, fileRules, execRules)) return *error;
    std::vector<ExecRuleSpec> execSpecs = readExecSection(body, execRules, *set);
    if (auto error = checkSelectorLimits(*set)) return *error;
    if (auto error = compileFileRules(fileRules, *set)) return *error;

    set->pathIndex = KernelPathIndex(set->blob, set->patterns);
    set->ttlNanos = ttlSec * 1'000'000'000ULL;
    set->installedAtNanos = nowNanos;
    if (!execSpecs.empty()) set->exec = std::make_shared<const CompiledExecRules>(std::move(execSpecs));

    {
        std::lock_guard lock(mutex_);
        // Checked again: another thread may have accepted a newer frame meanwhile.
        if (!isNewer(*set, highWater_)) return KernelPolicyError::replay();
        highWater_ = Stamp{set->generation, set->serial};
    }
    return KernelRuleSetRef(std::move(set));
}

}  // namespace velko::endpoint

namespace velko::endpoint {

// ---- path index ----

namespace {

// Sixteen bytes as one vector (SSE2 on x86-64, NEON on arm64, plain words elsewhere).
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

Bytes16 splat(std::uint8_t b) {
    Bytes16 v{};
    return v + b;
}

Bytes16 normalised16(Bytes16 x) {
    const auto capital = reinterpret_cast<Bytes16>((x >= splat('A')) & (x <= splat('Z')));
    x += capital & splat('a' - 'A');
    const auto backslash = reinterpret_cast<Bytes16>(x == splat('\\'));
    return (x & ~backslash) | (backslash & splat('/'));
}

bool sameBlock16(const char* raw, const char* normalised) {
    Bytes16 a, b;
    std::memcpy(&a, raw, 16);
    std::memcpy(&b, normalised, 16);
    const Bytes16 diff = normalised16(a) ^ b;
    std::uint64_t words[2];
    std::memcpy(words, &diff, 16);
    return (words[0] | words[1]) == 0;
}

}  // namespace

bool kernelNormalisedEqual(const char* raw, const char* normalised, std::size_t n) {
    if (n < 16) {
        for (std::size_t i = 0; i < n; ++i)
            if (kernelPatternByte(raw[i]) != static_cast<std::uint8_t>(normalised[i])) return false;
        return true;
    }
    for (std::size_t i = 0; i + 16 <= n; i += 16)
        if (!sameBlock16(raw + i, normalised + i)) return false;
    // The last, partial block: the final sixteen bytes, overlapping what was already compared.
    return n % 16 == 0 || sameBlock16(raw + n - 16, normalised + n - 16);
}

KernelPathIndex::KernelPathIndex(const std::vector<std::uint8_t>& blob, const std::vector<KernelPattern>& patterns)
    : patternCount_(patterns.size()) {
    std::vector<std::pair<std::string, std::int32_t>> prefixKeys, suffixKeys;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const KernelPattern& pattern = patterns[p];
        std::string bytes(blob.begin() + pattern.offset, blob.begin() + pattern.offset + pattern.length);
        if (pattern.kind == static_cast<std::uint8_t>(KernelPattern::Kind::prefix)) {
            prefixKeys.emplace_back(std::move(bytes), static_cast<std::int32_t>(p));
        } else {
            std::reverse(bytes.begin(), bytes.end());
            suffixKeys.emplace_back(std::move(bytes), static_cast<std::int32_t>(p));
        }
    }
    prefixes_ = {false, build(prefixKeys, false, patterns)};
    suffixes_ = {true, build(suffixKeys, true, patterns)};
}

std::int32_t KernelPathIndex::build(std::vector<std::pair<std::string, std::int32_t>>& keys, bool fromEnd,
                                    const std::vector<KernelPattern>& patterns) {
    if (keys.empty()) return -1;
    std::sort(keys.begin(), keys.end());
    return buildRange(keys, 0, keys.size(), 0, 0, fromEnd, patterns);
}

// One node for keys[begin, end), which agree on their first `depth` bytes; its label is the key
// bytes from `labelStart` to `depth`.
std::int32_t KernelPathIndex::buildRange(const std::vector<std::pair<std::string, std::int32_t>>& keys,
                                         std::size_t begin, std::size_t end, std::size_t depth, std::size_t labelStart,
                                         bool fromEnd, const std::vector<KernelPattern>& patterns) {
    const auto id = static_cast<std::int32_t>(nodes_.size());
    nodes_.emplace_back();
    {
        Node& node = nodes_.back();
        std::string label = keys[begin].first.substr(labelStart, depth - labelStart);
        if (fromEnd) std::reverse(label.begin(), label.end());  // stored in path order
        node.labelOffset = static_cast<std::int32_t>(labels_.size());
        node.labelLength = static_cast<std::int32_t>(label.size());
        labels_.insert(labels_.end(), label.begin(), label.end());
        node.termStart = static_cast<std::int32_t>(terms_.size());
    }
    // Keys that end here sort first, in ascending pattern order.
    std::size_t at = begin;
    for (; at < end && keys[at].first.size() == depth; ++at) {
        const std::int32_t p = keys[at].second;
        const std::uint32_t events = patterns[static_cast<std::size_t>(p)].events;
        Node& node = nodes_[static_cast<std::size_t>(id)];
        for (std::uint8_t e = 0; e < kKernelEventCount; ++e)
            if ((events >> e) & 1 && node.firstByEvent[e] < 0) node.firstByEvent[e] = p;
        terms_.push_back(p);
        termEvents_.push_back(events);
    }
    {
        // Equal keys of several patterns sort by pattern; keep the terms ascending regardless.
        Node& node = nodes_[static_cast<std::size_t>(id)];
        node.termCount = static_cast<std::int32_t>(terms_.size()) - node.termStart;
    }
    std::vector<std::pair<std::uint8_t, std::int32_t>> made;
    while (at < end) {
        const auto key = static_cast<std::uint8_t>(keys[at].first[depth]);
        std::size_t groupEnd = at + 1;
        while (groupEnd < end && static_cast<std::uint8_t>(keys[groupEnd].first[depth]) == key) ++groupEnd;
        // Sorted keys: the group's common prefix is that of its first and last key.
        const std::string& a = keys[at].first;
        const std::string& b = keys[groupEnd - 1].first;
        std::size_t common = depth + 1;
        while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
        made.emplace_back(key, buildRange(keys, at, groupEnd, common, depth, fromEnd, patterns));
        at = groupEnd;
    }
    Node& node = nodes_[static_cast<std::size_t>(id)];
    node.childStart = static_cast<std::int32_t>(children_.size());
    node.childCount = static_cast<std::int32_t>(made.size());
    for (const auto& [key, child] : made) {
        childKeys_.push_back(key);
        children_.push_back(child);
    }
    return id;
}

std::int32_t KernelPathIndex::firstPattern(const char* path, std::size_t length, std::uint32_t eventBit) const {
    const auto event = static_cast<std::size_t>(__builtin_ctz(eventBit));
    std::int32_t best = -1;
    walk(path, length, [&](const Node& node) {
        const std::int32_t p = node.firstByEvent[event];
        if (p >= 0 && (best < 0 || p < best)) best = p;
    });
    return best;
}

}  // namespace velko::endpoint
