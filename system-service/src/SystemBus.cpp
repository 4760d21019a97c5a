#include "SystemBus.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

namespace velko::systemservice {

namespace {

using namespace std::chrono_literals;
namespace method = platform::systemservice::method;

struct BusUnref {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// An error with its bus error freed.
struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
    std::string text(int r) const { return e.message ? e.message : std::strerror(-r); }
};

Bus openSystem() {
    sd_bus* b = nullptr;
    if (sd_bus_open_system(&b) < 0) return nullptr;
    return Bus(b);
}

constexpr const char* systemd = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* manager = "org.freedesktop.systemd1.Manager";
constexpr uint64_t usec(std::chrono::microseconds d) { return static_cast<uint64_t>(d.count()); }

}  // namespace

// ---- polkit ----

Decision PolkitAuthority::check(const std::string& sender, const std::string& action,
                                const std::map<std::string, std::string>& details, bool interactive) {
    Bus bus = openSystem();
    if (!bus) return Decision::refused;
    {
        BusError error;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixUser", &error.e, &reply, "s", sender.c_str()) < 0)
            return Decision::refused;  // the caller is gone
        Message owned(reply);
        uint32_t uid = 1;
        if (sd_bus_message_read(reply, "u", &uid) >= 0 && uid == 0) return Decision::authorised;
    }
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, "org.freedesktop.PolicyKit1",
                                       "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
                                       "CheckAuthorization") < 0)
        return Decision::refused;
    Message call(raw);
    int r = sd_bus_message_append(call.get(), "(sa{sv})", "system-bus-name", 1, "name", "s", sender.c_str());
    if (r >= 0) r = sd_bus_message_append(call.get(), "s", action.c_str());
    if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "{ss}");
    for (const auto& [k, v] : details) {
        if (r >= 0) r = sd_bus_message_append(call.get(), "{ss}", k.c_str(), v.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(call.get());
    if (r >= 0) r = sd_bus_message_append(call.get(), "us", interactive ? 1u : 0u, "");
    if (r < 0) return Decision::refused;
    BusError error;
    sd_bus_message* answer = nullptr;
    // The person may take a while with the authentication agent.
    r = sd_bus_call(bus.get(), call.get(), usec(interactive ? std::chrono::minutes(15) : std::chrono::seconds(30)),
                    &error.e, &answer);
    if (r < 0) return Decision::refused;
    Message reply(answer);
    int authorised = 0, challenge = 0;
    if (sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}") < 0 ||
        sd_bus_message_read(reply.get(), "bb", &authorised, &challenge) < 0)
        return Decision::refused;
    if (authorised) return Decision::authorised;
    return challenge && !interactive ? Decision::needsInteraction : Decision::refused;
}

bool PolkitAuthority::connected(const std::string& sender) {
    Bus bus = openSystem();
    if (!bus) return false;
    BusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error.e, &reply, "s", sender.c_str()) < 0)
        return false;
    Message owned(reply);
    int has = 0;
    return sd_bus_message_read(reply, "b", &has) >= 0 && has;
}

// ---- systemd ----

namespace {

std::optional<std::string> property(sd_bus* bus, const std::string& path, const char* interface, const char* name,
                                    std::string& out) {
    BusError error;
    char* value = nullptr;
    int r = sd_bus_get_property_string(bus, systemd, path.c_str(), interface, name, &error.e, &value);
    if (r < 0) return "systemd did not say the unit's " + std::string(name) + ": " + error.text(r);
    out = value;
    std::free(value);
    return std::nullopt;
}

std::optional<std::string> reload(sd_bus* bus) {
    BusError error;
    int r = sd_bus_call_method(bus, systemd, managerPath, manager, "Reload", &error.e, nullptr, "");
    if (r < 0) return "systemd did not reload its units: " + error.text(r);
    return std::nullopt;
}

struct JobWait {
    std::string job;
    std::string result;
    std::deque<std::pair<std::string, std::string>> removed;  // job path, result
};

int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* wait = static_cast<JobWait*>(userdata);
    uint32_t id = 0;
    const char *job = nullptr, *unit = nullptr, *result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) >= 0) wait->removed.emplace_back(job, result);
    return 0;
}

// Runs `verb` (StartUnit, TryRestartUnit, StopUnit) and waits for its job's result.
std::optional<std::string> runJob(const char* verb, const std::string& unit) {
    Bus bus = openSystem();
    if (!bus) return std::string("The system bus cannot be reached");
    JobWait wait;
    sd_bus_slot* rawSlot = nullptr;
    if (sd_bus_match_signal(bus.get(), &rawSlot, systemd, managerPath, manager, "JobRemoved", onJobRemoved, &wait) < 0)
        return std::string("systemd's job signals cannot be followed");
    std::unique_ptr<sd_bus_slot, SlotUnref> slot(rawSlot);
    {
        BusError error;
        int r = sd_bus_call_method(bus.get(), systemd, managerPath, manager, "Subscribe", &error.e, nullptr, "");
        if (r < 0) return "systemd's job signals cannot be followed: " + error.text(r);
    }
    {
        BusError error;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus.get(), systemd, managerPath, manager, verb, &error.e, &reply, "ss", unit.c_str(),
                                   "replace");
        if (r < 0) return unit + ": " + verb + " failed: " + error.text(r);
        Message owned(reply);
        const char* job = nullptr;
        if (sd_bus_message_read(reply, "o", &job) < 0) return unit + ": systemd gave no job";
        wait.job = job;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        for (const auto& [job, result] : wait.removed) {
            if (job != wait.job) continue;
            if (result == "done") return std::nullopt;
            return unit + ": " + verb + " ended with \"" + result + "\"";
        }
        wait.removed.clear();
        int r = sd_bus_process(bus.get(), nullptr);
        if (r < 0) return unit + ": the bus went away while systemd worked";
        if (r > 0) continue;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) return unit + ": systemd did not finish the job in 90 s";
        if (sd_bus_wait(bus.get(), usec(std::chrono::duration_cast<std::chrono::microseconds>(left))) < 0)
            return unit + ": the bus went away while systemd worked";
    }
}

}  // namespace

std::variant<Units::State, std::string> SystemdUnits::state(const std::string& unit) {
    Bus bus = openSystem();
    if (!bus) return std::string("The system bus cannot be reached");
    std::string path;
    {
        BusError error;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus.get(), systemd, managerPath, manager, "LoadUnit", &error.e, &reply, "s",
                                   unit.c_str());
        if (r < 0) return "systemd did not load " + unit + ": " + error.text(r);
        Message owned(reply);
        const char* p = nullptr;
        if (sd_bus_message_read(reply, "o", &p) < 0) return std::string("systemd gave no unit");
        path = p;
    }
    State s;
    const char* iface = "org.freedesktop.systemd1.Unit";
    if (auto e = property(bus.get(), path, iface, "LoadState", s.loadState)) return *e;
    if (auto e = property(bus.get(), path, iface, "ActiveState", s.activeState)) return *e;
    if (auto e = property(bus.get(), path, iface, "UnitFileState", s.unitFileState)) return *e;
    return s;
}

std::optional<std::string> SystemdUnits::enable(const std::string& unit) {
    Bus bus = openSystem();
    if (!bus) return std::string("The system bus cannot be reached");
    BusError error;
    int r = sd_bus_call_method(bus.get(), systemd, managerPath, manager, "EnableUnitFiles", &error.e, nullptr, "asbb",
                               1, unit.c_str(), 0, 0);
    if (r < 0) return unit + " could not be enabled: " + error.text(r);
    return reload(bus.get());
}

std::optional<std::string> SystemdUnits::disable(const std::string& unit) {
    Bus bus = openSystem();
    if (!bus) return std::string("The system bus cannot be reached");
    BusError error;
    int r = sd_bus_call_method(bus.get(), systemd, managerPath, manager, "DisableUnitFiles", &error.e, nullptr, "asb",
                               1, unit.c_str(), 0);
    if (r < 0) return unit + " could not be disabled: " + error.text(r);
    return reload(bus.get());
}

std::optional<std::string> SystemdUnits::start(const std::string& unit) { return runJob("StartUnit", unit); }
std::optional<std::string> SystemdUnits::tryRestart(const std::string& unit) { return runJob("TryRestartUnit", unit); }
std::optional<std::string> SystemdUnits::stop(const std::string& unit) { return runJob("StopUnit", unit); }

// ---- the service loop ----

namespace {

struct Loop {
    Handler* handler = nullptr;
    unsigned maxCalls = 32;
    sd_bus* bus = nullptr;
    int wake = -1;
    std::mutex mutex;
    std::deque<std::pair<sd_bus_message*, Outcome>> done;
    unsigned inFlight = 0;  // main thread only
    // Calls that may wait for the person (up to polkit's long time-out): at most a quarter of
    // the calls, so that a caller who never answers its own prompts cannot take every place
    // from the others (root's uninstall among them).
    unsigned interactiveInFlight = 0;
    std::deque<bool> doneInteractive;
};

int onCall(sd_bus_message* m, void* userdata, sd_bus_error* ret) {
    auto* loop = static_cast<Loop*>(userdata);
    const char* argument = nullptr;
    int r = sd_bus_message_read(m, "s", &argument);
    if (r < 0) return r;
    if (loop->inFlight >= loop->maxCalls)
        return sd_bus_error_set(ret, SD_BUS_ERROR_LIMITS_EXCEEDED, "Too many calls at once; try again");
    const char* sender = sd_bus_message_get_sender(m);
    const char* member = sd_bus_message_get_member(m);
    if (!sender || !member) return sd_bus_error_set(ret, SD_BUS_ERROR_ACCESS_DENIED, "The caller is not known");
    Call call{sender, member, argument, sd_bus_message_get_allow_interactive_authorization(m) > 0};
    if (call.interactive && loop->interactiveInFlight >= std::max(1u, loop->maxCalls / 4))
        return sd_bus_error_set(ret, SD_BUS_ERROR_LIMITS_EXCEEDED, "Too many calls wait for a person; try again");
    ++loop->inFlight;
    if (call.interactive) ++loop->interactiveInFlight;
    sd_bus_message_ref(m);
    std::thread([loop, m, call = std::move(call)] {
        Outcome outcome = loop->handler->handle(call);
        {
            std::lock_guard lock(loop->mutex);
            loop->done.emplace_back(m, std::move(outcome));
            loop->doneInteractive.push_back(call.interactive);
        }
        const uint64_t one = 1;
        (void)!::write(loop->wake, &one, sizeof one);
    }).detach();
    return 1;
}

int onWake(sd_event_source*, int fd, uint32_t, void* userdata) {
    auto* loop = static_cast<Loop*>(userdata);
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
    std::deque<std::pair<sd_bus_message*, Outcome>> ready;
    std::deque<bool> interactive;
    {
        std::lock_guard lock(loop->mutex);
        ready.swap(loop->done);
        interactive.swap(loop->doneInteractive);
    }
    for (bool i : interactive) loop->interactiveInFlight -= i ? 1 : 0;
    for (auto& [m, o] : ready) {
        switch (o.kind) {
            case Outcome::Kind::reply:
                sd_bus_reply_method_return(m, "sxss", o.reply.domain.c_str(), static_cast<int64_t>(o.reply.code),
                                           o.reply.description.c_str(), o.reply.payload.dump().c_str());
                break;
            case Outcome::Kind::needsInteraction:
                sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED, "%s", o.message.c_str());
                break;
            case Outcome::Kind::refused:
                sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "%s", o.message.c_str());
                break;
            case Outcome::Kind::unknownMethod:
                sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "%s", o.message.c_str());
                break;
        }
        sd_bus_message_unref(m);
        --loop->inFlight;
    }
    return 0;
}

#define VELKO_METHOD(name) SD_BUS_METHOD(name, "s", "sxss", onCall, SD_BUS_VTABLE_UNPRIVILEGED)
const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    VELKO_METHOD(method::extensionState),
    VELKO_METHOD(method::activateExtension),
    VELKO_METHOD(method::deactivateExtension),
    VELKO_METHOD(method::loadProxies),
    VELKO_METHOD(method::saveProxy),
    VELKO_METHOD(method::loadProxy),
    VELKO_METHOD(method::removeProxy),
    VELKO_METHOD(method::startTunnel),
    VELKO_METHOD(method::stopTunnel),
    VELKO_METHOD(method::loadFilter),
    VELKO_METHOD(method::saveFilter),
    VELKO_METHOD(method::removeFilter),
    SD_BUS_VTABLE_END,
};
#undef VELKO_METHOD

}  // namespace

int runService(Handler& handler, unsigned maxCalls) {
    namespace names = platform::systemservice;
    Loop loop;
    loop.handler = &handler;
    loop.maxCalls = maxCalls;
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    sd_bus_slot* object = nullptr;
    int r = sd_event_default(&event);
    if (r >= 0) r = sd_bus_open_system(&bus);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, &object, names::objectPath, names::interfaceName, vtable, &loop);
    if (r >= 0) r = sd_bus_request_name(bus, names::busName, 0);
    if (r >= 0) r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0) r = sd_bus_set_exit_on_disconnect(bus, 1);
    loop.bus = bus;
    loop.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r >= 0 && loop.wake < 0) r = -errno;
    if (r >= 0) r = sd_event_add_io(event, nullptr, loop.wake, EPOLLIN, onWake, &loop);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (r >= 0) r = pthread_sigmask(SIG_BLOCK, &stop, nullptr) == 0 ? 0 : -EINVAL;
    if (r >= 0) r = sd_event_add_signal(event, nullptr, SIGTERM, nullptr, nullptr);
    if (r >= 0) r = sd_event_add_signal(event, nullptr, SIGINT, nullptr, nullptr);
    if (r < 0) {
        std::fprintf(stderr, "VelkoSystemService: cannot serve %s: %s\n", names::busName, std::strerror(-r));
        return 1;
    }
    // Ends when the bus connection closes or on SIGTERM/SIGINT; the bus starts it again when called.
    r = sd_event_loop(event);
    // Calls still being worked finish on their own threads; the process ends without them.
    return r < 0 ? 1 : 0;
}

}  // namespace velko::systemservice
