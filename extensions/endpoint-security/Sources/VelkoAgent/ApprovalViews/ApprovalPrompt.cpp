#include "ApprovalViews/ApprovalPrompt.hpp"

#include <limits>

#include "Approval/ApprovalText.hpp"

namespace velko::agent {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kDot = " \u00B7 ";
constexpr std::string_view kRule = "Rule: ";

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool startsWith(std::string_view text, std::string_view head) {
    return text.size() >= head.size() && text.substr(0, head.size()) == head;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Joins the texts that are present and not empty.
std::string joinPresent(const std::vector<std::optional<std::string>>& parts, std::string_view separator) {
    std::vector<std::string> kept;
    for (const auto& part : parts) {
        if (part && !part->empty()) kept.push_back(*part);
    }
    return joined(kept, separator);
}

std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The spoken form of one (clipped) step.
std::string spokenStep(const ApprovalPresentation::Step& step) {
    std::vector<std::optional<std::string>> parts;
    parts.emplace_back(step.text);
    if (step.count >= 2) parts.emplace_back(std::to_string(step.count) + " times");
    parts.emplace_back(step.origin);
    if (!step.via.empty()) parts.emplace_back("via " + step.via);
    if (!step.writes.empty()) parts.emplace_back("writes " + joined(step.writes, ", "));
    if (!step.reads.empty()) parts.emplace_back("reads " + step.reads);
    if (!step.heredoc.empty()) parts.emplace_back("heredoc begins: " + joined(step.heredoc, "; "));
    return joinPresent(parts, ", ");
}

}  // namespace

std::string ApprovalPrompt::line(std::string_view text, std::int64_t max) {
    std::string clippedLine = ApprovalText::oneLine(text, max);
    if (!clipped_.any && endsWith(clippedLine, kEllipsis) &&
        clippedLine != ApprovalText::oneLine(text, std::numeric_limits<std::int64_t>::max())) {
        clipped_.any = true;
    }
    return clippedLine;
}

ApprovalPrompt::ApprovalPrompt(std::string_view summary, std::string_view detail, std::string_view harness,
                               std::string_view cwd, std::string_view rule, bool allowOnToastArg,
                               const ApprovalPage1& page1, const std::optional<std::string>& toolInputPretty,
                               const std::optional<ApprovalPresentation>& presentation,
                               const std::optional<ApprovalLocalContext>& localContext,
                               const std::optional<std::string>& commandView) {
    allowOnToast = allowOnToastArg;
    fullText = ApprovalText::visibleEscapes(toolInputPretty ? std::string_view(*toolInputPretty) : detail);
    if (presentation) {
        composePresented(*presentation, localContext, commandView);
    } else {
        composeClassic(summary, harness, cwd, rule, page1);
    }
    // A first page whose texts had to be cut here does not show the whole call.
    if (clipped_.any) allowOnToast = false;
}

ApprovalPrompt::ApprovalPrompt(const ApprovalItem& item, const std::optional<ApprovalRequest>& full)
    : ApprovalPrompt(full && full->id == item.id
                         ? ApprovalPrompt(full->summary, full->detail, full->harness, full->cwd, full->rule,
                                          full->allowOnToast, full->page1, full->toolInputPretty, full->presentation,
                                          full->localContext, full->commandView)
                         : ApprovalPrompt(item.summary, item.detail, item.harness, item.cwd, item.rule,
                                          item.allowOnToast, item.page1, std::nullopt, item.presentation,
                                          item.localContext, std::nullopt)) {}

void ApprovalPrompt::composeClassic(std::string_view summary, std::string_view harness, std::string_view cwd,
                                    std::string_view rule, const ApprovalPage1& page1) {
    legacy = page1 == ApprovalPage1{};

    const std::string agent = page1.agentLabel ? *page1.agentLabel : ApprovalCopy::harnessName(harness);
    headline = line(agent);
    if (page1.binary) {
        headline += kDot;
        headline += line(*page1.binary);
        headline += ' ';
        headline += line(page1.verbClass ? std::string_view(*page1.verbClass) : std::string_view("unknown"));
    }

    if (page1.ruleReason) needle = line(*page1.ruleReason);

    if (page1.argvHead) {
        command = line(*page1.argvHead);
    } else if (legacy && !summary.empty()) {
        command = line(summary);
    }

    std::vector<std::string> contextParts;
    if (!cwd.empty()) contextParts.push_back(line(cwd));
    const std::string_view ruleText = page1.ruleTitle ? std::string_view(*page1.ruleTitle) : rule;
    if (!ruleText.empty()) contextParts.push_back(line(ruleText));
    context = joined(contextParts, kDot);

    const std::int64_t more = page1.moreCommands.value_or(0);
    const std::vector<std::string> opaque = page1.opaque.value_or(std::vector<std::string>{});
    notShown = notShownSentence(more, opaque);
    // The opaque list is clipped inside the sentence; a cut there hides code from the first page.
    if (!opaque.empty()) line(joined(opaque, ", "));

    accessibilityText = joinPresent({headline, needle, command, nonEmpty(context), notShown}, ". ");
}

void ApprovalPrompt::composePresented(const ApprovalPresentation& p,
                                      const std::optional<ApprovalLocalContext>& localContext,
                                      const std::optional<std::string>& commandView) {
    presented = true;
    legacy = false;
    headline = line(p.title);
    if (!p.badgeText.empty()) badge = line(p.badgeText);
    if (!p.badgeClass.empty()) badgeClass = p.badgeClass;

    const std::string classic = line(p.commandText);
    if (!classic.empty()) command = classic;
    if (classic == p.commandText) commandSpan = NeedleSpan::range(classic, p.commandSpan);

    const std::string& why = p.why;
    if (commandSpan) {
        const auto rulePos = why.find(kRule);
        if (rulePos != std::string::npos) {
            ruleLine = line(std::string_view(why).substr(rulePos));
        } else if (!why.empty()) {
            ruleLine = line(why);
        }
    } else if (!why.empty()) {
        needle = line(why);
    }

    context = line(p.whereText);
    if (!p.notShown.empty()) notShown = line(p.notShown);
    if (!p.holdReason.empty()) holdReason = line(p.holdReason, kHoldReasonLimit);
    tier = p.agent.tier;

    accessibilityText = joinPresent({headline, badge ? std::optional<std::string>("Effect: " + *badge) : std::nullopt,
                                     command, needle ? needle : ruleLine, nonEmpty(context), notShown, holdReason},
                                    ". ");

    if (p.enrich) applyEnrich(*p.enrich, why, commandView, classic);

    if (localContext) {
        std::vector<std::string> spoken;
        for (const auto& row : localContext->rows()) {
            // The agent's own words are context, not the call: cutting them does not hide what
            // Allow would permit, so they are clipped without withdrawing Allow.
            contextRows.push_back(ApprovalPromptContextRow{row.label, ApprovalText::oneLine(row.value, kLineLimit)});
            spoken.push_back(contextRows.back().label + ": " + contextRows.back().value);
        }
        if (!contextRows.empty()) accessibilityText += ". " + joined(spoken, ". ");
    }
}

ApprovalPresentation::Step ApprovalPrompt::clipStep(const ApprovalPresentation::Step& step) {
    ApprovalPresentation::Step out = step;
    out.text = line(step.text);
    const std::string program = line(step.program);
    out.program = startsWith(out.text, program) ? program : std::string();
    if (out.text != step.text) out.span.reset();
    out.origin = line(step.origin);
    out.via = line(step.via);
    out.reads = line(step.reads);
    for (auto& entry : out.writes) entry = line(entry);
    out.heredoc.clear();
    for (std::size_t i = 0; i < step.heredoc.size() && i < 3; ++i) out.heredoc.push_back(line(step.heredoc[i]));
    if (step.heredoc.size() > 3)
        out.heredocMore = step.heredocMore + static_cast<std::int64_t>(step.heredoc.size() - 3);
    return out;
}

void ApprovalPrompt::applyEnrich(const ApprovalPresentation::Enrich& e, std::string_view why,
                                 const std::optional<std::string>& commandView, std::string_view classic) {
    if (e.kind == "shell") {
        for (const auto& step : e.steps) steps.push_back(clipStep(step));
        stepsMore = e.stepsMore;
        if (commandView) fullText = ApprovalText::visibleEscapes(*commandView);
    } else if (e.kind == "tool") {
        toolLabel = line(e.toolLabel.empty() ? std::string_view("unnamed tool") : std::string_view(e.toolLabel));
        for (const auto& field : e.fields) {
            fields.push_back(ApprovalPresentation::Field{line(field.key), line(field.value), field.nested, field.cut});
        }
        fieldsMore = e.fieldsMore;
    }

    if (!e.whyPlain.empty()) whyPlain = line(e.whyPlain);
    if (!e.notShown.empty()) enrichedNotShown = line(e.notShown);

    if (!why.empty()) {
        const ApprovalPresentation::Step* spanned = nullptr;
        for (const auto& step : steps) {
            if (step.span) {
                spanned = &step;
                break;
            }
        }
        const auto rulePos = why.find(kRule);
        if (spanned && rulePos != std::string_view::npos) {
            needle.reset();
            ruleLine = line(why.substr(rulePos));
        } else {
            ruleLine = line(why);
        }
    }

    if (!page1ShowsAll(e, steps, fields, toolLabel, classic)) allowOnToast = false;

    std::vector<std::optional<std::string>> spoken;
    spoken.emplace_back(headline);
    if (badge) spoken.emplace_back("Effect: " + *badge);
    spoken.push_back(toolLabel);
    for (const auto& step : steps) spoken.emplace_back(spokenStep(step));
    for (const auto& field : fields) spoken.emplace_back(field.key + ": " + field.value);
    spoken.push_back(holdReason);
    spoken.push_back(whyPlain);
    spoken.push_back(ruleLine);
    spoken.push_back(enrichedNotShown);
    spoken.push_back(nonEmpty(context));
    accessibilityText = joinPresent(spoken, ". ");
}

std::int64_t ApprovalPrompt::stepLines() const {
    if (steps.empty()) return stepsMore > 0 ? 1 : 0;
    std::int64_t lines = 0;
    for (const auto& step : steps) {
        lines += 1 + static_cast<std::int64_t>(step.heredoc.size()) + (step.heredocMore > 0 ? 1 : 0) +
                 (step.gapBefore > 0 ? 1 : 0);
    }
    return lines + (stepsMore > 0 ? 1 : 0);
}

bool ApprovalPrompt::stepsWhole(const ApprovalPresentation::Enrich& e) {
    if (e.stepsMore != 0) return false;
    for (const auto& step : e.steps) {
        if (step.argsCut || step.gapBefore > 0 || !step.heredoc.empty() || step.heredocMore > 0 ||
            endsWith(step.text, kEllipsis)) {
            return false;
        }
    }
    return true;
}

std::string ApprovalPrompt::pageText(const std::vector<ApprovalPresentation::Step>& steps,
                                     const std::vector<ApprovalPresentation::Field>& fields,
                                     const std::optional<std::string>& toolLabel) {
    std::vector<std::string> words;
    if (toolLabel) {
        words.push_back(*toolLabel);
        for (const auto& field : fields) {
            words.push_back(field.key);
            words.push_back(field.value);
        }
    } else {
        for (const auto& step : steps) {
            words.push_back(step.via);
            words.push_back(step.text);
            words.insert(words.end(), step.writes.begin(), step.writes.end());
            words.push_back(step.reads);
            words.insert(words.end(), step.heredoc.begin(), step.heredoc.end());
        }
    }
    return joined(words, " ");
}

bool ApprovalPrompt::structuralWord(std::string_view word) {
    static constexpr std::string_view joiners[] = {";", "&&", "||", "|", "|&", "&"};
    for (auto joiner : joiners) {
        if (word == joiner) return true;
    }
    std::size_t i = 0;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
    const std::string_view rest = word.substr(i);
    if (rest.size() < 3 || !(startsWith(rest, ">&") || startsWith(rest, "<&"))) return false;
    const std::string_view target = rest.substr(2);
    if (target == "-") return true;
    for (char c : target) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::string> ApprovalPrompt::notShownSentence(std::int64_t more, const std::vector<std::string>& opaque) {
    std::vector<std::string> parts;
    if (more >= 1) {
        parts.push_back(std::to_string(more) + " more " + (more == 1 ? "command" : "commands") + " in this line");
    }
    if (!opaque.empty()) {
        parts.push_back("it contains code Velko cannot read (" +
                        ApprovalText::oneLine(joined(opaque, ", "), kLineLimit) + ")");
    }
    if (parts.empty()) return std::nullopt;
    return "Not everything is shown: " + joined(parts, "; ") + ".";
}

bool ApprovalPrompt::page1ShowsAll(const ApprovalPresentation::Enrich& e,
                                   const std::vector<ApprovalPresentation::Step>& steps,
                                   const std::vector<ApprovalPresentation::Field>& fields,
                                   const std::optional<std::string>& /*toolLabel*/, std::string_view classic) {
    if (e.kind == "tool") {
        if (e.fieldsMore != 0 || fields.empty()) return false;
        for (const auto& field : fields) {
            if (field.nested || field.cut) return false;
        }
        return true;
    }
    if (!stepsWhole(e)) return false;
    const std::string page = pageText(steps, {}, std::nullopt);
    std::size_t cursor = 0;
    std::size_t start = 0;
    while (start <= classic.size()) {
        std::size_t end = classic.find(' ', start);
        if (end == std::string_view::npos) end = classic.size();
        const std::string_view piece = classic.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || structuralWord(piece)) continue;
        const std::size_t found = page.find(piece, cursor);
        if (found == std::string::npos) return false;
        cursor = found + piece.size();
    }
    return true;
}

}  // namespace velko::agent
