// The in-process kernel: clients attach to it while it exists; tests deliver messages through it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "Backends.hpp"
#include "velko/platform/EsSimulation.hpp"

namespace velko::platform::es {
namespace {

std::atomic<std::uint64_t> gNextClientId{1};
std::atomic<std::uint64_t> gNextAuthId{1};

}  // namespace

std::uint64_t nextClientId() { return gNextClientId.fetch_add(1); }
std::uint64_t nextAuthId() { return gNextAuthId.fetch_add(1); }

bool HandledReport::allowed() const {
    if (!delivered() || !answered) return true;
    if (flagsAnswer) return flags != 0;
    return result == ES_AUTH_RESULT_ALLOW;
}

std::uint32_t HandledReport::allowedFlags() const {
    if (!delivered() || !answered) return 0xFFFFFFFFu;
    if (flagsAnswer) return flags;
    return result == ES_AUTH_RESULT_ALLOW ? 0xFFFFFFFFu : 0u;
}

bool Delivery::allowed() const {
    return std::all_of(clients.begin(), clients.end(), [](const HandledReport& r) { return r.allowed(); });
}

std::uint32_t Delivery::allowedFlags() const {
    std::uint32_t flags = 0xFFFFFFFFu;
    for (const auto& r : clients) flags &= r.allowedFlags();
    return flags;
}

bool Delivery::answeredInTime() const {
    if (!es_event_type_is_auth(type)) return true;
    return std::all_of(clients.begin(), clients.end(),
                       [](const HandledReport& r) { return !r.delivered() || r.answered; });
}

std::size_t Delivery::deliveredCount() const {
    return static_cast<std::size_t>(
        std::count_if(clients.begin(), clients.end(), [](const HandledReport& r) { return r.delivered(); }));
}

const HandledReport* Delivery::forClient(std::uint64_t id) const {
    for (const auto& r : clients) {
        if (r.clientId == id) return &r;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

struct SimKernel::Impl : Backend, std::enable_shared_from_this<SimKernel::Impl> {
    struct Pending {
        Delivery delivery;
        std::size_t outstanding = 0;
    };

    mutable std::mutex mu;
    std::condition_variable done;
    std::vector<std::shared_ptr<es_client_t>> clients;  // every client ever attached
    std::vector<std::shared_ptr<es_client_t>> live;     // those not deleted
    // The kernel's mach clock and time base: the system's monotonic raw clock unless it was given
    // one of its own.
    mutable std::mutex timeMu;
    const clock::Clock* machClock = &clock::systemClock();
    mach_timebase_info_data_t timebase{1, 1};
    es_new_client_result_t refusal = ES_NEW_CLIENT_RESULT_SUCCESS;
    int refusalsLeft = 0;
    SimKernel::UnheldStopRequests unheldStop;  // under mu
    // Nothing to stop: every exec is held. What was asked is kept for tests.
    bool stopUnheldExecs(bool armed, const std::vector<std::int32_t>& watched) {
        std::lock_guard lock(mu);
        unheldStop.armed = armed;
        unheldStop.watched.insert(unheldStop.watched.end(), watched.begin(), watched.end());
        unheldStop.calls += 1;
        return false;
    }
    int callRefusalsLeft[3] = {};  // by RefusableCall; < 0: without end

    void setMachClock(const clock::Clock& clock, mach_timebase_info_data_t base) {
        if (base.numer == 0 || base.denom == 0) base = {1, 1};
        std::lock_guard lock(timeMu);
        machClock = &clock;
        timebase = base;
    }
    mach_timebase_info_data_t machTimebase() const {
        std::lock_guard lock(timeMu);
        return timebase;
    }

    std::uint64_t machAbsoluteTime() const override {
        std::lock_guard lock(timeMu);
        return ticks(machClock->monotonicRawNanos());
    }
    std::uint64_t nanosToTicks(std::uint64_t nanos) const {
        std::lock_guard lock(timeMu);
        return ticks(nanos);
    }
    std::uint64_t ticks(std::uint64_t nanos) const {
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(nanos) * timebase.denom / timebase.numer);
    }

    EventSet deliverable = EventSet().set();  // behind mu
    bool delivers(es_event_type_t type) const {
        std::lock_guard lock(mu);
        return type < ES_EVENT_TYPE_LAST && deliverable.test(type);
    }
    bool refusesSubscription(es_client_t&, const EventSet& events) override {
        std::lock_guard lock(mu);
        return (events & ~deliverable).any();
    }

    bool refuses(RefusableCall call) override {
        std::lock_guard lock(mu);
        int& left = callRefusalsLeft[static_cast<int>(call)];
        if (left == 0) return false;
        if (left > 0) --left;
        return true;
    }
    std::vector<std::shared_ptr<Pending>> history;
    std::size_t outstandingTotal = 0;

    // A client of this kernel, or its refusal.
    es_new_client_result_t attach(const es_handler_block_t& handler, std::shared_ptr<es_client_t>& out) {
        std::lock_guard lock(mu);
        if (refusalsLeft != 0) {
            if (refusalsLeft > 0) --refusalsLeft;
            return refusal;
        }
        auto client = std::make_shared<es_client_t>(nextClientId(), handler, weak_from_this());
        client->start();
        clients.push_back(client);
        live.push_back(client);
        out = client;
        return ES_NEW_CLIENT_RESULT_SUCCESS;
    }

    void clientDeleted(es_client_t& client) override {
        std::lock_guard lock(mu);
        std::erase_if(live, [&](const auto& c) { return c.get() == &client; });
    }

    std::shared_ptr<Pending> offer(const MessageSpec& spec) {
        MessageSpec resolved = spec;
        const std::uint64_t now = machAbsoluteTime();
        if (!resolved.machTime) resolved.machTime = now;
        if (!resolved.time) {
            timespec ts{};
            ::clock_gettime(CLOCK_REALTIME, &ts);
            resolved.time = ts;
        }
        if (!resolved.deadline) resolved.deadline = now + nanosToTicks(resolved.deadlineBudgetNanos);
        const std::uint64_t authId = resolved.isAuth() ? nextAuthId() : 0;

        auto pending = std::make_shared<Pending>();
        pending->delivery.type = spec.type;
        std::vector<std::shared_ptr<es_client_t>> targets;
        {
            std::lock_guard lock(mu);
            targets = live;
            history.push_back(pending);
            // Counted before offering so that a fast handler cannot finish first.
            pending->outstanding = targets.size();
            outstandingTotal += targets.size();
            pending->delivery.clients.resize(targets.size());
        }
        for (std::size_t i = 0; i < targets.size(); ++i) {
            auto m = std::make_unique<OwnedMessage>(resolved);
            m->message().auth_id = authId;
            std::weak_ptr<Impl> weak = weak_from_this();
            const auto fate = targets[i]->offer(std::move(m), [weak, pending, i](const HandledReport& r) {
                if (auto self = weak.lock()) self->finish(*pending, i, r);
            });
            if (fate != HandledReport::Fate::delivered) {
                HandledReport r;
                r.clientId = targets[i]->id();
                r.fate = fate;
                finish(*pending, i, r);
            }
        }
        return pending;
    }

    void finish(Pending& pending, std::size_t index, const HandledReport& report) {
        {
            std::lock_guard lock(mu);
            pending.delivery.clients[index] = report;
            --pending.outstanding;
            --outstandingTotal;
        }
        done.notify_all();
    }

    bool wait(const std::function<bool()>& ready, double timeoutSeconds) {
        std::unique_lock lock(mu);
        return done.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), ready);
    }
};

namespace {

std::mutex gCurrentMu;
std::weak_ptr<SimKernel::Impl> gCurrent;

}  // namespace

std::optional<bool> inProcessCanDeliver(es_event_type_t type) {
    std::shared_ptr<SimKernel::Impl> kernel;
    {
        std::lock_guard lock(gCurrentMu);
        kernel = gCurrent.lock();
    }
    if (!kernel) return std::nullopt;
    return kernel->delivers(type);
}

std::optional<bool> inProcessStopUnheldExecs(bool armed, const std::vector<std::int32_t>& watched) {
    std::shared_ptr<SimKernel::Impl> kernel;
    {
        std::lock_guard lock(gCurrentMu);
        kernel = gCurrent.lock();
    }
    if (!kernel) return std::nullopt;
    return kernel->stopUnheldExecs(armed, watched);
}

std::optional<es_new_client_result_t> newClientInProcess(const es_handler_block_t& handler,
                                                         std::shared_ptr<es_client_t>& out) {
    std::shared_ptr<SimKernel::Impl> kernel;
    {
        std::lock_guard lock(gCurrentMu);
        kernel = gCurrent.lock();
    }
    if (!kernel) return std::nullopt;
    return kernel->attach(handler, out);
}

SimKernel::SimKernel() : impl_(std::make_shared<Impl>()) {
    std::lock_guard lock(gCurrentMu);
    if (gCurrent.lock()) throw std::logic_error("only one SimKernel may be the process's at a time");
    gCurrent = impl_;
}

SimKernel::SimKernel(Detached) : impl_(std::make_shared<Impl>()) {}

SimKernel::SimKernel(Detached, const clock::Clock& machClock, mach_timebase_info_data_t timebase)
    : impl_(std::make_shared<Impl>()) {
    impl_->setMachClock(machClock, timebase);
}

void SimKernel::setMachClock(const clock::Clock& machClock, mach_timebase_info_data_t timebase) {
    impl_->setMachClock(machClock, timebase);
    std::lock_guard lock(gCurrentMu);
    if (gCurrent.lock() == impl_) setProcessMachClock(&machClock, impl_->machTimebase());
}

std::uint64_t SimKernel::machAbsoluteTime() const { return impl_->machAbsoluteTime(); }

mach_timebase_info_data_t SimKernel::machTimebase() const { return impl_->machTimebase(); }

SimKernel::~SimKernel() {
    {
        std::lock_guard lock(gCurrentMu);
        if (gCurrent.lock() == impl_) {
            gCurrent.reset();
            setProcessMachClock(nullptr, {1, 1});
        }
    }
    std::vector<std::shared_ptr<es_client_t>> clients;
    {
        std::lock_guard lock(impl_->mu);
        clients = impl_->clients;
    }
    for (auto& c : clients) c->shutdown();
}

es_new_client_result_t SimKernel::newClient(es_client_t** client, es_handler_block_t handler) {
    if (client == nullptr || !handler) return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
    *client = nullptr;
    std::shared_ptr<es_client_t> created;
    const es_new_client_result_t result = impl_->attach(handler, created);
    return registerNewClient(result, std::move(created), client);
}

void SimKernel::refuseCalls(RefusableCall call, int count) {
    std::lock_guard lock(impl_->mu);
    impl_->callRefusalsLeft[static_cast<int>(call)] = count < 0 ? -1 : count;
}

void SimKernel::allowCalls(RefusableCall call) {
    std::lock_guard lock(impl_->mu);
    impl_->callRefusalsLeft[static_cast<int>(call)] = 0;
}

void SimKernel::setDeliverable(const EventSet& types) {
    std::lock_guard lock(impl_->mu);
    impl_->deliverable = types;
}

bool SimKernel::canDeliver(es_event_type_t type) const { return impl_->delivers(type); }

bool SimKernel::stopUnheldExecs(bool armed, const std::vector<std::int32_t>& watched) {
    return impl_->stopUnheldExecs(armed, watched);
}

SimKernel::UnheldStopRequests SimKernel::unheldStopRequests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->unheldStop;
}

void SimKernel::refuseNewClients(es_new_client_result_t result, int count) {
    std::lock_guard lock(impl_->mu);
    impl_->refusal = result;
    impl_->refusalsLeft = count < 0 ? -1 : count;
}

void SimKernel::acceptNewClients() {
    std::lock_guard lock(impl_->mu);
    impl_->refusalsLeft = 0;
}

Delivery SimKernel::deliver(const MessageSpec& spec) {
    auto pending = impl_->offer(spec);
    impl_->wait([&] { return pending->outstanding == 0; }, 60.0);
    std::lock_guard lock(impl_->mu);
    return pending->delivery;
}

void SimKernel::post(const MessageSpec& spec) { impl_->offer(spec); }

bool SimKernel::waitIdle(double timeoutSeconds) {
    return impl_->wait([&] { return impl_->outstandingTotal == 0; }, timeoutSeconds);
}

std::vector<Delivery> SimKernel::history() const {
    std::lock_guard lock(impl_->mu);
    std::vector<Delivery> out;
    for (const auto& p : impl_->history) out.push_back(p->delivery);
    return out;
}

bool SimKernel::everyAuthorisationAnsweredInTime() const {
    std::lock_guard lock(impl_->mu);
    return std::all_of(impl_->history.begin(), impl_->history.end(),
                       [](const auto& p) { return p->outstanding == 0 && p->delivery.answeredInTime(); });
}

std::vector<ClientSnapshot> SimKernel::clients() const {
    std::vector<std::shared_ptr<es_client_t>> clients;
    {
        std::lock_guard lock(impl_->mu);
        clients = impl_->clients;
    }
    std::vector<ClientSnapshot> out;
    for (const auto& c : clients) out.push_back(c->snapshot());
    return out;
}

std::vector<ClientSnapshot> SimKernel::liveClients() const {
    auto all = clients();
    std::erase_if(all, [](const ClientSnapshot& c) { return c.deleted; });
    return all;
}

std::vector<ClientSnapshot> SimKernel::subscribersOf(es_event_type_t type) const {
    auto live = liveClients();
    std::erase_if(live, [&](const ClientSnapshot& c) { return type >= ES_EVENT_TYPE_LAST || !c.subscriptions.test(type); });
    return live;
}

}  // namespace velko::platform::es
