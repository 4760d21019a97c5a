#pragma once
// The Qt side of Motion.hpp: the frame clock the application runs on (a precise Qt timer at the
// display's usual 60 frames a second, running only while an animation asks for frames), and the
// Qt value types that Animated can move.
#include <velko/viewkit/Motion.hpp>

#include <QColor>
#include <QElapsedTimer>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QTimer>

namespace velko::viewkit {

class QtFrameClock final : public FrameClock {
public:
    explicit QtFrameClock(int frameIntervalMs = 16);
    double now() const override;
    platform::Subscription requestFrames(std::function<void(double)> onFrame) override;
    bool running() const { return timer_.isActive(); }

private:
    void tick();

    QTimer timer_;
    QElapsedTimer elapsed_;
    platform::Signal<double> frames_;
};

template <>
struct AnimTraits<QPointF> {
    static constexpr std::size_t N = 2;
    static std::array<double, 2> split(const QPointF& p) { return {p.x(), p.y()}; }
    static QPointF join(const std::array<double, 2>& c) { return {c[0], c[1]}; }
};
template <>
struct AnimTraits<QSizeF> {
    static constexpr std::size_t N = 2;
    static std::array<double, 2> split(const QSizeF& s) { return {s.width(), s.height()}; }
    static QSizeF join(const std::array<double, 2>& c) { return {c[0], c[1]}; }
};
template <>
struct AnimTraits<QRectF> {
    static constexpr std::size_t N = 4;
    static std::array<double, 4> split(const QRectF& r) { return {r.x(), r.y(), r.width(), r.height()}; }
    static QRectF join(const std::array<double, 4>& c) { return {c[0], c[1], c[2], c[3]}; }
};
// Colours move in premultiplied-free sRGB components with alpha; values are clamped on the way out.
template <>
struct AnimTraits<QColor> {
    static constexpr std::size_t N = 4;
    static std::array<double, 4> split(const QColor& c) { return {c.redF(), c.greenF(), c.blueF(), c.alphaF()}; }
    static QColor join(const std::array<double, 4>& c) {
        auto clamp = [](double v) { return static_cast<float>(v < 0 ? 0 : v > 1 ? 1 : v); };
        return QColor::fromRgbF(clamp(c[0]), clamp(c[1]), clamp(c[2]), clamp(c[3]));
    }
};

}  // namespace velko::viewkit
