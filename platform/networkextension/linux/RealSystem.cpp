#include "RealSystem.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>

namespace velko::platform::ne::linuxnet {

namespace {
// Runs `call` (which starts or stops a provider and calls its argument when done) and waits for
// the completion, at most `deadline`. False when the deadline passed.
bool callAndWait(dispatch::SerialQueue& queue, std::chrono::milliseconds deadline,
                 std::function<void(std::function<void(std::optional<Error>)>)> call, std::optional<Error>& error) {
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::optional<Error> error;
    };
    auto wait = std::make_shared<Wait>();
    queue.async([wait, call = std::move(call)] {
        call([wait](std::optional<Error> e) {
            std::lock_guard<std::mutex> lock(wait->m);
            wait->done = true;
            wait->error = std::move(e);
            wait->cv.notify_all();
        });
    });
    std::unique_lock<std::mutex> lock(wait->m);
    if (!wait->cv.wait_for(lock, deadline, [&] { return wait->done; })) return false;
    error = wait->error;
    return true;
}
}  // namespace

std::uint64_t raiseDescriptorLimit(std::uint64_t wanted) {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
    std::uint64_t ceiling = wanted;
    if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
        unsigned long long nrOpen = 0;
        if (std::fscanf(f, "%llu", &nrOpen) == 1 && nrOpen > 0) ceiling = std::min<std::uint64_t>(ceiling, nrOpen);
        std::fclose(f);
    }
    rlimit next = now;
    if (next.rlim_max != RLIM_INFINITY && next.rlim_max < ceiling) next.rlim_max = ceiling;
    next.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(now.rlim_cur, ceiling), next.rlim_max);
    if (next.rlim_cur != now.rlim_cur || next.rlim_max != now.rlim_max) {
        if (::setrlimit(RLIMIT_NOFILE, &next) != 0) {
            // Without the right to raise the hard limit, at least the soft one up to it.
            next.rlim_max = now.rlim_max;
            next.rlim_cur = std::max(now.rlim_cur, std::min<rlim_t>(ceiling, now.rlim_max));
            if (::setrlimit(RLIMIT_NOFILE, &next) != 0) return now.rlim_cur;
        }
    }
    return next.rlim_cur;
}

RealSystem::RealSystem(FilterFactory filter, ProxyFactory proxy, RealSystemOptions options)
    : log_("com.velko.platform.ne", "system"),
      filterFactory_(std::move(filter)),
      proxyFactory_(std::move(proxy)),
      options_(std::move(options)),
      queue_("com.velko.ne.system"),
      filterQueue_("com.velko.ne.system.filter"),
      proxyQueue_("com.velko.ne.system.proxy") {}

RealSystem::~RealSystem() {
    follower_.reset();
    queue_.sync([this] {
        stopping_ = true;
        applyFilter(false, StopReason::none);
        applyProxy(false, StopReason::none);
    });
}

void RealSystem::scheduleRetry() {
    if (retryScheduled_ || stopping_) return;
    retryScheduled_ = true;
    queue_.asyncAfter(options_.pathRetry, [this] {
        retryScheduled_ = false;
        retryPaths();
    });
}

void RealSystem::retryPaths() {
    if (stopping_) return;
    WantedProviders now = running();
    bool again = false;
    if (now.proxy && !proxyPath_) again |= !startProxyPath();
    if (now.filter && !filterPath_) again |= !startFilterPath();
    if (again) scheduleRetry();
}

bool RealSystem::startProxyPath() {
    auto path = options_.proxyPath(proxy_);
    if (auto e = path->start()) {
        log_.error("transparent proxy's kernel path failed: " + e->description);
        // Said in the provider's heartbeat until the path holds (the path's own counts replace it).
        proxy_->setSystemCounts([] { return TransparentProxyProvider::SystemCounts{{"redirect_attached", 0}}; });
        return false;
    }
    proxyPath_ = std::move(path);
    log_.info("transparent proxy's kernel path attached");
    return true;
}

bool RealSystem::startFilterPath() {
    auto path = options_.filterPath(filter_);
    if (auto e = path->start()) {
        log_.error("content filter's kernel path failed: " + e->description);
        // Said in the provider's heartbeat until the path holds (the path's own counts replace it).
        filter_->setSystemCounts([] { return FilterDataProvider::SystemCounts{{"hooks_attached", 0}}; });
        return false;
    }
    filterPath_ = std::move(path);
    log_.info("content filter's kernel path attached");
    return true;
}

void RealSystem::start() {
    log_.info("following the network-extension configurations in " + options_.storePath);
    follower_ = std::make_unique<StoreFollower>(
        options_.storePath, [this](const StoreReading& r) { queue_.async([this, r] { apply(r); }); },
        options_.storeRecheck, options_.storeOwner);
}

WantedProviders RealSystem::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void RealSystem::sync(const std::function<void()>& work) { queue_.sync(work); }

void RealSystem::apply(const StoreReading& reading) {
    if (reading.refused) log_.error("configuration store ignored: " + *reading.refused);
    // A configuration that is removed stops its provider with that reason; one that is disabled
    // (or whose tunnel is stopped), as the person's own choice.
    auto reason = [](bool saved) { return saved ? StopReason::userInitiated : StopReason::configurationRemoved; };
    log_.info(std::string("configurations: filter ") + (reading.wanted.filter ? "on" : "off") + ", proxy " +
              (reading.wanted.proxy ? "on" : "off"));
    // The proxy before the filter, as the application saves them: the filter then adopts the
    // proxy's socket client.
    applyProxy(reading.wanted.proxy, reason(reading.proxySaved));
    applyFilter(reading.wanted.filter, reason(reading.filterSaved));
}

void RealSystem::applyProxy(bool wanted, StopReason reason) {
    bool isRunning;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        isRunning = running_.proxy;
    }
    if (wanted == isRunning) return;
    std::optional<Error> error;
    if (wanted) {
        if (!proxy_ && proxyFactory_) proxy_ = proxyFactory_(ProviderContext{});
        if (!proxy_) return;
        auto proxy = proxy_;
        if (!callAndWait(proxyQueue_, options_.providerDeadline,
                         [proxy](auto done) { proxy->startProxy(std::move(done)); }, error)) {
            log_.error("transparent proxy did not finish starting in time");
            return;
        }
        if (error) {
            log_.error("transparent proxy failed to start: " + error->description);
            return;
        }
        const bool attached = startProxyPath();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_.proxy = true;
        }
        log_.info("transparent proxy started");
        if (!attached) scheduleRetry();
        return;
    }
    if (proxyPath_) proxyPath_->stop();
    proxyPath_.reset();
    if (proxy_) proxy_->setSystemCounts(nullptr);
    auto proxy = proxy_;
    if (!callAndWait(proxyQueue_, options_.providerDeadline,
                     [proxy, reason](auto done) { proxy->stopProxy(reason, [done] { done(std::nullopt); }); }, error)) {
        log_.error("transparent proxy did not finish stopping in time");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    running_.proxy = false;
    log_.info("transparent proxy stopped");
}

void RealSystem::applyFilter(bool wanted, StopReason reason) {
    bool isRunning;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        isRunning = running_.filter;
    }
    if (wanted == isRunning) return;
    std::optional<Error> error;
    if (wanted) {
        if (!filter_ && filterFactory_) filter_ = filterFactory_(ProviderContext{});
        if (!filter_) return;
        auto filter = filter_;
        if (!callAndWait(filterQueue_, options_.providerDeadline,
                         [filter](auto done) { filter->startFilter(std::move(done)); }, error)) {
            log_.error("content filter did not finish starting in time");
            return;
        }
        if (error) {
            log_.error("content filter failed to start: " + error->description);
            return;
        }
        const bool attached = startFilterPath();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_.filter = true;
        }
        log_.info("content filter started");
        if (!attached) scheduleRetry();
        return;
    }
    if (filterPath_) filterPath_->stop();
    filterPath_.reset();
    if (filter_) filter_->setSystemCounts(nullptr);
    auto filter = filter_;
    if (!callAndWait(filterQueue_, options_.providerDeadline,
                     [filter, reason](auto done) { filter->stopFilter(reason, [done] { done(std::nullopt); }); },
                     error)) {
        log_.error("content filter did not finish stopping in time");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    running_.filter = false;
    log_.info("content filter stopped");
}

}  // namespace velko::platform::ne::linuxnet
