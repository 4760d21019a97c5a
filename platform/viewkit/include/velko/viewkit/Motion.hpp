#pragma once
// Motion for the application's views: springs (response and damping fraction, as the views give
// them) and timed transitions (a duration and an easing curve, optionally repeating), applied to
// values that views read while they paint.
//
// Plain C++ without Qt. Time comes from a FrameClock: the application uses QtFrameClock
// (QtMotion.hpp, a precise Qt timer, which also lets Qt's point, size, rectangle and colour types
// be animated), tests use ManualFrameClock and step frames by hand, so no test sleeps.
//
// Use:
//   velko::viewkit::Animated<double> scale(clock, 1.0);
//   auto sub = scale.onChange([w] { w->update(); });      // repaint each frame while it moves
//   scale.set(0.96, velko::viewkit::Spring{0.25, 0.7});    // animate to 0.96
//   scale.set(1.0);                                        // jump, no animation
//   ... in paintEvent: painter.scale(scale.value(), scale.value());
//
// A spring retargeted while it moves keeps its current position and velocity, so a press that
// is released half-way springs back smoothly. A value settles (snaps to its target and stops
// asking for frames) once its displacement and velocity are both below the settle threshold.
#include <velko/platform/Observable.hpp>

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace velko::viewkit {

// A damped spring of unit mass: response is the period of the undamped oscillation in seconds,
// dampingFraction 1 is critically damped, below 1 it overshoots, above 1 it creeps.
struct Spring {
    double response = 0.55;
    double dampingFraction = 0.825;
    double blendDuration = 0.0;  // accepted for completeness; retargeting always blends by velocity

    double stiffness() const;  // (2π / response)²
    double damping() const;    // 4π · dampingFraction / response

    // Displacement from the target and velocity at time t for a start at displacement x0 with
    // velocity v0.
    struct State {
        double displacement;
        double velocity;
    };
    State at(double t, double x0, double v0) const;
};

// Easing curves as cubic Bézier timing functions from (0,0) to (1,1).
struct Curve {
    double x1, y1, x2, y2;
    static constexpr Curve linear() { return {0.0, 0.0, 1.0, 1.0}; }
    static constexpr Curve easeIn() { return {0.42, 0.0, 1.0, 1.0}; }
    static constexpr Curve easeOut() { return {0.0, 0.0, 0.58, 1.0}; }
    static constexpr Curve easeInOut() { return {0.42, 0.0, 0.58, 1.0}; }
    // Eased progress for linear progress p in [0, 1].
    double operator()(double p) const;
};

struct Timed {
    double duration = 0.35;
    Curve curve = Curve::easeInOut();
    bool repeatForever = false;
    bool autoreverses = false;
    // Linear progress at elapsed time t (0..1; a repeating transition never finishes) and
    // whether it has finished.
    double progress(double t, bool* finished) const;
};

using Animation = std::variant<Spring, Timed>;

// Where animated values get their time. now() only moves forward.
class FrameClock {
public:
    virtual ~FrameClock() = default;
    virtual double now() const = 0;  // seconds
    // While the subscription lives, the clock calls onFrame once per frame with the frame time.
    [[nodiscard]] virtual platform::Subscription requestFrames(std::function<void(double)> onFrame) = 0;
};

// A clock for tests: frames happen only when the test steps it.
class ManualFrameClock final : public FrameClock {
public:
    double now() const override { return now_; }
    platform::Subscription requestFrames(std::function<void(double)> onFrame) override;
    // Moves time forward by dt and delivers one frame.
    void advance(double dt);
    // count frames of dt each.
    void step(double dt, int count);
    // Frames until nothing asks for them any more (at most maxFrames); returns the frames run.
    int runUntilIdle(double dt = 1.0 / 60.0, int maxFrames = 100000);
    std::size_t activeRequests() const { return frames_.listenerCount(); }

private:
    double now_ = 0.0;
    platform::Signal<double> frames_;
};

// Component access for the types Animated can move.
template <typename T>
struct AnimTraits;

template <>
struct AnimTraits<double> {
    static constexpr std::size_t N = 1;
    static std::array<double, 1> split(double v) { return {v}; }
    static double join(const std::array<double, 1>& c) { return c[0]; }
};

template <typename T>
class Animated {
public:
    using Traits = AnimTraits<T>;
    static constexpr std::size_t N = Traits::N;

    Animated(FrameClock& clock, T initial, double settleThreshold = 1e-3)
        : clock_(clock), target_(std::move(initial)), threshold_(settleThreshold) {
        from_ = Traits::split(target_);
    }
    Animated(const Animated&) = delete;
    Animated& operator=(const Animated&) = delete;

    // Sets a new target: without an animation the value jumps to it at once.
    void set(T target, std::optional<Animation> animation = std::nullopt) {
        const double t = clock_.now();
        const auto current = components(t);
        const auto velocity = velocities(t);
        target_ = std::move(target);
        const auto to = Traits::split(target_);
        if (!animation) {
            stop();
            from_ = to;
            changed_.emit();
            return;
        }
        animation_ = *animation;
        start_ = t;
        for (std::size_t i = 0; i < N; ++i) {
            from_[i] = current[i];
            displacement0_[i] = current[i] - to[i];
            velocity0_[i] = velocity[i];
        }
        if (!frames_.active()) {
            frames_ = clock_.requestFrames([this](double now) { onFrame(now); });
        }
        changed_.emit();
    }

    T value() const { return Traits::join(components(clock_.now())); }
    const T& target() const { return target_; }
    bool animating() const { return animation_.has_value(); }

    // Called on every change of the value: each frame while it moves, and on every set().
    [[nodiscard]] platform::Subscription onChange(std::function<void()> listener) {
        return changed_.subscribe([l = std::move(listener)] { l(); });
    }

private:
    std::array<double, N> components(double t) const {
        const auto to = Traits::split(target_);
        if (!animation_) return to;
        std::array<double, N> out{};
        const double elapsed = std::max(0.0, t - start_);
        if (const auto* spring = std::get_if<Spring>(&*animation_)) {
            for (std::size_t i = 0; i < N; ++i)
                out[i] = to[i] + spring->at(elapsed, displacement0_[i], velocity0_[i]).displacement;
        } else {
            const auto& timed = std::get<Timed>(*animation_);
            bool finished = false;
            const double eased = timed.curve(timed.progress(elapsed, &finished));
            for (std::size_t i = 0; i < N; ++i) out[i] = from_[i] + (to[i] - from_[i]) * eased;
        }
        return out;
    }
    std::array<double, N> velocities(double t) const {
        std::array<double, N> out{};
        if (!animation_) return out;
        if (const auto* spring = std::get_if<Spring>(&*animation_)) {
            const double elapsed = std::max(0.0, t - start_);
            for (std::size_t i = 0; i < N; ++i) out[i] = spring->at(elapsed, displacement0_[i], velocity0_[i]).velocity;
        }
        return out;
    }
    void onFrame(double now) {
        if (!animation_) return;
        const double elapsed = std::max(0.0, now - start_);
        bool done = true;
        if (const auto* spring = std::get_if<Spring>(&*animation_)) {
            for (std::size_t i = 0; i < N && done; ++i) {
                const auto s = spring->at(elapsed, displacement0_[i], velocity0_[i]);
                done = std::abs(s.displacement) < threshold_ && std::abs(s.velocity) < threshold_;
            }
        } else {
            std::get<Timed>(*animation_).progress(elapsed, &done);
        }
        if (done) {
            stop();
            from_ = Traits::split(target_);
        }
        changed_.emit();
    }
    void stop() {
        animation_.reset();
        frames_.reset();
    }

    FrameClock& clock_;
    T target_;
    double threshold_;
    std::optional<Animation> animation_;
    double start_ = 0.0;
    std::array<double, N> from_{};
    std::array<double, N> displacement0_{};
    std::array<double, N> velocity0_{};
    platform::Signal<> changed_;
    platform::Subscription frames_;
};

}  // namespace velko::viewkit
