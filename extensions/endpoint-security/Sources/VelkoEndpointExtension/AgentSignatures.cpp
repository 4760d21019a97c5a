#include "AgentSignatures.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace velko::endpoint::AgentSignatures {
namespace {

bool isAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isLetterOrNumber(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

// A text seen as a sequence of user-perceived characters (extended grapheme clusters), which is
// how the matching rules count. Each character is reduced to the one code point it is canonically
// equivalent to (or to a value no needle holds when it is a sequence), plus its first code point
// for the letter-or-number test. Pure ASCII text is used as it is: there every byte is a
// character of its own for the purpose of an ASCII needle.
class CharacterText {
public:
    explicit CharacterText(std::string_view utf8) : ascii_(utf8), isAscii_(isAscii(utf8)) {
        if (isAscii_) return;
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
        const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
        icu::BreakIterator* breaks = characterBreaks();
        if (U_FAILURE(status) || breaks == nullptr) {
            // Without ICU data every code point stands alone.
            for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
                const UChar32 c = text.char32At(i);
                chars_.emplace_back(c, c);
            }
            return;
        }
        breaks->setText(text);
        int32_t start = breaks->first();
        for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
            const UChar32 first = text.char32At(start);
            UChar32 key = kNoNeedle;
            icu::UnicodeString decomposition;
            if (text.moveIndex32(start, 1) == end && !nfc->getDecomposition(first, decomposition)) {
                key = first;  // a lone code point without a decomposition is its own normal form
            } else {
                UErrorCode normStatus = U_ZERO_ERROR;
                const icu::UnicodeString normal = nfc->normalize(text.tempSubStringBetween(start, end), normStatus);
                if (U_SUCCESS(normStatus) && normal.countChar32() == 1) key = normal.char32At(0);
            }
            chars_.emplace_back(key, first);
        }
        breaks->setText(icu::UnicodeString());
    }

    std::size_t size() const { return isAscii_ ? ascii_.size() : chars_.size(); }

    // Whether the ASCII needle occurs followed by the end of the text or by a character that is
    // neither a letter, a number nor "_".
    bool containsBounded(std::string_view needle) const { return find(needle, true); }
    bool contains(std::string_view needle) const { return find(needle, false); }
    bool startsWith(std::string_view needle) const { return needle.size() <= size() && matchesAt(0, needle); }

    // A longer needle that holds a shorter one, with the places at which it holds it.
    struct Cover {
        std::string needle;
        std::vector<std::size_t> offsets;
    };
    // Whether the ASCII needle occurs at a place that none of `covers` also occupies there.
    bool containsUncovered(std::string_view needle, const std::vector<Cover>& covers) const {
        if (needle.empty() || needle.size() > size()) return false;
        for (std::size_t at = 0; at + needle.size() <= size(); ++at) {
            if (isAscii_) {
                at = ascii_.find(needle, at);
                if (at == std::string_view::npos) return false;
            } else if (!matchesAt(at, needle)) {
                continue;
            }
            if (!coveredAt(at, covers)) return true;
        }
        return false;
    }

private:
    static constexpr UChar32 kNoNeedle = -1;

    UChar32 key(std::size_t i) const { return isAscii_ ? static_cast<unsigned char>(ascii_[i]) : chars_[i].first; }
    UChar32 first(std::size_t i) const { return isAscii_ ? static_cast<unsigned char>(ascii_[i]) : chars_[i].second; }

    bool matchesAt(std::size_t at, std::string_view needle) const {
        for (std::size_t k = 0; k < needle.size(); ++k) {
            if (key(at + k) != static_cast<unsigned char>(needle[k])) return false;
        }
        return true;
    }

    bool coveredAt(std::size_t at, const std::vector<Cover>& covers) const {
        for (const Cover& c : covers) {
            for (std::size_t k : c.offsets) {
                if (at >= k && at - k + c.needle.size() <= size() && matchesAt(at - k, c.needle)) return true;
            }
        }
        return false;
    }

    bool find(std::string_view needle, bool bounded) const {
        if (needle.empty() || needle.size() > size()) return false;
        if (isAscii_) return findAscii(needle, bounded);
        for (std::size_t at = 0; at + needle.size() <= size(); ++at) {
            if (!matchesAt(at, needle)) continue;
            const std::size_t after = at + needle.size();
            if (!bounded || after == size()) return true;
            const UChar32 next = first(after);
            if (next != '_' && !isLetterOrNumber(next)) return true;
            // Not a counting occurrence: the search goes on one character later.
        }
        return false;
    }

    bool findAscii(std::string_view needle, bool bounded) const {
        for (std::size_t at = ascii_.find(needle); at != std::string_view::npos; at = ascii_.find(needle, at + 1)) {
            const std::size_t after = at + needle.size();
            if (!bounded || after == ascii_.size()) return true;
            const unsigned char next = static_cast<unsigned char>(ascii_[after]);
            if (next != '_' && !isLetterOrNumber(next)) return true;
        }
        return false;
    }

    static icu::BreakIterator* characterBreaks() {
        thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::BreakIterator> it(
                icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status)) it.reset();
            return it;
        }();
        return breaks.get();
    }

    std::string_view ascii_;
    bool isAscii_;
    std::vector<std::pair<UChar32, UChar32>> chars_;
};

struct Tables {
    std::vector<SigningIdentity> identities;
    std::vector<Signature> signatures;
    std::vector<std::string> interpreters;
    // Per signature row: the lower-cased names, and for the argument rule the lower-cased
    // patterns followed by the lower-cased names, each with the longer needles of any row that
    // hold it.
    struct ArgNeedle {
        std::string text;
        std::vector<CharacterText::Cover> covers;
    };
    std::vector<std::vector<std::string>> lowerNames;
    std::vector<std::vector<ArgNeedle>> argNeedles;
};

// The needles longer than `needle` that hold it, with the offsets at which they do.
std::vector<CharacterText::Cover> coversOf(const std::string& needle,
                                           const std::vector<std::vector<Tables::ArgNeedle>>& rows) {
    std::vector<CharacterText::Cover> covers;
    for (const auto& row : rows) {
        for (const Tables::ArgNeedle& other : row) {
            if (other.text.size() <= needle.size() || needle.empty()) continue;
            if (std::any_of(covers.begin(), covers.end(), [&](const auto& c) { return c.needle == other.text; })) continue;
            CharacterText::Cover cover{other.text, {}};
            for (std::size_t k = other.text.find(needle); k != std::string::npos; k = other.text.find(needle, k + 1)) {
                cover.offsets.push_back(k);
            }
            if (!cover.offsets.empty()) covers.push_back(std::move(cover));
        }
    }
    return covers;
}

const Tables& tables() {
    static const Tables built = [] {
        Tables t;
        t.identities = {
            {"claude-code", "Q6L2SF6YDW", {"com.anthropic.claude-code"}, true},
            {"claude-desktop",
             "Q6L2SF6YDW",
             {"com.anthropic.claudefordesktop", "com.anthropic.claudefordesktop.helper"},
             true},
            {"antigravity", "EQHXZ8M8AV", {"com.google.antigravity", "com.google.antigravity.helper"}, false},
            {"cursor", "VDXQ22DGG9", {"com.todesktop.230313mzl4w4u92", "com.todesktop.230313mzl4w4u92.helper"}, true},
            {"vscode", "UBF8T346G9", {"com.microsoft.VSCode"}, false},
            {"copilot", "UBF8T346G9", {"com.github.CopilotForXcode"}, false},
        };
        t.signatures = {
            // Linux entries follow each row's own: the npm packages' native launchers
            // (bin/claude.exe, bin/opencode.exe, bin/amp.exe, bin/.cline), the Debian packages'
            // folders under /usr/share, the tarballs' folders, the editors' remote servers under
            // the home folder, the Python tools' environments of uv and pipx, and the npm package
            // folders whose names hold another row's name (@qwen-code/qwen-code).
            {"claude-code", {"claude", "claude-code", "claude.exe"}, {".claude/local", "/claude-code", "/share/claude/"}},
            {"claude-browser-ext", {"chrome-native-host"}, {"Claude.app/Contents/Helpers/chrome-native-host"}},
            {"claude-desktop", {"Claude", "Claude Helper"}, {"Claude.app"}},
            {"antigravity", {"Antigravity", "Antigravity Helper", "agy"}, {"Antigravity.app", "/share/antigravity/"}},
            {"cursor", {"cursor", "Cursor Helper", "cursor-agent"}, {"Cursor.app", "/cursor", "/.cursor-server/"}},
            {"vscode",
             {"code", "code helper", "code-insiders"},
             {"Visual Studio Code.app", "/Code.app", "/share/code/", "/share/code-insiders/", "/VSCode-linux-x64/",
              "/VSCode-linux-arm64/", "/.vscode-server/", "/.vscode-server-insiders/"}},
            {"copilot", {}, {"Copilot.app"}},
            {"copilot-cli", {"copilot"}, {"/copilot-cli"}},
            {"windsurf", {"windsurf"}, {"Windsurf.app", "/windsurf", "/.windsurf-server/"}},
            {"kiro", {"kiro", "kiro-cli"}, {"Kiro.app", "/kiro"}},
            {"codex", {"codex"}, {"codex-cli", "/codex"}},
            {"aider", {"aider"}, {"/aider"}},
            {"cline", {"cline", ".cline"}, {"cline"}},
            {"continue", {"continue"}, {"continue"}},
            {"augment", {"augment", "auggie"}, {"augment"}},
            {"goose", {"goose"}, {"/goose"}},
            {"gemini-cli", {"gemini"}, {"gemini-cli", "/gemini"}},
            {"amp", {"amp", "amp.exe"}, {"/amp"}},
            {"zed", {"zed", "zed-editor"}, {"Zed.app", "/zed"}},
            {"opencode", {"opencode", "opencode.exe"}, {"/opencode"}},
            {"pearai", {"pearai"}, {"PearAI.app"}},
            {"trae", {"trae"}, {"Trae.app"}},
            {"void", {"void"}, {"Void.app"}},
            {"devin", {"devin"}, {"devin"}},
            {"kimi-code", {"kimi"}, {"/uv/tools/kimi-cli", "/pipx/venvs/kimi-cli"}},
            {"mistral-vibe", {"vibe"}, {"/uv/tools/mistral-vibe", "/pipx/venvs/mistral-vibe"}},
            {"codebuddy", {"codebuddy", "codebuddy-code"}, {}},
            {"qwen-code", {"qwen"}, {"qwen-code"}},
            {"codewhale", {"codewhale", "codew"}, {}},
            {"openhands", {"openhands"}, {"/uv/tools/openhands", "/pipx/venvs/openhands"}},
            {"letta-code", {"letta"}, {}},
            {"factory-droid", {"droid"}, {}},
            {"qoder", {"qodercli", "qoder"}, {}},
        };
        t.interpreters = {"node", "python", "python3", "bun", "deno"};
        for (const Signature& s : t.signatures) {
            std::vector<std::string> names;
            std::vector<Tables::ArgNeedle> needles;
            for (const std::string& p : s.pathPatterns) needles.push_back({lowercased(p), {}});
            for (const std::string& n : s.processNames) {
                names.push_back(lowercased(n));
                needles.push_back({names.back(), {}});
            }
            t.lowerNames.push_back(std::move(names));
            t.argNeedles.push_back(std::move(needles));
        }
        for (auto& row : t.argNeedles) {
            for (Tables::ArgNeedle& needle : row) needle.covers = coversOf(needle.text, t.argNeedles);
        }
        return t;
    }();
    return built;
}

MatchResult hit(const std::string& platform, const char* reason) { return MatchResult{true, platform, reason}; }

}  // namespace

const std::vector<SigningIdentity>& signingIdentities() { return tables().identities; }
const std::vector<Signature>& signatures() { return tables().signatures; }
const std::vector<std::string>& interpreterPrefixes() { return tables().interpreters; }

std::string_view fileName(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return path.empty() ? path : path.substr(0, 1);
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    return path.substr(begin, end - begin);
}

std::string lowercased(std::string_view text) {
    std::string out;
    if (isAscii(text)) {
        out.resize(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) out[i] = asciiLower(text[i]);
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

MatchResult match(std::string_view signingID, std::string_view teamID, std::string_view path,
                  const std::vector<std::string>& args, bool parentIsAgent) {
    const Tables& t = tables();

    if (!teamID.empty() && !signingID.empty()) {
        for (const SigningIdentity& row : t.identities) {
            if (row.teamID != teamID) continue;
            for (const std::string& id : row.signingIDs) {
                if (id == signingID) return hit(row.platform, "code_signing");
            }
        }
    }
    if (!teamID.empty()) {
        for (const SigningIdentity& row : t.identities) {
            if (row.teamIDSufficient && row.teamID == teamID) return hit(row.platform, "code_signing");
        }
    }

    const std::string name = lowercased(fileName(path));
    for (std::size_t r = 0; r < t.signatures.size(); ++r) {
        for (const std::string& n : t.lowerNames[r]) {
            if (n == name) return hit(t.signatures[r].platform, "process_path");
        }
    }

    const CharacterText pathText(path);
    for (const Signature& row : t.signatures) {
        for (const std::string& pattern : row.pathPatterns) {
            if (pattern.empty()) continue;
            // A fragment ending in a slash names a whole folder: what follows it is the next path
            // component, never a longer word, so it needs no boundary after it.
            const bool found = pattern.back() == '/' ? pathText.contains(pattern) : pathText.containsBounded(pattern);
            if (found) return hit(row.platform, "process_path");
        }
    }

    if (!args.empty()) {
        const CharacterText nameText(name);
        bool interpreter = false;
        for (const std::string& prefix : t.interpreters) {
            if (nameText.startsWith(prefix)) {
                interpreter = true;
                break;
            }
        }
        if (interpreter) {
            std::string joined;
            std::size_t total = args.size();
            for (const std::string& a : args) total += a.size();
            joined.reserve(total);
            for (std::size_t i = 0; i < args.size(); ++i) {
                if (i > 0) joined.push_back(' ');
                joined += args[i];
            }
            const std::string lowered = lowercased(joined);
            const CharacterText argText(lowered);
            // A needle counts where no longer needle holding it occurs around it: "code" inside
            // "codex" is codex's name, not vscode's.
            for (std::size_t r = 0; r < t.signatures.size(); ++r) {
                for (const Tables::ArgNeedle& needle : t.argNeedles[r]) {
                    if (argText.containsUncovered(needle.text, needle.covers)) {
                        return hit(t.signatures[r].platform, "arg_match");
                    }
                }
            }
        }
    }

    if (parentIsAgent) return MatchResult{true, "", "parent_is_agent"};
    return MatchResult{};
}

}  // namespace velko::endpoint::AgentSignatures
