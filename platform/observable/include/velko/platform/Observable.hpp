#pragma once
// Observable state for the application: a value that announces every assignment to its
// subscribers, and the signal it is built on. Plain C++, used on one thread (the main thread);
// the Qt views subscribe through a small binding of their own and repaint what depends on a value.
//
// A subscription is a move-only token: destroying it (or calling reset()) ends the subscription,
// and it is safe to destroy it after the observable itself is gone. Subscribers may subscribe,
// unsubscribe or assign again from inside a notification; a subscriber removed during a
// notification is not called after its removal.
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace velko::platform {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (auto cancel = std::exchange(cancel_, {})) cancel();
    }
    bool active() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

// A list of listeners called in subscription order.
template <typename... Args>
class Signal {
public:
    using Listener = std::function<void(const Args&...)>;

    Signal() : state_(std::make_shared<State>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Subscription subscribe(Listener listener) {
        const std::uint64_t id = state_->nextId++;
        state_->entries.push_back(std::make_shared<Entry>(Entry{id, std::move(listener), true}));
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto state = weak.lock()) state->remove(id);
        });
    }

    void emit(const Args&... args) const {
        // A copy, so listeners may change the list while they run.
        auto entries = state_->entries;
        for (const auto& entry : entries) {
            if (entry->alive) entry->listener(args...);
        }
    }

    std::size_t listenerCount() const { return state_->entries.size(); }

private:
    struct Entry {
        std::uint64_t id;
        Listener listener;
        bool alive;
    };
    struct State {
        std::vector<std::shared_ptr<Entry>> entries;
        std::uint64_t nextId = 0;
        void remove(std::uint64_t id) {
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if ((*it)->id == id) {
                    (*it)->alive = false;
                    entries.erase(it);
                    return;
                }
            }
        }
    };
    std::shared_ptr<State> state_;
};

// A published value: every assignment is announced, also one that leaves the value equal
// (as a published property of an observable object does).
template <typename T>
class Observable {
public:
    Observable() = default;
    explicit Observable(T initial) : value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    void set(const T& value) {
        value_ = value;
        changed_.emit(value_);
    }
    void set(T&& value) {
        value_ = std::move(value);
        changed_.emit(value_);
    }
    Observable& operator=(const T& value) {
        set(value);
        return *this;
    }
    Observable& operator=(T&& value) {
        set(std::move(value));
        return *this;
    }
    // Anything the value itself takes (std::nullopt for an optional) is assigned to it directly,
    // without a temporary value.
    template <typename U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, T> && std::is_assignable_v<T&, U &&>)
    Observable& operator=(U&& value) {
        value_ = std::forward<U>(value);
        changed_.emit(value_);
        return *this;
    }
    // Changes the value in place, then announces it once.
    template <typename F>
    void modify(F&& change) {
        std::forward<F>(change)(value_);
        changed_.emit(value_);
    }

    [[nodiscard]] Subscription subscribe(std::function<void(const T&)> onChange) {
        return changed_.subscribe(std::move(onChange));
    }

private:
    T value_{};
    Signal<T> changed_;
};

}  // namespace velko::platform
