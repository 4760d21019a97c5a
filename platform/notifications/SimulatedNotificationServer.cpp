// SIMULATION for unit tests: an in-process notification server.
#include <algorithm>
#include <string>

#include "velko/platform/Notifications.hpp"

namespace velko::platform::notifications {

void SimulatedNotificationServer::capabilities(CapabilitiesDone done) {
    std::optional<std::vector<std::string>> caps;
    {
        std::lock_guard lock(mutex_);
        if (answering_) caps = caps_;
        if (holdCapabilities_) {
            heldCapabilities_.push_back([done = std::move(done), caps] { done(caps); });
            return;
        }
    }
    done(std::move(caps));
}

void SimulatedNotificationServer::notify(const Notification& notification, NotifyDone done) {
    std::optional<ServerNotificationId> id;
    {
        std::lock_guard lock(mutex_);
        if (answering_) {
            const std::string current = instanceLocked();
            std::uint32_t nid = nextId_;
            const auto& r = notification.replaces;
            const bool replaces =
                r && r->id != 0 && r->instance == current &&
                std::any_of(posted_.begin(), posted_.end(), [&](const Posted& p) { return p.id == r->id && p.open; });
            if (replaces) {
                nid = r->id;
                for (auto& p : posted_)
                    if (p.id == nid) p.open = false;
            } else {
                ++nextId_;
            }
            posted_.push_back({nid, notification, true, current});
            id = ServerNotificationId{nid, current};
        }
        if (hold_) {
            held_.push_back([done = std::move(done), id] {
                if (done) done(id);
            });
            return;
        }
    }
    if (done) done(id);
}

void SimulatedNotificationServer::close(const ServerNotificationId& id) {
    NotificationEvents events;
    bool closed = false;
    {
        std::lock_guard lock(mutex_);
        if (!answering_ || id.instance != instanceLocked()) return;
        for (auto& p : posted_) {
            if (p.id == id.id && p.open) {
                p.open = false;
                closed = true;
            }
        }
        if (closed) closed_.push_back(id.id);
        events = events_;
    }
    if (closed && events.closed) events.closed(id, 3);
}

void SimulatedNotificationServer::restart() {
    NotificationEvents events;
    std::string current;
    {
        std::lock_guard lock(mutex_);
        for (auto& p : posted_) p.open = false;
        nextId_ = 1;
        ++generation_;
        current = instanceLocked();
        events = events_;
    }
    if (events.serverChanged) events.serverChanged(current);
}

std::string SimulatedNotificationServer::instance() const {
    std::lock_guard lock(mutex_);
    return instanceLocked();
}

std::string SimulatedNotificationServer::instanceLocked() const { return "simulated-" + std::to_string(generation_); }

void SimulatedNotificationServer::setEvents(NotificationEvents events) {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
}

void SimulatedNotificationServer::setAnswering(bool answering) {
    std::lock_guard lock(mutex_);
    answering_ = answering;
}

void SimulatedNotificationServer::setCapabilities(std::vector<std::string> caps) {
    std::lock_guard lock(mutex_);
    caps_ = std::move(caps);
}

void SimulatedNotificationServer::holdNotifies(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

void SimulatedNotificationServer::releaseNotifies() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
    }
    for (auto& f : held) f();
}

void SimulatedNotificationServer::holdCapabilities(bool hold) {
    std::lock_guard lock(mutex_);
    holdCapabilities_ = hold;
}

void SimulatedNotificationServer::releaseCapabilities() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(heldCapabilities_);
    }
    for (auto& f : held) f();
}

void SimulatedNotificationServer::invoke(std::uint32_t id, const std::string& actionKey) {
    NotificationEvents events;
    {
        std::lock_guard lock(mutex_);
        events = events_;
    }
    if (events.actionInvoked) events.actionInvoked({id, instance()}, actionKey);
}

void SimulatedNotificationServer::reply(std::uint32_t id, const std::string& text) {
    NotificationEvents events;
    {
        std::lock_guard lock(mutex_);
        events = events_;
    }
    if (events.replied) events.replied({id, instance()}, text);
}

std::vector<SimulatedNotificationServer::Posted> SimulatedNotificationServer::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

std::vector<SimulatedNotificationServer::Posted> SimulatedNotificationServer::open() const {
    std::lock_guard lock(mutex_);
    std::vector<Posted> out;
    for (const auto& p : posted_)
        if (p.open) out.push_back(p);
    return out;
}

std::vector<std::uint32_t> SimulatedNotificationServer::closedIds() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace velko::platform::notifications
