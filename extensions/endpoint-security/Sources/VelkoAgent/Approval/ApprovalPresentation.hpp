#pragma once
// The daemon-authored display model of an approval request and the other blocks read from a
// request frame's body: the "presentation" object with its "enrich" breakdown, the agent-side
// "local_context", the full command view built from "tool_input", and the resolution of a
// highlighted span given in Unicode-scalar offsets.
//
// Each block is read on its own and strictly: a member of the wrong JSON type anywhere inside a
// block drops that block whole (and only that block), as does a block of another version. A
// request without a block is shown from its own fields. Nothing here fails or logs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velko/platform/Json.hpp"

namespace velko::agent {

struct ApprovalPresentation {
    struct Agent {
        std::string display;
        std::string displayMid;
        std::string label;
        std::string tier;
        bool operator==(const Agent&) const;
    };

    // One step of a broken-down shell command line.
    struct Step {
        std::string text;
        std::string program;
        bool argsCut = false;
        std::string origin;
        std::string via;
        std::vector<std::string> writes;
        std::string reads;
        std::int64_t count = 0;
        std::int64_t gapBefore = 0;
        std::optional<std::vector<std::int64_t>> span;  // Unicode-scalar offsets into `text`
        std::vector<std::string> heredoc;
        std::int64_t heredocMore = 0;
        bool operator==(const Step&) const;
    };

    // One field of a broken-down tool call.
    struct Field {
        std::string key;
        std::string value;
        bool nested = false;
        bool cut = false;
        bool operator==(const Field&) const;
    };

    // Structured breakdown of a shell command ("shell") or a tool call ("tool").
    struct Enrich {
        std::string kind;
        std::vector<Step> steps;
        std::int64_t stepsMore = 0;
        std::string whyPlain;
        std::string notShown;
        std::string toolLabel;
        std::vector<Field> fields;
        std::int64_t fieldsMore = 0;
        bool operator==(const Enrich&) const;
    };

    std::int64_t pv = 1;
    std::string title;  // never empty
    Agent agent;
    std::string badgeClass;
    std::string badgeText;
    std::string commandText;
    std::optional<std::vector<std::int64_t>> commandSpan;  // Unicode-scalar offsets into `commandText`
    std::string why;
    std::string whereText;
    std::string notShown;
    std::string holdReasonClass;
    std::string holdReason;
    std::vector<std::string> lines;
    std::string deadline;
    std::string authReason;
    std::string redacted;
    std::string retryNote;
    std::string urgency;
    double relevance = 0;
    std::string groupKey;
    std::string groupLabel;
    std::optional<Enrich> enrich;

    // Field by field; texts compare as canonical equivalents.
    bool operator==(const ApprovalPresentation&) const;
};

struct ApprovalPresentationDecoder {
    // The presentation of a frame body, or nothing when it is missing, unreadable, of another
    // version than 1 or without a title.
    static std::optional<ApprovalPresentation> decode(std::string_view frameBody);
    // The same on a body already parsed (with the frame limits).
    static std::optional<ApprovalPresentation> decodeParsed(const platform::json::Json& body);
    // The enrich block inside the presentation, read on its own: nothing when missing,
    // unreadable, of another version than 1, of an unknown kind or a shell block without steps.
    static std::optional<ApprovalPresentation::Enrich> decodeEnrich(std::string_view frameBody);
    static std::optional<ApprovalPresentation::Enrich> decodeEnrichParsed(const platform::json::Json& body);
};

// What the agent and the user said, as the daemon attaches it to a request.
struct ApprovalLocalContext {
    struct Row {
        std::string label;
        std::string value;
        bool operator==(const Row&) const = default;
    };

    std::string agentSays;
    std::string youAsked;
    std::string agentReason;

    // Nothing when the frame has no readable "local_context" or all three texts are empty.
    static std::optional<ApprovalLocalContext> decode(std::string_view frameBody);
    static std::optional<ApprovalLocalContext> decodeParsed(const platform::json::Json& body);

    // "From transcript (unverified)", "Agent's reasoning", "Agent's note", each only when its
    // text is not empty.
    std::vector<Row> rows() const;
    bool isEmpty() const { return agentSays.empty() && youAsked.empty() && agentReason.empty(); }
    bool operator==(const ApprovalLocalContext&) const;
};

// The full command text of a "request_full" frame, from its "tool_input": the command (an
// argument list is shell-quoted) and then the tool input's other keys, one per line.
struct ApprovalCommandView {
    static std::optional<std::string> make(std::string_view frameBody);
    static std::optional<std::string> makeParsed(const platform::json::Json& body);
    // The word unchanged when it is made only of safe characters, else single-quoted.
    static std::string shellQuote(std::string_view word);
};

// Resolves a span of Unicode-scalar offsets [start, end) into a stretch of the very text it was
// given for.
struct NeedleSpan {
    struct Range {
        std::size_t begin = 0;  // UTF-8 byte offsets into the text
        std::size_t end = 0;
        std::size_t utf16Begin = 0;  // the same stretch in UTF-16 units, for views that count those
        std::size_t utf16End = 0;
        bool operator==(const Range&) const = default;
    };
    // Nothing when the span is absent, does not hold exactly two numbers, starts below 0, is
    // empty or reversed, or ends beyond the text's scalars.
    static std::optional<Range> range(std::string_view text, const std::optional<std::vector<std::int64_t>>& span);
};

}  // namespace velko::agent
