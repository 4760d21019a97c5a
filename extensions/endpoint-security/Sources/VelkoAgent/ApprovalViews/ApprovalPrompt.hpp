#pragma once
// The text model of one approval card: every text the approval surfaces show for a pending
// request, already escaped and clipped to one line, the text spoken for the card, and whether
// Allow may be offered from the card's first page without opening the full command.
//
// A prompt is a plain value composed in one go from a queued item or a fetched request. It has
// the classic form (headline, badge, needle or rule line, command, context, not-shown sentence,
// hold reason) or, when the daemon sent a breakdown, the enriched form (the command as steps, or
// a tool with its input fields). The card chooses its enriched body exactly when `isEnriched()`.
//
// Allow on the first page is withdrawn whenever the first page cannot show the whole call: the
// daemon's breakdown says something was left out, the classic command line holds a word the steps
// do not show, or one of the first page's texts had to be clipped here to fit one line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Approval/ApprovalFrames.hpp"
#include "Approval/ApprovalModel.hpp"
#include "Approval/ApprovalPresentation.hpp"

namespace velko::agent {

struct ApprovalPromptContextRow {
    std::string label;
    std::string value;  // one line, at most 160 characters
    bool operator==(const ApprovalPromptContextRow&) const = default;
};

struct ApprovalPrompt {
    static constexpr std::int64_t kLineLimit = 160;
    static constexpr std::int64_t kHoldReasonLimit = 280;

    std::string headline;
    std::optional<std::string> needle;
    std::optional<std::string> command;
    std::string context;
    std::optional<std::string> notShown;
    std::optional<std::string> holdReason;
    bool allowOnToast = false;
    std::string fullText;
    bool legacy = false;
    bool presented = false;
    std::optional<std::string> badge;
    std::optional<std::string> badgeClass;
    std::optional<NeedleSpan::Range> commandSpan;  // a stretch of `command`
    std::optional<std::string> ruleLine;
    std::optional<std::string> tier;
    std::string accessibilityText;
    std::vector<ApprovalPresentation::Step> steps;
    std::int64_t stepsMore = 0;
    std::optional<std::string> whyPlain;
    std::optional<std::string> toolLabel;
    std::vector<ApprovalPresentation::Field> fields;
    std::int64_t fieldsMore = 0;
    std::optional<std::string> enrichedNotShown;
    std::vector<ApprovalPromptContextRow> contextRows;

    ApprovalPrompt() = default;

    // The composer.
    ApprovalPrompt(std::string_view summary, std::string_view detail, std::string_view harness, std::string_view cwd,
                   std::string_view rule, bool allowOnToast, const ApprovalPage1& page1,
                   const std::optional<std::string>& toolInputPretty,
                   const std::optional<ApprovalPresentation>& presentation,
                   const std::optional<ApprovalLocalContext>& localContext,
                   const std::optional<std::string>& commandView);

    // From a queued item and, when it is the same request, its fetched full request.
    ApprovalPrompt(const ApprovalItem& item, const std::optional<ApprovalRequest>& full);

    bool isEnriched() const { return !steps.empty() || toolLabel.has_value(); }

    // How many text lines the steps take on the card.
    std::int64_t stepLines() const;

    // True when the daemon's breakdown left nothing of the steps out.
    static bool stepsWhole(const ApprovalPresentation::Enrich& enrich);
    // The texts the first page shows of the steps (or of the tool and its fields), space-joined.
    static std::string pageText(const std::vector<ApprovalPresentation::Step>& steps,
                                const std::vector<ApprovalPresentation::Field>& fields,
                                const std::optional<std::string>& toolLabel);
    // True for the shell's joining words and descriptor redirections (";", "&&", "2>&1", "1<&-").
    static bool structuralWord(std::string_view word);
    // "Not everything is shown: …" or nothing.
    static std::optional<std::string> notShownSentence(std::int64_t more, const std::vector<std::string>& opaque);
    // True when the clipped steps or fields show every word of the classic command line.
    static bool page1ShowsAll(const ApprovalPresentation::Enrich& enrich,
                              const std::vector<ApprovalPresentation::Step>& steps,
                              const std::vector<ApprovalPresentation::Field>& fields,
                              const std::optional<std::string>& toolLabel, std::string_view classic);

    bool operator==(const ApprovalPrompt&) const = default;

private:
    void composeClassic(std::string_view summary, std::string_view harness, std::string_view cwd, std::string_view rule,
                        const ApprovalPage1& page1);
    void composePresented(const ApprovalPresentation& presentation,
                          const std::optional<ApprovalLocalContext>& localContext,
                          const std::optional<std::string>& commandView);
    void applyEnrich(const ApprovalPresentation::Enrich& enrich, std::string_view why,
                     const std::optional<std::string>& commandView, std::string_view classic);
    ApprovalPresentation::Step clipStep(const ApprovalPresentation::Step& step);
    // oneLine, remembering when the first page's text had to be cut to fit.
    std::string line(std::string_view text, std::int64_t max = kLineLimit);

    // Composition bookkeeping, not part of the prompt's value: equal prompts stay equal
    // whichever way they were composed.
    struct ClipNote {
        bool any = false;
        bool operator==(const ClipNote&) const { return true; }
    };
    ClipNote clipped_;
};

}  // namespace velko::agent
