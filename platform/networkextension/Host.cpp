// The system's side of the extension process: creates the declared providers, starts them on
// their own queues and, in the simulated system, produces flows for them (Simulation.cpp).
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "Simulation.hpp"
#include "velko/platform/Json.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/NetworkExtension.hpp"

namespace velko::platform::ne {

namespace {
struct Declared {
    std::mutex mutex;
    FilterFactory filter;
    ProxyFactory proxy;
    // The providers the system created: it holds them for as long as they run (here, the life of
    // the process), whether or not anything else keeps a reference to them.
    std::shared_ptr<FilterDataProvider> runningFilter;
    std::shared_ptr<TransparentProxyProvider> runningProxy;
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
}  // namespace

void declareProviders(FilterFactory filter, ProxyFactory proxy) {
    std::lock_guard<std::mutex> lock(declared().mutex);
    declared().filter = std::move(filter);
    declared().proxy = std::move(proxy);
}

void startSystemExtensionMode() {
    static const log::Logger log("com.velko.platform.ne", "system");
    std::optional<json::Json> simulation;
    if (const char* path = std::getenv("VELKO_NE_SIMULATION"); path && *path) {
        std::ifstream in(path);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        simulation = json::parse(text);
        if (!simulation || !simulation->is_object()) {
            log.error(std::string("simulation file unusable: ") + path);
            simulation.reset();
        }
    }
    ProviderContext context;
    if (simulation) {
        auto scale = simulation->value("time_scale", 1.0);
        if (scale > 0.0 && scale <= 1.0) context.timeScale = scale;
    }
    FilterFactory filterFactory;
    ProxyFactory proxyFactory;
    {
        std::lock_guard<std::mutex> lock(declared().mutex);
        filterFactory = declared().filter;
        proxyFactory = declared().proxy;
    }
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
        if (simulation) runSimulation(*simulation, filter, proxy);
    });
}

}  // namespace velko::platform::ne
