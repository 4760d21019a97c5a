#pragma once
// Qt binding for the application's observable state (velko::platform::Observable and Signal).
//
// A view says which observables it reads and what to do when one of them changes; the work runs
// once on the next turn of the Qt event loop however many of them changed in between (a health
// poll assigns some twenty fields and the popover rebuilds once), and never after the view is
// gone. Only views that watch a value are touched when it changes.
//
//   // in a widget's constructor:
//   observation_ = std::make_unique<viewkit::Observation>(this, [this] { rebuild(); });
//   observation_->on(poller.channels).on(poller.eventsTotal);
//   // or, for a widget that only paints what it reads:
//   repaint_ = viewkit::Observation::repainting(this);
//   repaint_->on(model.level);
//
// Tests that do not spin the event loop call flush() to run pending work at once.
#include <velko/platform/Observable.hpp>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace velko::viewkit {

class Observation {
public:
    // context: the object whose life bounds the work (normally the view itself).
    Observation(QObject* context, std::function<void()> work);
    // An observation whose work is the widget's update() (one repaint, folded by Qt).
    static std::unique_ptr<Observation> repainting(QWidget* widget);
    ~Observation();
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;

    template <typename T>
    Observation& on(platform::Observable<T>& value) {
        subscriptions_.push_back(value.subscribe([s = std::weak_ptr<State>(state_)](const T&) { schedule(s); }));
        return *this;
    }
    template <typename... Args>
    Observation& on(platform::Signal<Args...>& signal) {
        subscriptions_.push_back(signal.subscribe([s = std::weak_ptr<State>(state_)](const Args&...) { schedule(s); }));
        return *this;
    }

    bool pending() const { return state_->pending; }
    // Runs pending work now (and cancels the queued run).
    void flush();
    // How often the work has run; for tests and benchmarks.
    std::uint64_t runs() const { return state_->runs; }

private:
    struct State {
        QPointer<QObject> context;
        std::function<void()> work;
        bool pending = false;
        std::uint64_t runs = 0;
    };
    static void schedule(const std::weak_ptr<State>& weak);
    static void run(State& state);

    std::shared_ptr<State> state_;
    std::vector<platform::Subscription> subscriptions_;
};

}  // namespace velko::viewkit
