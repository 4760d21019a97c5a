#pragma once
// The notch panel's small drawn pieces: the brand shape of an agent tool's mark.
#include "BrandMarks.generated.hpp"
#include "velko/platform/Graphics.hpp"

#include <QPainterPath>
#include <QRectF>

#include <map>
#include <string>

namespace velko::agent {

// A path of ours as Qt draws it, filled with the nonzero rule.
QPainterPath toPainterPath(const platform::graphics::Path& path);

// One mark scaled to fit a rectangle (aspect ratio kept, centred). Parsed paths are cached by
// the mark's title for the life of the process; the cache is used on the main thread only.
struct BrandShape {
    const BrandMark& mark;

    QPainterPath path(const QRectF& rect) const;
    // The parsed path of a mark in its own view box, parsed once.
    static const platform::graphics::Path& parsed(const BrandMark& mark);
    static std::size_t cacheSize();
};

}  // namespace velko::agent
