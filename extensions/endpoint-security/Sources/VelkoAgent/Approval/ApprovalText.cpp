#include "Approval/ApprovalText.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdio>
#include <memory>

namespace velko::agent {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Walks the scalars of UTF-8 text; ill-formed sequences come out as U+FFFD.
template <typename F>
void forEachScalar(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        f(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
}

void appendScalar(std::string& out, UChar32 c) {
    char buf[4];
    std::int32_t n = 0;
    bool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, c, error);
    if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// The scalar's own bytes when the input held it well-formed, else its UTF-8 encoding (U+FFFD).
void appendOriginal(std::string& out, UChar32 c, std::string_view bytes) {
    if (c == 0xFFFD && bytes != "\uFFFD")
        appendScalar(out, c);
    else
        out.append(bytes);
}

bool isAscii(std::string_view text) {
    for (unsigned char ch : text)
        if (ch >= 0x80) return false;
    return true;
}

// General categories Cc, Cf, Zl and Zp.
bool isInvisible(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return true;
        default: return false;
    }
}

bool needsEscape(UChar32 c) { return c != '\t' && c != '\n' && isInvisible(c); }

void appendEscape(std::string& out, UChar32 c) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(c));
    out.append(buf, static_cast<std::size_t>(n));
}

// Appends the text with invisible scalars escaped; `oneLine` also writes line feed and tab as
// backslash-n and backslash-t (always characters of their own, so whole characters are replaced).
void appendVisible(std::string& out, std::string_view text, bool oneLine) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of printable ASCII, the common case, are copied whole.
        std::size_t run = i;
        while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F) ++run;
        out.append(text.substr(i, run - i));
        i = run;
        if (i == text.size()) break;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte == '\n')
                out += oneLine ? "\\n" : "\n";
            else if (byte == '\t')
                out += oneLine ? "\\t" : "\t";
            else
                appendEscape(out, byte);
            ++i;
            continue;
        }
        std::size_t next = i + 1;
        while (next < text.size() && static_cast<unsigned char>(text[next]) >= 0x80) ++next;
        forEachScalar(text.substr(i, next - i), [&](UChar32 c, std::string_view bytes) {
            if (needsEscape(c))
                appendEscape(out, c);
            else
                appendOriginal(out, c, bytes);
        });
        i = next;
    }
}

// One character break iterator per thread: creating one loads ICU's rules, which costs far more
// than breaking a line.
icu::BreakIterator* characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return iterator.get();
}

// The byte offset at which the first `keep` characters of well-formed UTF-8 text end, and
// whether the text has more than `limit` characters (keep <= limit).
struct Clip {
    std::size_t keepEnd = 0;
    bool overLimit = false;
};

Clip clipCharacters(std::string_view text, std::size_t keep, std::size_t limit) {
    Clip clip;
    if (isAscii(text)) {
        // No control scalars are left, so every ASCII byte is one character.
        clip.overLimit = text.size() > limit;
        clip.keepEnd = std::min(keep, text.size());
        return clip;
    }
    // Walks the boundaries that `advance` yields (the byte offset after each character, or
    // nothing at the end).
    auto walk = [&](auto&& advance) {
        std::size_t count = 0;
        while (const auto boundary = advance()) {
            if (++count == keep) clip.keepEnd = *boundary;
            if (count > limit) {
                clip.overLimit = true;
                return;
            }
        }
        if (count < keep) clip.keepEnd = text.size();
    };
    icu::BreakIterator* it = characterBreaks();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (it != nullptr && U_SUCCESS(status)) it->setText(ut, status);
    if (it != nullptr && U_SUCCESS(status)) {
        it->first();
        walk([&]() -> std::optional<std::size_t> {
            const std::int32_t b = it->next();
            if (b == icu::BreakIterator::DONE) return std::nullopt;
            return static_cast<std::size_t>(b);
        });
    } else {
        // Without ICU's rules, count scalars: there are never fewer scalars than characters, so
        // the limit still holds.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int32_t>(text.size());
        std::int32_t i = 0;
        walk([&]() -> std::optional<std::size_t> {
            if (i >= length) return std::nullopt;
            UChar32 c;
            U8_NEXT_OR_FFFD(bytes, i, length, c);
            return static_cast<std::size_t>(i);
        });
    }
    utext_close(ut);
    return clip;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!isAsciiDigit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM" / "-HH:MM"; "t" and "z" in lower case are
// the same (RFC 3339, section 5.6). No fraction.
std::optional<ApprovalTimePoint> parseInternetDateTime(std::string_view text) {
    if (text.size() < 20) return std::nullopt;
    auto at = [&](std::size_t i, char c) { return text[i] == c; };
    if (!at(4, '-') || !at(7, '-') || !(at(10, 'T') || at(10, 't')) || !at(13, ':') || !at(16, ':'))
        return std::nullopt;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                          std::chrono::day(static_cast<unsigned>(*day))};
    if (!ymd.ok()) return std::nullopt;

    std::int64_t offsetSeconds = 0;
    const std::string_view zone = text.substr(19);
    if (zone == "Z" || zone == "z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offsetSeconds = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
    const std::int64_t seconds =
        static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second - offsetSeconds;
    return ApprovalTimePoint(std::chrono::duration<double>(static_cast<double>(seconds)));
}

}  // namespace

std::string ApprovalText::visibleEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendVisible(out, text, false);
    return out;
}

std::string ApprovalText::oneLine(std::string_view text, std::int64_t max) {
    const std::size_t limit = max > 0 ? static_cast<std::size_t>(max) : 0;
    const std::size_t keep = limit > 0 ? limit - 1 : 0;
    // Long texts are escaped a piece at a time, and the line is clipped as soon as the escaped
    // part alone has more characters than the limit: a character boundary inside that part stays
    // a boundary whatever follows, so the result is the same as escaping the whole text first.
    std::string line;
    std::size_t consumed = 0;
    std::size_t piece = std::max<std::size_t>(256, limit * 8);
    while (true) {
        std::size_t end = consumed + std::min(piece, text.size() - consumed);
        // Cut before a byte that starts a scalar, so no sequence (well-formed or not) is split.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        appendVisible(line, text.substr(consumed, end - consumed), true);
        consumed = end;
        const Clip clip = clipCharacters(line, keep, limit);
        if (clip.overLimit) {
            line.resize(clip.keepEnd);
            line += kEllipsis;
            return line;
        }
        if (consumed == text.size()) return line;
        piece *= 2;
    }
}

std::string ApprovalText::prefixRunes(std::string_view text, std::size_t count) {
    std::string out;
    std::size_t n = 0;
    bool clipped = false;
    forEachScalar(text, [&](UChar32 c, std::string_view bytes) {
        if (clipped) return;
        if (n == count) {
            clipped = true;
            return;
        }
        ++n;
        appendOriginal(out, c, bytes);
    });
    if (clipped) out += kEllipsis;
    return out;
}

std::string ApprovalText::sanitizeGuidance(std::string_view text) {
    constexpr std::size_t kMaxScalars = 499;
    std::string out;
    std::size_t scalars = 0;
    bool pendingBlank = false;
    bool done = false;
    forEachScalar(text, [&](UChar32 c, std::string_view bytes) {
        if (done) return;
        if (u_isUWhiteSpace(c)) {
            pendingBlank = !out.empty();
            return;
        }
        if (isInvisible(c)) return;
        if (pendingBlank) {
            out.push_back(' ');
            ++scalars;
        }
        pendingBlank = false;
        appendOriginal(out, c, bytes);
        ++scalars;
        if (scalars > kMaxScalars) done = true;
    });
    return out;
}

std::string ApprovalText::nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    if (U_FAILURE(status) || normalizer == nullptr) {
        std::string out;
        source.toUTF8String(out);
        return out;
    }
    icu::UnicodeString normal = normalizer->normalize(source, status);
    std::string out;
    (U_FAILURE(status) ? source : normal).toUTF8String(out);
    return out;
}

bool ApprovalText::canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two different ASCII texts are never equivalent: ASCII is its own normal form.
    if (isAscii(a) && isAscii(b)) return false;
    return nfc(a) == nfc(b);
}

bool ApprovalText::canonicallyEqualOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return canonicallyEqual(*a, *b);
}

bool ApprovalText::canonicallyEqualLists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!canonicallyEqual(a[i], b[i])) return false;
    return true;
}

bool ApprovalText::canonicallyEqualOptionalLists(const std::optional<std::vector<std::string>>& a,
                                                 const std::optional<std::vector<std::string>>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return canonicallyEqualLists(*a, *b);
}

std::size_t ApprovalText::scalarCount(std::string_view text) {
    std::size_t n = 0;
    forEachScalar(text, [&](UChar32, std::string_view) { ++n; });
    return n;
}

std::optional<ApprovalTimePoint> ApprovalTime::parseRFC3339(std::string_view text) {
    const std::size_t dot = text.find('.');
    const std::size_t tee = text.find_first_of("Tt");
    if (dot == std::string_view::npos || tee == std::string_view::npos || tee > dot) return parseInternetDateTime(text);

    std::size_t end = dot + 1;
    while (end < text.size() && isAsciiDigit(text[end])) ++end;
    const std::string_view run = text.substr(dot + 1, end - dot - 1);
    if (run.empty()) return std::nullopt;
    // Digits past the 30th cannot change a double's value of a fraction below one second.
    std::string number = "0.";
    number.append(run.substr(0, 30));
    double fraction = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), fraction);
    if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;

    std::string rest(text.substr(0, dot));
    rest.append(text.substr(end));
    auto whole = parseInternetDateTime(rest);
    if (!whole) return std::nullopt;
    return *whole + std::chrono::duration<double>(fraction);
}

}  // namespace velko::agent
