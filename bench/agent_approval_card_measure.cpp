// The approval card's height for a 4 KiB shell command broken into steps: composing its prompt
// and measuring the enriched card without views (the height cap's measuring), against laying out the same command text once in one QTextLayout at the card's
// text width, measured in the same run. Offscreen; the fonts are the project's own.
#include <QTextLayout>
#include <QTextOption>

#include <limits>
#include <string>
#include <vector>

#include "ApprovalViews/ApprovalPrompt.hpp"
#include "ApprovalViews/ApprovalPromptCard.hpp"
#include "BenchRatio.hpp"
#include "velko/viewkit/Fonts.hpp"
#include "velko/viewkit/TestApp.hpp"

namespace {

using namespace velko;
using namespace velko::agent;

constexpr double kCardWidth = 472;  // the notch approval view's card
constexpr std::size_t kCommandBytes = 4096;

struct Command {
    std::string line;  // the steps joined with " && "
    std::vector<ApprovalPresentation::Step> steps;
};

// Steps of about 120 characters, each shown whole, until the command holds 4 KiB.
const Command& command() {
    static const Command made = [] {
        Command c;
        for (int i = 0; c.line.size() < kCommandBytes; ++i) {
            ApprovalPresentation::Step step;
            step.program = "rsync";
            step.text = "rsync -av --delete --exclude node_modules ./build/artifacts/part-" + std::to_string(i) +
                        "/ deploy@staging.example.internal:/srv/releases/current/part-" + std::to_string(i) + "/";
            step.writes = {"/srv/releases/current/part-" + std::to_string(i)};
            if (!c.line.empty()) c.line += " && ";
            c.line += step.text;
            c.steps.push_back(std::move(step));
        }
        return c;
    }();
    return made;
}

ApprovalPrompt compose() {
    ApprovalPresentation presentation;
    presentation.title = "Run a command";
    presentation.commandText = command().line;
    presentation.why = "Rule: deploys need a person";
    presentation.whereText = "in ~/src/app";
    presentation.agent.tier = "verified";
    ApprovalPresentation::Enrich enrich;
    enrich.kind = "shell";
    enrich.steps = command().steps;
    presentation.enrich = enrich;
    return ApprovalPrompt("deploy", command().line, "claude-code", "/home/dev/src/app", "deploys", true, ApprovalPage1{},
                          std::nullopt, presentation, std::nullopt, command().line);
}

// Baseline: the command laid out once in the step font at the card's text width, with the
// options the card's measuring uses. Registered first, so it meets Qt's font caches in the same
// state in every run.
void one_text_layout(benchmark::State& state) {
    viewkit::testing::app();
    const QString text = QString::fromStdString(command().line);
    const QFont font = viewkit::Fonts::font({12, viewkit::Weight::regular, viewkit::Design::monospaced, false});
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    const double width = kCardWidth - 24 - 8;
    for (auto _ : state) {
        QTextLayout layout(text, font);
        layout.setTextOption(option);
        layout.beginLayout();
        double height = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            height += line.height();
        }
        layout.endLayout();
        benchmark::DoNotOptimize(height);
    }
}
BENCHMARK(one_text_layout);

void check(benchmark::State& state, const ApprovalPrompt& prompt) {
    if (!prompt.isEnriched() || prompt.steps.size() != command().steps.size()) state.SkipWithError("not every step composed");
}

// Composing the prompt alone.
void prompt_compose(benchmark::State& state) {
    check(state, compose());
    for (auto _ : state) benchmark::DoNotOptimize(compose());
}
BENCHMARK(prompt_compose);

// Composing, then measuring as the height cap does, stopping once the card is over 330 points.
// (heightCapped itself returns this prompt at once: its one-line command had to be clipped, so
// it never offers Allow on the first page. The measuring is what a prompt that keeps it costs.)
void prompt_compose_and_measure(benchmark::State& state) {
    viewkit::testing::app();
    check(state, compose());
    for (auto _ : state) {
        const ApprovalPrompt prompt = compose();
        benchmark::DoNotOptimize(ApprovalPromptCard::textLayoutHeight(prompt, kCardWidth, ApprovalPromptCard::kHeightCap));
    }
}
BENCHMARK(prompt_compose_and_measure);

// Every step measured, without stopping at the cap.
void prompt_measure_whole_card(benchmark::State& state) {
    viewkit::testing::app();
    const ApprovalPrompt prompt = compose();
    check(state, prompt);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ApprovalPromptCard::textLayoutHeight(prompt, kCardWidth, std::numeric_limits<double>::infinity()));
}
BENCHMARK(prompt_measure_whole_card);


}  // namespace

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"prompt_compose", "one_text_layout"},
                                        {"prompt_compose_and_measure", "one_text_layout"},
                                        {"prompt_measure_whole_card", "one_text_layout"}});
}
