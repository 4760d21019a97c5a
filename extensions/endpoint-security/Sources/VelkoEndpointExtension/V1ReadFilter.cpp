#include "V1ReadFilter.hpp"

#include <charconv>
#include <cstring>
#include <memory>

#include "velko/platform/Crypto.hpp"

namespace velko::endpoint::V1ReadFilter {

namespace {

constexpr std::string_view kSensitive[] = {
    "/.ssh/",
    "/.gnupg/",
    "/library/keychains/",
    "/.pem",
    "/.key",
    "id_rsa",
    "id_ed25519",
    "id_ecdsa",
    "/.aws/",
    "/.kube/",
    "/.docker/config.json",
    "/.config/gcloud/",
    "/.azure/",
    "/.terraform.d/",
    "/.npmrc",
    "/.pypirc",
    "/.netrc",
    "/.git-credentials",
    "/.gem/credentials",
    "/.env",
    "/credentials",
    "/secrets",
    "/.htpasswd",
    "/.bashrc",
    "/.bash_profile",
    "/.zshrc",
    "/.zprofile",
    "/.profile",
    "/.zshenv",
    "/library/launchdaemons/",
    "/library/launchagents/",
    "/etc/sudoers",
    "/etc/pam.d/",
    "/etc/cron",
    "/etc/hosts",
    "/private/var/db/",
    "/.git/hooks/",
};

constexpr std::string_view kPersistence[] = {
    "/.bashrc",
    "/.bash_profile",
    "/.bash_login",
    "/.zshrc",
    "/.zprofile",
    "/.profile",
    "/.zshenv",
    "/.zlogin",
    "/.config/fish/config.fish",
    "/etc/zshenv",
    "/etc/zshrc",
    "/etc/zprofile",
    "/etc/zlogin",
    "/etc/bashrc",
    "/etc/profile",
    "/etc/paths",
    "/etc/paths.d/",
    "/.ssh/authorized_keys",
    "/library/launchdaemons/",
    "/library/launchagents/",
    "/etc/cron",
    "/etc/periodic/",
    "/etc/emond.d/",
    "/private/var/db/",
    "/.git/hooks/",
    "/.claude/settings.json",
    "/.claude/settings.local.json",
    "/etc/sudoers",
    "/etc/pam.d/",
};

constexpr std::string_view kSelfTooling[] = {
    "/.claude/plugins/cache/",
    "/.claude/statsig/",
    "/.claude/projects/",
};

constexpr std::string_view kWorkspaceRoots[] = {
    "/Users/", "/private/tmp/", "/tmp/", "/private/var/tmp/", "/var/tmp/",
};

constexpr std::string_view kPkgCache[] = {
    "/.cache/uv/",       "/.local/share/uv/", "/.cache/pip/",    "/Library/Caches/pip",
    "/.cache/pypoetry/", "/.pyenv/versions/", "/.rustup/",       "/.cargo/registry/",
    "/.gradle/caches/",  "/.m2/repository/",  "/.npm/_cacache/", "/.bun/install/cache/",
    "/.pnpm-store/",     "/.yarn/cache/",     "/node_modules/",  "/.cache/go-build/",
    "/go/pkg/mod/",
};

constexpr std::string_view kNoisy[] = {
    "/Library/Caches/",
    "/Library/Application Support/Code/",
    "/Library/Developer/",
    "/.vscode/",
    "/.cursor/",
    "/.npm/",
    "/.cache/",
    "/.local/share/uv/",
    "/.rustup/",
    "/.cargo/registry/",
    "/.gradle/caches/",
    "/.m2/repository/",
    "/.bun/install/cache/",
    "/.pnpm-store/",
    "/.yarn/cache/",
    "/node_modules/",
    "/.git/",
    "/.local/share/claude/",
    "/.DS_Store",
    "/private/tmp/claude-",
    "/tmp/claude-",
    "/Pictures/",
    ".photoslibrary/",
    ".musiclibrary/",
    ".tvlibrary/",
};

constexpr RuleList kLists[] = {
    {"sensitive", kSensitive},      {"persistence", kPersistence},
    {"self_tooling", kSelfTooling}, {"workspace_roots", kWorkspaceRoots},
    {"pkg_cache", kPkgCache},       {"noisy", kNoisy},
};

// Constants of the sensitive-target judgement, compared with the lowered path.
constexpr std::string_view kSampleSuffix = ".sample";
constexpr std::string_view kHooksDir = "/.git/hooks/";
constexpr std::string_view kSkillSuffixes[] = {".md", ".txt", ".rst"};
constexpr std::string_view kSkillsDir = "/.claude/skills/";
constexpr std::string_view kPycSuffix = ".pyc";
constexpr std::string_view kCpythonTag = ".cpython-";

std::string utf8Of(char32_t scalar) {
    std::string out;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
    return out;
}

void appendDecimal(std::string& out, std::uint64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void appendUpperHex(std::string& out, std::uint64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
    for (char* p = buf; p != res.ptr; ++p) {
        out.push_back(*p >= 'a' && *p <= 'f' ? static_cast<char>(*p - 'a' + 'A') : *p);
    }
}

}  // namespace

std::span<const RuleList> ruleLists() { return kLists; }

bool hasBytePrefix(std::string_view haystack, std::string_view prefix) noexcept {
    return haystack.size() >= prefix.size() && std::memcmp(haystack.data(), prefix.data(), prefix.size()) == 0;
}

bool hasByteSuffix(std::string_view haystack, std::string_view suffix) noexcept {
    return haystack.size() >= suffix.size() &&
           std::memcmp(haystack.data() + haystack.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

bool containsBytes(std::string_view haystack, std::string_view needle) noexcept {
    if (needle.empty()) return true;
    return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

PathNeedle::Kind PathNeedle::kindOf(std::string_view bytes) noexcept {
    if (bytes.empty()) return Kind::empty;
    if (bytes.back() == '/') return Kind::directory;
    if (bytes.find('/') != std::string_view::npos) return Kind::file;
    return Kind::bareName;
}

namespace {
inline bool fileBoundary(std::string_view h, std::size_t end) noexcept {
    return end == h.size() || h[end] == '.' || h[end] == '/';
}
}  // namespace

bool PathNeedle::matches(std::string_view h) const noexcept {
    switch (kind) {
        case Kind::empty: return false;
        case Kind::directory: return containsBytes(h, bytes);
        case Kind::file: {
            const char* base = h.data();
            std::size_t from = 0;
            while (from + bytes.size() <= h.size()) {
                const void* hit = ::memmem(base + from, h.size() - from, bytes.data(), bytes.size());
                if (hit == nullptr) return false;
                std::size_t at = static_cast<const char*>(hit) - base;
                if (fileBoundary(h, at + bytes.size())) return true;
                from = at + 1;
            }
            return false;
        }
        case Kind::bareName: {
            std::size_t slash = h.rfind('/');
            std::string_view last = slash == std::string_view::npos ? h : h.substr(slash + 1);
            if (!hasBytePrefix(last, bytes)) return false;
            return last.size() == bytes.size() || last[bytes.size()] == '.';
        }
    }
    return false;
}

NeedleSet::NeedleSet(std::span<const std::string_view> entries, Semantics semantics) : semantics_(semantics) {
    std::array<std::vector<std::uint32_t>, 256> buckets;
    needles_.reserve(entries.size());
    for (std::string_view entry : entries) {
        PathNeedle needle{std::string(entry), PathNeedle::kindOf(entry)};
        auto position = static_cast<std::uint32_t>(needles_.size());
        bool slash = needle.bytes.size() >= 2 && needle.bytes[0] == '/' && needle.kind != PathNeedle::Kind::bareName;
        if (slash) {
            buckets[static_cast<std::uint8_t>(needle.bytes[1])].push_back(position);
        } else {
            otherPositions_.push_back(position);
        }
        needles_.push_back(std::move(needle));
    }
    std::uint32_t total = 0;
    for (std::size_t b = 0; b < 256; ++b) {
        offsets_[b] = total;
        slashPositions_.insert(slashPositions_.end(), buckets[b].begin(), buckets[b].end());
        total += static_cast<std::uint32_t>(buckets[b].size());
    }
    offsets_[256] = total;
}

bool NeedleSet::slashHit(std::string_view h) const noexcept {
    const std::size_t n = h.size();
    if (n < 2 || slashPositions_.empty()) return false;
    const char* base = h.data();
    const char* cursor = base;
    const char* last = base + n - 1;  // a "/" here has no byte after it
    while (cursor < last) {
        const void* found = std::memchr(cursor, '/', static_cast<std::size_t>(last - cursor));
        if (found == nullptr) return false;
        std::size_t i = static_cast<const char*>(found) - base;
        auto next = static_cast<std::uint8_t>(h[i + 1]);
        for (std::uint32_t k = offsets_[next]; k < offsets_[next + 1]; ++k) {
            const PathNeedle& needle = needles_[slashPositions_[k]];
            std::size_t len = needle.bytes.size();
            if (i + len > n || std::memcmp(base + i, needle.bytes.data(), len) != 0) continue;
            if (semantics_ == Semantics::substring) return true;
            if (needle.kind == PathNeedle::Kind::directory) return true;
            if (needle.kind == PathNeedle::Kind::file && fileBoundary(h, i + len)) return true;
        }
        cursor = base + i + 1;
    }
    return false;
}

bool NeedleSet::anyHit(std::string_view h) const noexcept {
    if (slashHit(h)) return true;
    for (std::uint32_t position : otherPositions_) {
        const PathNeedle& needle = needles_[position];
        bool hit = semantics_ == Semantics::substring ? containsBytes(h, needle.bytes) : needle.matches(h);
        if (hit) return true;
    }
    return false;
}

const Compiled& compiled() {
    static const Compiled instance = [] {
        using S = NeedleSet::Semantics;
        Compiled c{
            NeedleSet(kSensitive, S::path),
            NeedleSet(kPersistence, S::path),
            NeedleSet(kSelfTooling, S::substring),
            std::vector<std::string_view>(std::begin(kWorkspaceRoots), std::end(kWorkspaceRoots)),
            NeedleSet(kPkgCache, S::substring),
            NeedleSet(kNoisy, S::substring),
            {},
            {},
        };
        for (const LowerEntry& entry : lowerToASCII) {
            LowerSequence seq{utf8Of(entry.scalar), entry.ascii};
            c.lowerLead[static_cast<std::uint8_t>(seq.utf8[0])] = true;
            c.lower.push_back(std::move(seq));
        }
        return c;
    }();
    return instance;
}

const std::string& ruleCanonical() {
    static const std::string text = [] {
        std::string out = "velko.v1_read_rule/1\nrevision ";
        appendDecimal(out, static_cast<std::uint64_t>(ruleVersion));
        out += '\n';
        for (const RuleList& list : kLists) {
            out += list.name;
            out += ' ';
            appendDecimal(out, list.entries.size());
            out += '\n';
            for (std::string_view entry : list.entries) {
                appendDecimal(out, entry.size());
                out += ':';
                out += entry;
                out += '\n';
            }
        }
        out += "lower ";
        appendDecimal(out, lowerToASCII.size());
        out += '\n';
        for (const LowerEntry& entry : lowerToASCII) {
            appendUpperHex(out, entry.scalar);
            out += ' ';
            appendUpperHex(out, entry.ascii);
            out += '\n';
        }
        out += "tick_ns ";
        appendDecimal(out, tickIntervalNanos);
        out += '\n';
        return out;
    }();
    return text;
}

const std::string& ruleDigest() {
    static const std::string digest = platform::crypto::hexLower(platform::crypto::sha256(ruleCanonical()));
    return digest;
}

std::size_t goLower(std::string_view input, char* out) noexcept {
    const Compiled& c = compiled();
    std::size_t written = 0;
    std::size_t i = 0;
    while (i < input.size()) {
        auto byte = static_cast<std::uint8_t>(input[i]);
        if (byte < 0x80) {
            out[written++] = (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + 32) : static_cast<char>(byte);
            ++i;
            continue;
        }
        bool replaced = false;
        if (c.lowerLead[byte]) {
            for (const LowerSequence& seq : c.lower) {
                if (hasBytePrefix(input.substr(i), seq.utf8)) {
                    out[written++] = static_cast<char>(seq.ascii);
                    i += seq.utf8.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out[written++] = static_cast<char>(byte);
            ++i;
        }
    }
    return written;
}

bool judgeLowered(std::string_view p) noexcept {
    const Compiled& c = compiled();
    if (hasByteSuffix(p, kSampleSuffix) && containsBytes(p, kHooksDir)) return false;
    if (c.selfTooling.anyHit(p)) return false;
    for (std::string_view suffix : kSkillSuffixes) {
        if (hasByteSuffix(p, suffix) && containsBytes(p, kSkillsDir)) return false;
    }
    if (hasByteSuffix(p, kPycSuffix) && containsBytes(p, kCpythonTag)) {
        return c.persistence.anyHit(p);
    }
    return c.sensitive.anyHit(p) || c.persistence.anyHit(p);
}

bool isSensitiveTarget(std::string_view utf8) {
    if (utf8.size() <= stackLowerBytes) {
        char buffer[stackLowerBytes];
        std::size_t n = goLower(utf8, buffer);
        return judgeLowered(std::string_view(buffer, n));
    }
    auto buffer = std::make_unique<char[]>(utf8.size());
    std::size_t n = goLower(utf8, buffer.get());
    return judgeLowered(std::string_view(buffer.get(), n));
}

std::string_view rawValue(DropReason reason) noexcept {
    switch (reason) {
        case DropReason::noPlatform: return "no_platform";
        case DropReason::outsideWorkspace: return "outside_workspace";
        case DropReason::pkgCache: return "pkg_cache";
        case DropReason::noisyPath: return "noisy_path";
    }
    return "";
}

std::optional<DropReason> dropReason(std::string_view path, std::string_view platform) {
    const Compiled& c = compiled();
    std::optional<DropReason> candidate;
    if (platform.empty()) {
        candidate = DropReason::noPlatform;
    } else {
        bool inWorkspace = false;
        for (std::string_view root : c.workspaceRoots) {
            if (hasBytePrefix(path, root)) {
                inWorkspace = true;
                break;
            }
        }
        if (!inWorkspace) {
            candidate = DropReason::outsideWorkspace;
        } else if (c.pkgCache.anyHit(path)) {
            candidate = DropReason::pkgCache;
        } else if (c.noisy.anyHit(path)) {
            candidate = DropReason::noisyPath;
        }
    }
    if (!candidate) return std::nullopt;
    if (isSensitiveTarget(path)) return std::nullopt;
    return candidate;
}

}  // namespace velko::endpoint::V1ReadFilter

namespace velko::endpoint {

namespace {

std::int64_t clampSigned(std::uint64_t n) {
    constexpr auto maxSigned = static_cast<std::uint64_t>(INT64_MAX);
    return static_cast<std::int64_t>(n > maxSigned ? maxSigned : n);
}

}  // namespace

bool V1ReadLiveness::isLive(const Entry& e, std::uint64_t now) const {
    return e.lastForward && now >= *e.lastForward && now - *e.lastForward < V1ReadFilter::tickIntervalNanos;
}

V1ReadLiveness::Dropped V1ReadLiveness::admitDropped(const ProcessKey& key, std::uint64_t now) {
    if (auto it = entries_.find(key); it != entries_.end()) {
        Entry& e = it->second;
        if (isLive(e, now)) {
            e.pending += 1;
            return Dropped::suppressed();
        }
        const std::int64_t elided = e.pending;
        e = Entry{now, 0};
        return Dropped::tick(elided, false);
    }
    if (entries_.size() >= V1ReadFilter::livenessCapacity) {
        pruneIfAnyCanBeDue(now);
        if (entries_.size() > V1ReadFilter::livenessCapacity - 1) {
            return Dropped::tick(0, true);
        }
    }
    entries_.emplace(key, Entry{now, 0});
    return Dropped::tick(0, false);
}

std::int64_t V1ReadLiveness::takeForKept(const ProcessKey& key, std::uint64_t now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    const std::int64_t pending = it->second.pending;
    it->second = Entry{now, 0};
    return pending;
}

std::int64_t V1ReadLiveness::exited(const ProcessKey& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    const std::int64_t pending = it->second.pending;
    entries_.erase(it);
    return pending;
}

void V1ReadLiveness::execed(const ProcessKey& from, const ProcessKey& to) {
    auto it = entries_.find(from);
    if (it == entries_.end()) return;
    const std::int64_t n = it->second.pending;
    entries_.erase(it);
    if (n < 1) return;
    if (auto target = entries_.find(to); target != entries_.end()) {
        target->second.pending += n;
    } else {
        entries_.emplace(to, Entry{std::nullopt, n});
    }
}

std::int64_t V1ReadLiveness::takeEvictedPending() {
    const std::int64_t total = evictedPendingTotal_;
    evictedPendingTotal_ = 0;
    return total;
}

std::optional<V1ReadLiveness::Entry> V1ReadLiveness::entry(const ProcessKey& key) const {
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    return std::nullopt;
}

void V1ReadLiveness::pruneIfAnyCanBeDue(std::uint64_t now) {
    if (now < nextPruneAt_) return;
    prunes_ += 1;
    std::optional<std::uint64_t> earliestDue;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (isLive(it->second, now)) {
            const std::uint64_t due = *it->second.lastForward + V1ReadFilter::tickIntervalNanos;
            if (!earliestDue || due < *earliestDue) earliestDue = due;
            ++it;
        } else {
            evictedPendingTotal_ += it->second.pending;
            it = entries_.erase(it);
        }
    }
    nextPruneAt_ = now + V1ReadFilter::minPruneSpacingNanos;
    if (earliestDue && *earliestDue > nextPruneAt_) nextPruneAt_ = *earliestDue;
}

std::string_view V1ReadFilterGate::name(Outcome outcome) {
    switch (outcome) {
        case Outcome::armed: return "armed";
        case Outcome::refused: return "refused";
        case Outcome::disarmed: return "disarmed";
        case Outcome::disarmedOnDisconnect: return "disarmedOnDisconnect";
        case Outcome::disarmedUnauthenticated: return "disarmedUnauthenticated";
    }
    return "";
}

void V1ReadFilterCounts::noteDrop(V1ReadFilter::DropReason reason) {
    switch (reason) {
        case V1ReadFilter::DropReason::noPlatform: noPlatform += 1; break;
        case V1ReadFilter::DropReason::outsideWorkspace: outsideWorkspace += 1; break;
        case V1ReadFilter::DropReason::pkgCache: pkgCache += 1; break;
        case V1ReadFilter::DropReason::noisyPath: noisyPath += 1; break;
    }
}

void V1ReadFilterCounts::noteGate(V1ReadFilterGate::Outcome outcome) {
    using O = V1ReadFilterGate::Outcome;
    switch (outcome) {
        case O::armed: gateArmed += 1; break;
        case O::refused: gateRefused += 1; break;
        case O::disarmed: gateDisarmed += 1; break;
        case O::disarmedOnDisconnect: gateDisarmedOnDisconnect += 1; break;
        case O::disarmedUnauthenticated: gateDisarmedUnauthenticated += 1; break;
    }
}

void V1ReadFilterCounts::merge(EventCountMap& into) const {
    using R = V1ReadFilter::DropReason;
    const std::string prefix = "v1_read_filtered_";
    into[prefix + std::string(V1ReadFilter::rawValue(R::noPlatform))] = clampSigned(noPlatform);
    into[prefix + std::string(V1ReadFilter::rawValue(R::outsideWorkspace))] = clampSigned(outsideWorkspace);
    into[prefix + std::string(V1ReadFilter::rawValue(R::pkgCache))] = clampSigned(pkgCache);
    into[prefix + std::string(V1ReadFilter::rawValue(R::noisyPath))] = clampSigned(noisyPath);
    into["v1_read_liveness_ticks"] = clampSigned(livenessTicks);
    into["v1_read_liveness_table_full"] = clampSigned(tickTableFull);
    into["v1_read_elided_exit_unsent"] = clampSigned(elidedExitUnsent);
    into["v1_read_elided_evicted"] = clampSigned(elidedEvicted);
    into["v1_read_filter_armed"] = clampSigned(gateArmed);
    into["v1_read_filter_refused"] = clampSigned(gateRefused);
    into["v1_read_filter_disarmed"] = clampSigned(gateDisarmed);
    into["v1_read_filter_disarmed_on_disconnect"] = clampSigned(gateDisarmedOnDisconnect);
    into["v1_read_filter_disarmed_unauthenticated"] = clampSigned(gateDisarmedUnauthenticated);
}

std::string V1ReadFilterGateReport::json() const {
    std::string out = armed ? "{\"armed\":true,\"rule_version\":" : "{\"armed\":false,\"rule_version\":";
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, ruleVersion);
    out.append(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    out += '}';
    return out;
}

std::string V1ReadFilterControl::ParseError::describe() const {
    if (case_ == Case::unsupportedVersion) return "unsupportedVersion";
    return "badBody(\"" + key_ + "\")";
}

namespace {

// A JSON number (never a Boolean) as a double, or nothing.
std::optional<double> numberValue(const platform::json::Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

}  // namespace

std::variant<V1ReadFilterControl, V1ReadFilterControl::ParseError> V1ReadFilterControl::parse(
    const platform::json::Json& body) {
    using platform::json::Json;
    auto field = [&](const char* key) -> const Json* {
        if (!body.is_object()) return nullptr;
        auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    };

    const Json* v = field("v");
    bool versionOk = false;
    if (v && v->is_number()) {
        if (v->is_number_unsigned()) {
            versionOk = v->get<std::uint64_t>() == 1;
        } else if (v->is_number_integer()) {
            versionOk = v->get<std::int64_t>() == 1;
        } else {
            versionOk = v->get<double>() == 1.0;
        }
    }
    if (!versionOk) return ParseError::unsupportedVersion();

    V1ReadFilterControl control;
    const Json* rule = field("rule_version");
    std::optional<double> ruleNumber = rule ? numberValue(*rule) : std::nullopt;
    bool ruleOk = false;
    if (rule && rule->is_number_integer()) {
        if (rule->is_number_unsigned()) {
            std::uint64_t n = rule->get<std::uint64_t>();
            ruleOk = n <= 2'147'483'647ULL;
            if (ruleOk) control.ruleVersion = static_cast<std::int64_t>(n);
        } else {
            std::int64_t n = rule->get<std::int64_t>();
            ruleOk = n >= 0 && n <= 2'147'483'647LL;
            if (ruleOk) control.ruleVersion = n;
        }
    } else if (ruleNumber) {
        double d = *ruleNumber;
        ruleOk = d >= 0.0 && d <= 2'147'483'647.0 && static_cast<double>(static_cast<std::int64_t>(d)) == d;
        if (ruleOk) control.ruleVersion = static_cast<std::int64_t>(d);
    }
    if (!ruleOk) return ParseError::badBody("rule_version");

    const Json* armed = field("armed");
    if (!armed || !armed->is_boolean()) return ParseError::badBody("armed");
    control.armed = armed->get<bool>();
    return control;
}

V1ReadFilterFrameDecoder::Result V1ReadFilterFrameDecoder::decode(std::span<const std::uint8_t> frame) const {
    auto opened = ControlEnvelope::open(frame, secretProvider_);
    if (!opened.ok()) return Error(opened.error());
    const std::optional<platform::json::Json>& body = opened.value();
    if (!body) return std::monostate{};
    auto type = platform::json::stringAt(*body, "type");
    if (!type || *type != "v1_read_filter") return std::monostate{};
    auto parsed = V1ReadFilterControl::parse(*body);
    if (auto* control = std::get_if<V1ReadFilterControl>(&parsed)) return *control;
    return Error(std::get<V1ReadFilterControl::ParseError>(parsed));
}

std::string describe(const V1ReadFilterFrameDecoder::Error& error) {
    return std::visit([](const auto& e) { return e.describe(); }, error);
}

V1ReadFilterGate::Outcome V1ReadFilterState::applyControl(const V1ReadFilterControl& control) {
    using O = V1ReadFilterGate::Outcome;
    const bool arm = control.armed && control.ruleVersion == V1ReadFilter::ruleVersion;
    gate.armed = arm;
    const O outcome = arm ? O::armed : (control.armed ? O::refused : O::disarmed);
    counts.noteGate(outcome);
    return outcome;
}

void V1ReadFilterState::reject() {
    gate.armed = false;
    counts.gateRefused += 1;
}

void V1ReadFilterState::disarmUnauthenticated() {
    gate.armed = false;
    counts.noteGate(V1ReadFilterGate::Outcome::disarmedUnauthenticated);
}

void V1ReadFilterState::disarmOnDisconnect() {
    gate.armed = false;
    counts.noteGate(V1ReadFilterGate::Outcome::disarmedOnDisconnect);
}

std::string v1ReadFilterAppliedLogLine(V1ReadFilterGate::Outcome outcome, const V1ReadFilterControl& control) {
    std::string line = "v1_read_filter: ";
    line += V1ReadFilterGate::name(outcome);
    line += control.armed ? " (armed=true rule_version=" : " (armed=false rule_version=";
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, control.ruleVersion);
    line.append(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    line += ", compiled ";
    res = std::to_chars(buf, buf + sizeof buf, V1ReadFilter::ruleVersion);
    line.append(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    line += ')';
    return line;
}

}  // namespace velko::endpoint
