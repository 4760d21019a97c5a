// The system's side of the extension process. On the real network (root on Linux) the providers
// start and stop as the saved configurations say and get their flows from the kernel
// (linux/RealSystem.hpp). Where the root file /etc/velko/ne-simulation holds a simulated system's
// configuration, both providers are started at once and their flows come from it (Simulation.cpp).
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "Simulation.hpp"
#include "linux/RealSystem.hpp"
#include "linux/RootFile.hpp"
#include "velko/platform/Json.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/NetworkExtension.hpp"

namespace velko::platform::ne {

namespace {
constexpr const char* kSimulationSetting = "/etc/velko/ne-simulation";

struct Declared {
    std::mutex mutex;
    FilterFactory filter;
    ProxyFactory proxy;
    // The providers the system created: it holds them for as long as they run (here, the life of
    // the process), whether or not anything else keeps a reference to them.
    std::shared_ptr<FilterDataProvider> runningFilter;
    std::shared_ptr<TransparentProxyProvider> runningProxy;
    std::unique_ptr<linuxnet::RealSystem> realSystem;
};
Declared& declared() {
    static Declared d;
    return d;
}

void waitFor(std::function<void(Completion)> start) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    start([&](std::optional<Error>) {
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

// The simulated system's configuration, when the root file names one.
std::optional<json::Json> simulationChosen(const log::Logger& log) {
    auto file = linuxnet::readRootFile(kSimulationSetting);
    if (auto* refused = std::get_if<linuxnet::Refused>(&file)) {
        log.error("ignoring " + std::string(kSimulationSetting) + ": " + refused->reason);
        return std::nullopt;
    }
    auto* text = std::get_if<std::string>(&file);
    if (!text) return std::nullopt;
    auto simulation = json::parse(*text);
    if (!simulation || !simulation->is_object()) {
        log.error(std::string("simulated system unusable: ") + kSimulationSetting + " is not a JSON object");
        return std::nullopt;
    }
    return simulation;
}

void startSimulated(const json::Json& simulation, FilterFactory filterFactory, ProxyFactory proxyFactory) {
    static const log::Logger log("com.velko.platform.ne", "system");
    ProviderContext context;
    auto scale = simulation.value("time_scale", 1.0);
    if (scale > 0.0 && scale <= 1.0) context.timeScale = scale;
    // The system brings the providers up on its own threads and queues; the process's main thread
    // only returns here.
    dispatch::detachThread("ne.system", [=] {
        static dispatch::SerialQueue proxyQueue("com.velko.ne.system.proxy");
        static dispatch::SerialQueue filterQueue("com.velko.ne.system.filter");
        std::shared_ptr<TransparentProxyProvider> proxy = proxyFactory ? proxyFactory(context) : nullptr;
        std::shared_ptr<FilterDataProvider> filter = filterFactory ? filterFactory(context) : nullptr;
        {
            std::lock_guard<std::mutex> lock(declared().mutex);
            declared().runningFilter = filter;
            declared().runningProxy = proxy;
        }
        // The application saves the proxy configuration first, then the filter's.
        if (proxy) waitFor([&](Completion c) { proxyQueue.async([proxy, c] { proxy->startProxy(c); }); });
        if (filter) waitFor([&](Completion c) { filterQueue.async([filter, c] { filter->startFilter(c); }); });
        log.info("providers started");
        runSimulation(simulation, filter, proxy);
    });
}
}  // namespace

void declareProviders(FilterFactory filter, ProxyFactory proxy) {
    std::lock_guard<std::mutex> lock(declared().mutex);
    declared().filter = std::move(filter);
    declared().proxy = std::move(proxy);
}

void startSystemExtensionMode() {
    static const log::Logger log("com.velko.platform.ne", "system");
    FilterFactory filterFactory;
    ProxyFactory proxyFactory;
    {
        std::lock_guard<std::mutex> lock(declared().mutex);
        filterFactory = declared().filter;
        proxyFactory = declared().proxy;
    }
    if (auto simulation = simulationChosen(log)) {
        log.info(std::string("simulated network (") + kSimulationSetting + ")");
        startSimulated(*simulation, std::move(filterFactory), std::move(proxyFactory));
        return;
    }
    if (::geteuid() != 0) {
        log.error("not running as root and no simulated network configured: no provider starts");
        return;
    }
    log.info("real network: the providers follow the saved configurations");
    log.info("descriptor limit: " + std::to_string(linuxnet::raiseDescriptorLimit()));
    auto system = std::make_unique<linuxnet::RealSystem>(std::move(filterFactory), std::move(proxyFactory));
    system->start();
    std::lock_guard<std::mutex> lock(declared().mutex);
    declared().realSystem = std::move(system);
}

}  // namespace velko::platform::ne
