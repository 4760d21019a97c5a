// Measuring of the approval card without laying out its views.
#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include <velko/viewkit/Fonts.hpp>

#include "ApprovalViews/ApprovalPromptCard.hpp"

namespace velko::agent {

namespace {

using viewkit::Design;
using viewkit::FontSpec;
using viewkit::TextRun;
using viewkit::Weight;

constexpr double kUnbounded = 99992.0;
constexpr std::size_t kCacheLimit = 64;

using ApprovalViewText::mono;
using ApprovalViewText::q;
using ApprovalViewText::sys;

std::unordered_map<std::string, double>& heightCache() {
    static std::unordered_map<std::string, double> cache;
    return cache;
}

// L(font): the view line height, rounded up.
double lineOf(const FontSpec& font) { return std::ceil(ApprovalPromptCard::viewLineHeight(font)); }

// M(runs, w): the runs laid out at the width with every line at least the largest view line
// height of their fonts, rounded up.
double measure(const std::vector<TextRun>& runs, double width) {
    double minLine = 0;
    for (const auto& run : runs) minLine = std::max(minLine, ApprovalPromptCard::viewLineHeight(run.font));
    if (runs.empty()) minLine = ApprovalPromptCard::viewLineHeight(sys(13));
    return std::ceil(viewkit::TextMeasure::boundingHeight(runs, width, minLine));
}

double measure(const std::string& text, const FontSpec& font, double width) {
    return measure(std::vector<TextRun>{{q(text), font}}, width);
}

// S(text, font): one line of text with its padding.
double singleLine(const std::string& text, const FontSpec& font) {
    return 3 + std::max(lineOf(font), measure(text, font, kUnbounded));
}

double naturalWidth(const std::string& text, const FontSpec& font) {
    return std::ceil(viewkit::TextMeasure::naturalWidth(q(text), font));
}

std::string widthKey(double width) {
    // The width as a double is written by default: "316.0", "316.5".
    char buffer[64];
    if (std::isfinite(width) && width == std::floor(width) && std::fabs(width) < 1e15) {
        std::snprintf(buffer, sizeof buffer, "%.1f", width);
        return buffer;
    }
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, width);
    return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

std::size_t characterCount(const std::string& text) {
    const QString s = q(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    std::size_t count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

double fieldRow(const ApprovalPresentation::Field& field, double contentWidth) {
    const double keyW = naturalWidth(field.key, mono(11));
    const double valW = naturalWidth(field.value, sys(11.5));
    const double available = contentWidth - 6;
    const double half = available / 2;
    double keyColumn = 0;
    double valueColumn = 0;
    if (valW + 4 >= keyW) {
        keyColumn = std::min(keyW + 2, half);
        valueColumn = contentWidth - keyColumn - 6;
    } else {
        keyColumn = available - std::min(half, valW + 2);
        valueColumn = half;
    }
    return std::max(measure(field.key, mono(11), std::max(keyColumn, 1.0)) + 3,
                    measure(field.value, sys(11.5), std::max(valueColumn - 8, 1.0)) + 3) +
           3;
}

std::vector<TextRun> stepLine(const ApprovalPresentation::Step& step) {
    std::vector<TextRun> runs;
    const QString text = q(step.text);
    const QString program = q(step.program);
    if (!program.isEmpty() && text.startsWith(program)) {
        runs.push_back({program, mono(12, Weight::semibold)});
        runs.push_back({text.mid(program.size()), mono(12)});
    } else {
        runs.push_back({text, mono(12)});
    }
    if (step.count >= 2)
        runs.push_back({QStringLiteral("  \u00D7") + QString::number(step.count), sys(10.5, Weight::semibold)});
    if (auto note = ApprovalPromptCard::stepNote(step)) runs.push_back({QStringLiteral("  ") + q(*note), sys(10.5)});
    return runs;
}

}  // namespace

double ApprovalPromptCard::viewLineHeight(const FontSpec& font) {
    static const std::vector<std::pair<double, double>> table = {
        {10.5, 13}, {11, 14}, {11.5, 14}, {12, 15}, {12.5, 15}};
    for (const auto& [size, height] : table) {
        if (size == font.size) return height;
    }
    return std::ceil(viewkit::TextMeasure::lineHeight(font)) + 2;
}

std::optional<std::string> ApprovalPromptCard::stepNote(const ApprovalPresentation::Step& step) {
    std::vector<std::string> parts;
    if (!step.origin.empty()) parts.push_back(step.origin);
    if (!step.via.empty()) parts.push_back("via " + step.via);
    if (!step.writes.empty()) {
        std::string writes = "writes ";
        for (std::size_t i = 0; i < step.writes.size(); ++i) writes += (i ? ", " : "") + step.writes[i];
        parts.push_back(writes);
    }
    if (!step.reads.empty()) parts.push_back("reads " + step.reads);
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " \u00B7 " : "") + parts[i];
    return out;
}

std::string ApprovalPromptCard::stepAccessibility(const ApprovalPresentation::Step& step, std::int64_t index) {
    std::string out = "Step " + std::to_string(index) + ": " + step.text;
    if (step.count >= 2) out += ", " + std::to_string(step.count) + " times";
    if (auto note = stepNote(step)) out += ", " + *note;
    if (!step.heredoc.empty()) {
        out += ", heredoc begins: ";
        for (std::size_t i = 0; i < step.heredoc.size(); ++i) out += (i ? "; " : "") + step.heredoc[i];
    }
    if (step.heredocMore >= 1) out += ", " + std::to_string(step.heredocMore) + " more lines";
    if (auto range = NeedleSpan::range(step.text, step.span)) {
        out += ", matched rule text: " + step.text.substr(range->begin, range->end - range->begin);
    }
    return out;
}

double ApprovalPromptCard::textLayoutHeight(const ApprovalPrompt& p, double width, double bound) {
    const double content = width - 24;
    const double text = std::max(content - 8, 1.0);
    const double noteLine = lineOf(sys(10.5)) + 3;
    double sum = 0;
    int sections = 0;
    auto add = [&](double height) {
        sum += height;
        ++sections;
    };

    if (p.badge)
        add(std::max(measure(*p.badge, sys(10, Weight::semibold), std::max(content - 14 - 8, 1.0)) + 3 + 4, 24.0));

    if (p.toolLabel) {
        double block = measure(*p.toolLabel, mono(12.5, Weight::medium), text) + 3;
        for (const auto& field : p.fields) {
            if (bound < block + 20) return block + 20;
            block += fieldRow(field, content);
        }
        if (p.fieldsMore >= 1) block += noteLine + 3;
        add(block + 4);
    } else if (!p.steps.empty()) {
        double block = 0;
        for (std::size_t i = 0; i < p.steps.size(); ++i) {
            if (bound < block + 20) return block + 20;
            const auto& step = p.steps[i];
            if (i > 0) block += 5;
            if (step.gapBefore >= 1) block += noteLine + 5;
            block += measure(stepLine(step), text) + 3;
            for (const auto& line : step.heredoc) {
                block += std::max(lineOf(mono(10.5)) + 3, measure(line, mono(10.5), kUnbounded) + 3) + 1;
            }
            if (step.heredocMore >= 1) block += noteLine + 1;
        }
        if (p.stepsMore >= 1) block += noteLine + 5;
        add(block);
    }
    if (bound < 20 + sum) return 20 + sum;

    if (p.holdReason) {
        double hold = measure(*p.holdReason, sys(10.5, Weight::medium), text) + 3;
        if (!p.allowOnToast) hold = std::min(hold, (lineOf(sys(10.5, Weight::medium)) + 3) * 3 + 3);
        add(hold);
    }
    if (p.whyPlain) add(measure(*p.whyPlain, sys(10.5, Weight::medium), text) + 3);
    if (p.ruleLine) add(std::min(measure(*p.ruleLine, sys(10.5), text) + 3, 2 * noteLine + 3));
    if (p.enrichedNotShown) add(measure(*p.enrichedNotShown, sys(10.5, Weight::medium), text) + 3);
    if (bound < 20 + sum) return 20 + sum;

    if (!p.contextRows.empty()) {
        double rows = 2;
        for (std::size_t i = 0; i < p.contextRows.size(); ++i) {
            const auto& row = p.contextRows[i];
            if (i > 0) rows += 3;
            rows += std::max(measure(row.label, sys(10.5, Weight::medium), 158) + 3,
                             singleLine("\u201C" + row.value + "\u201D", sys(11)));
        }
        add(rows);
    }
    if (!p.context.empty()) add(singleLine(p.context, sys(10.5)));
    add(lineOf(sys(10.5, Weight::semibold)) + 3 + 2);

    return 20 + sum + 6 * (sections - 1);
}

ApprovalPrompt ApprovalPromptCard::heightCapped(const ApprovalPrompt& prompt, double width) {
    if (!prompt.isEnriched() || !prompt.allowOnToast) return prompt;
    std::string key = widthKey(width);
    key.push_back('\0');
    key += prompt.accessibilityText;
    key.push_back('\0');
    key += std::to_string(characterCount(prompt.fullText));

    auto& cache = heightCache();
    double height = 0;
    if (auto found = cache.find(key); found != cache.end()) {
        height = found->second;
    } else {
        height = textLayoutHeight(prompt, width, kHeightCap);
        if (cache.size() >= kCacheLimit) cache.clear();
        cache.emplace(std::move(key), height);
    }
    ApprovalPrompt capped = prompt;
    // A height that is not a number never counts as fitting.
    capped.allowOnToast = height <= kHeightCap;
    return capped;
}

std::size_t ApprovalPromptCard::cachedHeights() { return heightCache().size(); }
void ApprovalPromptCard::clearHeightCache() { heightCache().clear(); }

}  // namespace velko::agent
