// Escaping, one-line clipping, scalar prefixes and note cleaning over hostile texts, with the
// escaped set checked against Python's Unicode database and the clip points against ICU's
// grapheme breaks; RFC 3339 times with offsets, fractions, leap seconds, lower case and garbage.
#include <gtest/gtest.h>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "Approval/ApprovalText.hpp"
#include "support/ApprovalTestSupport.hpp"

namespace velko::agent {
namespace {

using test::at;

std::string utf8(char32_t c) {
    std::string out;
    icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
    return out;
}

// Character boundaries of UTF-8 text as ICU's character break iterator over UTF-16 finds them,
// in UTF-8 byte offsets.
std::vector<std::size_t> graphemeBoundaries(const std::string& text) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    it->setText(u);
    std::vector<std::size_t> bounds;
    std::size_t bytes = 0;
    std::int32_t previous = 0;
    for (std::int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) {
        std::string segment;
        u.tempSubString(previous, b - previous).toUTF8String(segment);
        bytes += segment.size();
        bounds.push_back(bytes);
        previous = b;
    }
    return bounds;
}

std::size_t characters(const std::string& text) { return graphemeBoundaries(text).size() - 1; }

const std::string kEllipsis = "\u2026";

// MARK: visible escapes

TEST(ApprovalTextEscapes, EscapedScalarsAreExactlyPythonsInvisibleCategories) {
    const std::string out =
        velko::test::commandOutput("python3 " + velko::test::shellQuoted(test::toolPath("unicode_invisible.py")));
    std::vector<std::pair<char32_t, char32_t>> invisible, unassigned;
    std::istringstream lines(out);
    std::string kind, value;
    while (lines >> kind >> value) {
        if (kind == "version") continue;
        const auto dash = value.find('-');
        const auto first = static_cast<char32_t>(std::stoul(value.substr(0, dash), nullptr, 16));
        const auto last = static_cast<char32_t>(std::stoul(value.substr(dash + 1), nullptr, 16));
        (kind == "invisible" ? invisible : unassigned).emplace_back(first, last);
    }
    ASSERT_GT(invisible.size(), 10u) << "python3 did not run";
    // Runs in order, looked up by halving: every scalar is looked up in both lists.
    std::sort(invisible.begin(), invisible.end());
    std::sort(unassigned.begin(), unassigned.end());
    auto inRuns = [](const auto& runs, char32_t c) {
        auto after = std::upper_bound(runs.begin(), runs.end(), c,
                                      [](char32_t value, const auto& run) { return value < run.first; });
        return after != runs.begin() && c <= std::prev(after)->second;
    };
    std::size_t escaped = 0, checked = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string s = utf8(c);
        const bool isEscaped = ApprovalText::visibleEscapes(s) != s;
        const bool expected = inRuns(invisible, c) && c != '\t' && c != '\n';
        if (isEscaped) ++escaped;
        if (inRuns(unassigned, c)) continue;  // assigned in one Unicode version and not the other
        ++checked;
        ASSERT_EQ(isEscaped, expected) << std::hex << "U+" << static_cast<std::uint32_t>(c);
    }
    EXPECT_GT(checked, 280'000u);
    EXPECT_GT(escaped, 200u);
}

TEST(ApprovalTextEscapes, EscapeForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\r", "\\u{000D}"},
        {"\x1b", "\\u{001B}"},
        {"\x7f", "\\u{007F}"},
        {"\u0085", "\\u{0085}"},
        {"\u00AD", "\\u{00AD}"},
        {"\u200B", "\\u{200B}"},
        {"\u202E", "\\u{202E}"},
        {"\u2028", "\\u{2028}"},
        {"\u2029", "\\u{2029}"},
        {"\uFEFF", "\\u{FEFF}"},
        {"\U000E0001", "\\u{E0001}"},
        {std::string(1, '\0'), "\\u{0000}"},
        {"\u2066x\u2069", "\\u{2066}x\\u{2069}"},
        {"a\tb\nc", "a\tb\nc"},
        {"e\u0301", "e\u0301"},
        {"\u00A0\U000F0000", "\u00A0\U000F0000"},
        {"\\u{0041}", "\\u{0041}"},
        {"", ""},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F468\\u{200D}\U0001F469\\u{200D}\U0001F467"},
        // Ill-formed UTF-8 shows as U+FFFD, one per maximal ill-formed subsequence.
        {"a\xff"
         "b",
         "a\uFFFD"
         "b"},
        {"\xe2\x80", "\uFFFD"},
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xc0\xaf", "\uFFFD\uFFFD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ApprovalText::visibleEscapes(in), out) << in;
}

// MARK: one line

TEST(ApprovalTextOneLine, LineBreaksAndTabsBecomeEscapes) {
    EXPECT_EQ(ApprovalText::oneLine("a\nb", 100), "a\\nb");
    EXPECT_EQ(ApprovalText::oneLine("a\r\nb", 100), "a\\u{000D}\\nb");
    EXPECT_EQ(ApprovalText::oneLine("a\tb", 100), "a\\tb");
    EXPECT_EQ(ApprovalText::oneLine("\u202Etxt.exe", 100), "\\u{202E}txt.exe");
}

TEST(ApprovalTextOneLine, LimitsCountCharactersAfterEscaping) {
    struct Case {
        std::string text;
        std::int64_t max;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abcde", 5, "abcde"},
        {"abcde", 4, "abc" + kEllipsis},
        {"ab", 1, kEllipsis},
        {"ab", 0, kEllipsis},
        {"ab", -3, kEllipsis},
        {"", 0, ""},
        {"a\nb", 4, "a\\nb"},            // a line feed counts 2
        {"a\nb", 3, "a\\" + kEllipsis},  // clipping may fall inside the escape's own text
        {"\x1b", 8, "\\u{001B}"},        // an escape counts 8
        {"\x1b", 7, "\\u{001" + kEllipsis},
        {"e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301e\u0301"},  // a letter with its accent counts 1
        {"e\u0301e\u0301e\u0301", 2, "e\u0301" + kEllipsis},
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2, "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"},  // two flags
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1, kEllipsis},
        {"\U00020000\U00020001x", 2, "\U00020000" + kEllipsis},
        {"\r\n", 100, "\\u{000D}\\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApprovalText::oneLine(c.text, c.max), c.expected) << c.text << " max " << c.max;
}

std::vector<std::string> hostileTexts() {
    std::string c0c1;
    for (char32_t c = 0; c < 0x20; ++c) c0c1 += utf8(c);
    for (char32_t c = 0x7F; c < 0xA0; ++c) c0c1 += utf8(c);
    return {
        c0c1,
        "rm -rf \u202E/ecived\u202C \u2066isolate\u2069 \u2067rtl\u2069 \u2068fs\u2069 \u200E\u200F",
        "zero\u200Bwidth\u200Cnon\u200Djoiner\u2060word\uFEFFjoiner",
        "a\u0301\u0302\u0303\u0304b\u0308\u0327 \u1100\u1161\u11A8 \u0915\u094D\u0937",
        "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466 \U0001F3F3\uFE0F\u200D\U0001F308 "
        "\U0001F44D\U0001F3FD",
        "\U0001F1FA\U0001F1F8\U0001F1EC\U0001F1E7\U0001F1EF",
        "\U00010348\U0001D11E\U000E0041\U000E007F\U0010FFFD",
        "bad \xff\xfe utf8 \xc3 \xe2\x82 \xf0\x9f\x98 \xed\xb0\x80 tail",
        "line1\r\nline2\nline3\tcol\u2028sep\u2029para\u0085nel\v\f",
    };
}

TEST(ApprovalTextOneLine, ClipsOnlyAtIcuGraphemeBoundariesOfHostileTexts) {
    for (const std::string& text : hostileTexts()) {
        const std::string full = ApprovalText::oneLine(text, 1'000'000);
        EXPECT_EQ(full.find('\n'), std::string::npos);
        EXPECT_EQ(full.find('\r'), std::string::npos);
        EXPECT_EQ(full.find('\t'), std::string::npos);
        const std::size_t count = characters(full);
        EXPECT_EQ(ApprovalText::oneLine(text, static_cast<std::int64_t>(count)), full)
            << "exactly the limit is unchanged";
        const auto bounds = graphemeBoundaries(full);
        for (std::size_t max = 1; max < count; ++max) {
            const std::string clipped = ApprovalText::oneLine(text, static_cast<std::int64_t>(max));
            ASSERT_GE(clipped.size(), kEllipsis.size());
            ASSERT_EQ(clipped.substr(clipped.size() - kEllipsis.size()), kEllipsis);
            const std::string kept = clipped.substr(0, clipped.size() - kEllipsis.size());
            EXPECT_EQ(kept.size(), bounds[max - 1]) << "max " << max << " of " << full;
            EXPECT_EQ(full.compare(0, kept.size(), kept), 0);
            EXPECT_LE(characters(clipped), max);
        }
    }
}

// Long texts are escaped a piece at a time; the result must be the same as escaping the whole
// text and clipping it at ICU's boundaries, wherever the pieces end.
TEST(ApprovalTextOneLine, LongTextsClipAsIfEscapedWhole) {
    std::string text;
    for (int round = 0; text.size() < 40'000; ++round)
        for (const std::string& piece : hostileTexts())
            text += piece.substr(0, piece.size() - static_cast<std::size_t>(round % 3));
    const std::string full = ApprovalText::oneLine(text, 10'000'000);
    const auto bounds = graphemeBoundaries(full);
    for (std::int64_t max : {1, 2, 31, 32, 33, 160, 161, 255, 256, 257, 400, 1000, 4000}) {
        const std::string clipped = ApprovalText::oneLine(text, max);
        EXPECT_EQ(clipped, full.substr(0, bounds[static_cast<std::size_t>(max) - 1]) + kEllipsis) << "max " << max;
    }
}

// MARK: prefix runes

TEST(ApprovalTextPrefixRunes, CountsScalarsNotCharacters) {
    const std::string eighty(80, 'x');
    EXPECT_EQ(ApprovalText::prefixRunes(eighty, 80), eighty);
    EXPECT_EQ(ApprovalText::prefixRunes(eighty + "y", 80), eighty + kEllipsis);
    EXPECT_EQ(ApprovalText::scalarCount(ApprovalText::prefixRunes(eighty + "y", 80)), 81u);
    EXPECT_EQ(ApprovalText::prefixRunes("e\u0301x", 1), "e" + kEllipsis) << "may end inside a character";
    EXPECT_EQ(ApprovalText::prefixRunes("\U0001F600\U0001F600", 1), "\U0001F600" + kEllipsis);
    EXPECT_EQ(ApprovalText::prefixRunes("ab", 0), kEllipsis);
    EXPECT_EQ(ApprovalText::prefixRunes("", 0), "");
    EXPECT_EQ(ApprovalText::prefixRunes("\x1b\n", 5), "\x1b\n") << "no escaping";
}

// MARK: guidance

TEST(ApprovalTextGuidance, WhiteSpaceRunsBecomeOneSpaceAndControlsVanish) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"use\t\n   this", "use this"},
        {"a\u200Bb", "ab"},
        {"  \n lead and trail \t ", "lead and trail"},
        {"a \x1b b", "a b"},  // a dropped control inside a blank run leaves one space
        {"a\x1b"
         "b",
         "ab"},
        {"x\u00A0\u2003\u3000y", "x y"},
        {"x\u2028\u2029\u0085y", "x y"},
        {"\u202Eevil\u202C", "evil"},
        {" \t\r\n\x01\u200B ", ""},
        {"", ""},
        {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ApprovalText::sanitizeGuidance(in), out) << in;
}

TEST(ApprovalTextGuidance, WhiteSpaceSetIsTheUnicodeProperty) {
    const std::string out =
        velko::test::commandOutput("python3 " + velko::test::shellQuoted(test::toolPath("unicode_invisible.py")));
    std::istringstream lines(out);
    std::string kind, value;
    std::size_t runs = 0;
    while (lines >> kind >> value) {
        if (kind != "whitespace") continue;
        ++runs;
        const auto dash = value.find('-');
        const auto first = static_cast<char32_t>(std::stoul(value.substr(0, dash), nullptr, 16));
        const auto last = static_cast<char32_t>(std::stoul(value.substr(dash + 1), nullptr, 16));
        for (char32_t c = first; c <= last; ++c)
            EXPECT_EQ(ApprovalText::sanitizeGuidance("a" + utf8(c) + "b"), "a b")
                << std::hex << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(runs, 10u);
    EXPECT_EQ(ApprovalText::sanitizeGuidance("a\u200Bb"), "ab")
        << "zero-width space is a format character, not white space";
    EXPECT_EQ(ApprovalText::sanitizeGuidance("a\x1c"
                                             "b"),
              "ab")
        << "information separators are controls, not white space";
}

TEST(ApprovalTextGuidance, StopsAfterFiveHundredScalars) {
    EXPECT_EQ(ApprovalText::sanitizeGuidance(std::string(600, 'a')), std::string(500, 'a'));
    const std::string note = std::string(499, 'a') + " " + std::string(50, 'b');
    EXPECT_EQ(ApprovalText::sanitizeGuidance(note), std::string(499, 'a') + " b");
    std::string astral;
    for (int i = 0; i < 600; ++i) astral += "\U0001F600";
    EXPECT_EQ(ApprovalText::scalarCount(ApprovalText::sanitizeGuidance(astral)), 500u);
}

TEST(ApprovalTextEquivalence, CanonicalEquivalentsAreEqual) {
    EXPECT_TRUE(ApprovalText::canonicallyEqual("caf\u00e9", "cafe\u0301"));
    EXPECT_TRUE(ApprovalText::canonicallyEqual("\u212A", "K")) << "Kelvin sign is canonically K";
    EXPECT_TRUE(ApprovalText::canonicallyEqual("a\u0327\u0301", "a\u0301\u0327")) << "marks reorder by combining class";
    EXPECT_FALSE(ApprovalText::canonicallyEqual("\uFB01", "fi")) << "compatibility is not canonical";
    EXPECT_FALSE(ApprovalText::canonicallyEqual("Bash", "bash"));
}

// MARK: RFC 3339

TEST(ApprovalTimeParse, ReadsInternetDateTimes) {
    const double base = 1714557600;  // 2024-05-01T10:00:00Z
    const std::vector<std::pair<std::string, double>> cases = {
        {"2024-05-01T10:00:00Z", base},
        {"2024-05-01T10:00:00.5Z", base + 0.5},
        {"2024-05-01T12:00:00.123456789+02:00", base + 0.123456789},
        {"2024-05-01T10:00:00.25-00:30", base + 1800.25},
        {"2024-05-01T05:30:00-04:30", base},
        {"2024-05-01T10:00:00.000000000000000000000000000000000001Z", base},
        {"2024-05-01t10:00:00z", base},
        {"2024-05-01t10:00:00.5z", base + 0.5},
        {"2016-12-31T23:59:60Z", 1483228800},  // leap second: the start of the next minute
        {"2024-02-29T00:00:00Z", 1709164800},
        {"1970-01-01T00:00:00Z", 0},
        {"9999-12-31T23:59:59Z", 253402300799},
    };
    for (const auto& [text, seconds] : cases) {
        const auto t = ApprovalTime::parseRFC3339(text);
        ASSERT_TRUE(t) << text;
        EXPECT_DOUBLE_EQ(t->time_since_epoch().count(), seconds) << text;
    }
    const auto nanos = ApprovalTime::parseRFC3339("2024-05-01T10:00:00.123456789Z");
    // A double holds times of this era to about a quarter of a microsecond.
    EXPECT_NEAR((*nanos - at(base)).count(), 0.123456789, 5e-7) << "all digits kept to a double's precision";
    EXPECT_NE(*nanos, *ApprovalTime::parseRFC3339("2024-05-01T10:00:00.123455Z"));
}

TEST(ApprovalTimeParse, RefusesWhatIsNotAnInternetDateTime) {
    for (const char* text : {
             "",
             "garbage",
             "2024-05-01T10:00:00.Z",
             "2024-05-01T10:00:00.xZ",
             "2024-05-01T10:00:00",
             "2024-05-01 10:00:00Z",
             "2024-05-01T10:00Z",
             "2024-13-01T10:00:00Z",
             "2023-02-29T10:00:00Z",
             "2024-05-01T24:00:00Z",
             "2024-05-01T10:60:00Z",
             "2024-05-01T10:00:61Z",
             "2024-05-01T10:00:00+0200",
             "2024-05-01T10:00:00+24:00",
             "2024-05-01T10:00:00+02:60",
             "2024-05-01T10:00:00 Z",
             "24-05-01T10:00:00Z",
             "2024-05-01T10:00:00Zjunk",
             "+2024-05-01T10:00:00Z",
             "2024-05-01T10:00:00.5.5Z",
             "2024-05-01T10:00:0\u0661Z",
             "2024-05-01T10:00:00.\u0661Z",
         }) {
        EXPECT_FALSE(ApprovalTime::parseRFC3339(text)) << text;
    }
}

TEST(ApprovalTimeParse, FractionStopsAtTheZoneSignAndADotBeforeTheTIsNoFraction) {
    EXPECT_DOUBLE_EQ(ApprovalTime::parseRFC3339("2024-05-01T10:00:00.75+01:00")->time_since_epoch().count(),
                     1714557600 - 3600 + 0.75);
    EXPECT_DOUBLE_EQ(ApprovalTime::parseRFC3339("2024-05-01T10:00:00.75-01:00")->time_since_epoch().count(),
                     1714557600 + 3600 + 0.75);
    // The "." comes before any "T": the whole text, dot included, goes to the date-time reader.
    EXPECT_FALSE(ApprovalTime::parseRFC3339("2024.05-01T10:00:00Z"));
    EXPECT_FALSE(ApprovalTime::parseRFC3339("2024-05-01.10:00:00Z"));
}

}  // namespace
}  // namespace velko::agent
