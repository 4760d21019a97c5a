#include "Notch/NotchShape.hpp"

namespace velko::agent {

platform::graphics::Path NotchShape::path(const platform::graphics::Rect& r) const {
    const double t = topCornerRadius, b = bottomCornerRadius;
    const double minX = r.minX(), maxX = r.maxX(), minY = r.minY(), maxY = r.maxY();
    platform::graphics::Path p;
    p.moveTo({minX, minY});
    p.quadTo({minX + t, minY}, {minX + t, minY + t});  // left ear
    p.lineTo({minX + t, maxY - b});
    p.quadTo({minX + t, maxY}, {minX + t + b, maxY});  // bottom-left corner
    p.lineTo({maxX - t - b, maxY});
    p.quadTo({maxX - t, maxY}, {maxX - t, maxY - b});  // bottom-right corner
    p.lineTo({maxX - t, minY + t});
    p.quadTo({maxX - t, minY}, {maxX, minY});  // right ear
    p.lineTo({minX, minY});
    return p;
}

}  // namespace velko::agent
