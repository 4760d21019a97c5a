#pragma once
// The system symbol names that the application's views use, drawn as glyphs of our own.
//
// Each glyph is designed on a 24 × 24 grid and built as one QPainterPath (strokes turned into
// outlines, filled with the nonzero rule, Qt::WindingFill); the weight sets the stroke width as a
// font's weight sets its stems. A symbol of point size p fills a square of boxSize(p) = 1.2 × p,
// centred where the view puts it, so a 10 pt symbol sits beside 10 pt text as the system's does.
//
//   viewkit::Symbols::draw(painter, "shield.slash", rect.center(), 15, viewkit::Weight::medium, colour);
//   QImage icon = viewkit::Symbols::image("velko.mark", 15, viewkit::Weight::medium, Qt::black, 2.0);
// Unknown names draw nothing (has() says false); "velko.mark" is the application's own mark.
#include <velko/viewkit/Fonts.hpp>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>

#include <string>
#include <string_view>
#include <vector>

namespace velko::viewkit::Symbols {

const std::vector<std::string>& names();
bool has(std::string_view name);
double boxSize(double pointSize);
// Stroke width on the 24-unit grid for a weight.
double strokeWidth(Weight weight);
// The glyph in a boxSize(pointSize) square whose top-left corner is (0, 0); empty for unknown names.
QPainterPath path(std::string_view name, double pointSize, Weight weight = Weight::regular);
void draw(QPainter& painter, std::string_view name, QPointF centre, double pointSize, Weight weight,
          const QColor& colour);
// The glyph alone on a transparent square image of boxSize(pointSize) logical pixels.
QImage image(std::string_view name, double pointSize, Weight weight, const QColor& colour,
             double devicePixelRatio = 1.0);

}  // namespace velko::viewkit::Symbols
