#pragma once
// The outline of the notch panel's black surface: a body hanging from the top edge with concave
// ears at its two top corners that flare out into the edge, and rounded bottom corners. Both
// radii animate (Animated<NotchShape> moves them together).
//
// View coordinates: y grows downwards, so minY is the top edge.
#include "velko/platform/Graphics.hpp"

#include <velko/viewkit/Motion.hpp>

#include <array>

namespace velko::agent {

struct NotchShape {
    double topCornerRadius = 0;     // the ears' radius, and the body's inset from the left and right
    double bottomCornerRadius = 0;  // the bottom corners' radius

    // One open subpath of quadratic ears and corners; filling closes it along the top edge.
    platform::graphics::Path path(const platform::graphics::Rect& rect) const;
    bool operator==(const NotchShape&) const = default;
};

}  // namespace velko::agent

namespace velko::viewkit {

// The shape's animatable data: (top radius, bottom radius).
template <>
struct AnimTraits<agent::NotchShape> {
    static constexpr std::size_t N = 2;
    static std::array<double, 2> split(const agent::NotchShape& s) { return {s.topCornerRadius, s.bottomCornerRadius}; }
    static agent::NotchShape join(const std::array<double, 2>& c) { return {c[0], c[1]}; }
};

}  // namespace velko::viewkit
