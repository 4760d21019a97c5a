#include <velko/viewkit/Motion.hpp>

#include <algorithm>
#include <numbers>

namespace velko::viewkit {

double Spring::stiffness() const {
    const double omega = 2.0 * std::numbers::pi / std::max(response, 1e-6);
    return omega * omega;
}

double Spring::damping() const { return 4.0 * std::numbers::pi * dampingFraction / std::max(response, 1e-6); }

Spring::State Spring::at(double t, double x0, double v0) const {
    const double omega = 2.0 * std::numbers::pi / std::max(response, 1e-6);
    const double zeta = std::max(dampingFraction, 0.0);
    if (zeta < 1.0) {
        const double wd = omega * std::sqrt(1.0 - zeta * zeta);
        const double a = x0;
        const double b = (v0 + zeta * omega * x0) / wd;
        const double e = std::exp(-zeta * omega * t);
        const double c = std::cos(wd * t), s = std::sin(wd * t);
        const double x = e * (a * c + b * s);
        const double v = -zeta * omega * x + e * (-a * wd * s + b * wd * c);
        return {x, v};
    }
    if (zeta == 1.0) {
        const double e = std::exp(-omega * t);
        const double b = v0 + omega * x0;
        return {e * (x0 + b * t), e * (b - omega * (x0 + b * t))};
    }
    const double root = std::sqrt(zeta * zeta - 1.0);
    const double r1 = -omega * (zeta - root);
    const double r2 = -omega * (zeta + root);
    const double c1 = (v0 - r2 * x0) / (r1 - r2);
    const double c2 = x0 - c1;
    const double e1 = std::exp(r1 * t), e2 = std::exp(r2 * t);
    return {c1 * e1 + c2 * e2, c1 * r1 * e1 + c2 * r2 * e2};
}

namespace {
double bezier(double a, double b, double t) {
    // One coordinate of a cubic Bézier with end points 0 and 1 and control values a and b.
    const double u = 1.0 - t;
    return 3.0 * u * u * t * a + 3.0 * u * t * t * b + t * t * t;
}
double bezierSlope(double a, double b, double t) {
    const double u = 1.0 - t;
    return 3.0 * u * u * a + 6.0 * u * t * (b - a) + 3.0 * t * t * (1.0 - b);
}
}  // namespace

double Curve::operator()(double p) const {
    if (p <= 0.0) return 0.0;
    if (p >= 1.0) return 1.0;
    // Solve x(t) = p: Newton steps from a linear guess, bisection where the slope is flat.
    double t = p;
    for (int i = 0; i < 8; ++i) {
        const double err = bezier(x1, x2, t) - p;
        if (std::abs(err) < 1e-9) return bezier(y1, y2, t);
        const double slope = bezierSlope(x1, x2, t);
        if (std::abs(slope) < 1e-6) break;
        t = std::clamp(t - err / slope, 0.0, 1.0);
    }
    double lo = 0.0, hi = 1.0;
    t = p;
    for (int i = 0; i < 60; ++i) {
        const double x = bezier(x1, x2, t);
        if (std::abs(x - p) < 1e-9) break;
        (x < p ? lo : hi) = t;
        t = 0.5 * (lo + hi);
    }
    return bezier(y1, y2, t);
}

double Timed::progress(double t, bool* finished) const {
    if (duration <= 0.0) {
        if (finished) *finished = !repeatForever;
        return 1.0;
    }
    const double cycles = std::max(t, 0.0) / duration;
    if (!repeatForever && cycles >= 1.0) {
        if (finished) *finished = true;
        return 1.0;
    }
    if (finished) *finished = false;
    const double whole = std::floor(cycles);
    const double fraction = cycles - whole;
    if (autoreverses && static_cast<long long>(whole) % 2 == 1) return 1.0 - fraction;
    return fraction;
}

platform::Subscription ManualFrameClock::requestFrames(std::function<void(double)> onFrame) {
    return frames_.subscribe(std::move(onFrame));
}

void ManualFrameClock::advance(double dt) {
    now_ += std::max(dt, 0.0);
    frames_.emit(now_);
}

void ManualFrameClock::step(double dt, int count) {
    for (int i = 0; i < count; ++i) advance(dt);
}

int ManualFrameClock::runUntilIdle(double dt, int maxFrames) {
    int frames = 0;
    while (frames_.listenerCount() > 0 && frames < maxFrames) {
        advance(dt);
        ++frames;
    }
    return frames;
}

}  // namespace velko::viewkit

// The Qt frame clock lives here too, so the library has one place for time.
#include <velko/viewkit/QtMotion.hpp>

namespace velko::viewkit {

QtFrameClock::QtFrameClock(int frameIntervalMs) {
    elapsed_.start();
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(frameIntervalMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
}

double QtFrameClock::now() const { return static_cast<double>(elapsed_.nsecsElapsed()) / 1e9; }

platform::Subscription QtFrameClock::requestFrames(std::function<void(double)> onFrame) {
    auto subscription = frames_.subscribe(std::move(onFrame));
    if (!timer_.isActive()) timer_.start();
    return subscription;
}

void QtFrameClock::tick() {
    if (frames_.listenerCount() == 0) {
        timer_.stop();
        return;
    }
    frames_.emit(now());
}

}  // namespace velko::viewkit
