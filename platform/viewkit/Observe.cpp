#include <velko/viewkit/Observe.hpp>

#include <QMetaObject>

namespace velko::viewkit {

Observation::Observation(QObject* context, std::function<void()> work) : state_(std::make_shared<State>()) {
    state_->context = context;
    state_->work = std::move(work);
}

std::unique_ptr<Observation> Observation::repainting(QWidget* widget) {
    QPointer<QWidget> guarded(widget);
    return std::make_unique<Observation>(widget, [guarded] {
        if (guarded) guarded->update();
    });
}

Observation::~Observation() {
    subscriptions_.clear();
    state_->pending = false;
}

void Observation::schedule(const std::weak_ptr<State>& weak) {
    auto state = weak.lock();
    if (!state || state->pending || !state->context) return;
    state->pending = true;
    QMetaObject::invokeMethod(
        state->context.data(),
        [weak] {
            if (auto s = weak.lock(); s && s->pending) run(*s);
        },
        Qt::QueuedConnection);
}

void Observation::run(State& state) {
    state.pending = false;
    if (!state.context) return;
    ++state.runs;
    if (state.work) state.work();
}

void Observation::flush() {
    if (state_->pending) run(*state_);
}

}  // namespace velko::viewkit
