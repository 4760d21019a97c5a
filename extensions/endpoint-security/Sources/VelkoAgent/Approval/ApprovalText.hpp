#pragma once
// Text and time helpers of the approval side. Request texts come from the daemon and describe an
// agent's tool call: they may hold line breaks, control characters, direction overrides,
// zero-width characters and text of any length. Everything shown on one line, and the note the
// user sends back, goes through these functions so nothing invisible reaches the screen or the
// daemon unseen.
//
// Texts are UTF-8. A byte sequence that is not well-formed UTF-8 is read as U+FFFD (one per
// maximal ill-formed subsequence), so it shows as a visible replacement character instead of
// reaching a view or the wire as raw bytes. A "character" is one extended grapheme cluster
// (ICU's character break iterator); a "scalar" is one Unicode scalar value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::agent {

// A wall-clock time with sub-second precision (seconds as a double since the Unix epoch).
// std::chrono::system_clock::time_point converts to it implicitly.
using ApprovalTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

struct ApprovalText {
    // Every line-separator, paragraph-separator, control and format scalar written as
    // "\u{XXXX}" (upper-case hex, at least four digits); tab and line feed pass unchanged.
    static std::string visibleEscapes(std::string_view text);

    // The text as one escaped line ("\n" and "\t" written as backslash-n and backslash-t) of at
    // most `max` characters; a longer line keeps its first max - 1 characters and ends in "…".
    // Never splits a character.
    static std::string oneLine(std::string_view text, std::int64_t max);

    // The text unchanged when it has at most `count` scalars, else its first `count` scalars
    // followed by "…". No escaping; may end between a letter and its combining mark.
    static std::string prefixRunes(std::string_view text, std::size_t count);

    // The user's note as one clean line: runs of white space become one space (none at the ends),
    // other control and format scalars vanish, at most about 500 scalars.
    static std::string sanitizeGuidance(std::string_view text);

    // True when both texts are canonically equivalent (equal after NFC normalisation), the
    // equality by which approval records compare their texts.
    static bool canonicallyEqual(std::string_view a, std::string_view b);
    static bool canonicallyEqualOptional(const std::optional<std::string>& a, const std::optional<std::string>& b);
    static bool canonicallyEqualLists(const std::vector<std::string>& a, const std::vector<std::string>& b);
    static bool canonicallyEqualOptionalLists(const std::optional<std::vector<std::string>>& a,
                                              const std::optional<std::vector<std::string>>& b);
    // The NFC form of the text (ill-formed bytes read as U+FFFD).
    static std::string nfc(std::string_view text);

    // Number of scalars in the text.
    static std::size_t scalarCount(std::string_view text);
};

struct ApprovalTime {
    // An RFC 3339 internet date-time ("2024-05-01T12:00:00.123+02:00") with any number of
    // fractional-second digits; a second of 60 (a leap second) is read as the start of the next
    // minute. Nothing when the text is not such a time.
    static std::optional<ApprovalTimePoint> parseRFC3339(std::string_view text);
};

}  // namespace velko::agent
