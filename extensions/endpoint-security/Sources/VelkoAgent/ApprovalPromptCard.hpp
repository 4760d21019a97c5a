#pragma once
// The approval card: one ApprovalPrompt drawn as a rounded card, and the card's measuring.
//
// Measuring works out the height the enriched card will have at a width without laying out any
// view, from the same fonts, widths and spacings the card uses, with each font's line height
// corrected to the view layer's line heights. An enriched card taller than 330 points cannot
// show the whole call on its first page, so Allow is not offered there until the user opened the
// full command. Heights are cached per (width, spoken text, full-text length), at most 64.
// Everything here runs on the GUI thread.
#include <QWidget>

#include <optional>
#include <string>

#include <velko/viewkit/Fonts.hpp>

#include "ApprovalPresentation.hpp"
#include "ApprovalPrompt.hpp"

namespace velko::agent {

class ApprovalPromptCard : public QWidget {
    Q_OBJECT
public:
    static constexpr double kHeightCap = 330.0;

    // The prompt with allowOnToast cleared when its enriched card is taller than the cap at
    // this card width. Classic prompts and prompts already without Allow come back unchanged.
    static ApprovalPrompt heightCapped(const ApprovalPrompt& prompt, double width);
    // The enriched card's height; once it is known to exceed stopAbove, some value above it.
    static double textLayoutHeight(const ApprovalPrompt& prompt, double width, double stopAbove);
    // The line height the views give a font.
    static double viewLineHeight(const viewkit::FontSpec& font);
    // "origin · via x · writes a, b · reads c", or nothing.
    static std::optional<std::string> stepNote(const ApprovalPresentation::Step& step);
    // The spoken text of a step at its position (from 1).
    static std::string stepAccessibility(const ApprovalPresentation::Step& step, std::int64_t index);

    // For tests: how many heights are cached, and forgetting them.
    static std::size_t cachedHeights();
    static void clearHeightCache();

    explicit ApprovalPromptCard(QWidget* parent = nullptr) : QWidget(parent) {}
};

}  // namespace velko::agent
