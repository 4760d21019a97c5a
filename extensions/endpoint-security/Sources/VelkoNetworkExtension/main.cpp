// VelkoNetworkExtension: switches the process into system-extension mode and parks the main
// thread; the system then creates and starts the content filter and the transparent proxy.
#include <memory>

#include "ContentFilterProvider.hpp"
#include "NEEnvironment.hpp"
#include "TransparentProxyProvider.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/NetworkExtension.hpp"
#include "velko/platform/ServiceManager.hpp"

int main() {
    using namespace velko::network;
    namespace ne = velko::platform::ne;

    const velko::platform::log::Logger log("com.velko.security.ne-extension", "main");
    log.info("VelkoNetworkExtension starting");

    // The providers this extension declares; the system creates them when their configurations
    // are saved.
    ne::declareProviders(
        [](const ne::ProviderContext& ctx) {
            return std::make_shared<ContentFilterProvider>(NEEnvironment::system(ctx.timeScale));
        },
        [](const ne::ProviderContext& ctx) {
            return std::make_shared<TransparentProxyProvider>(NEEnvironment::system(ctx.timeScale));
        });
    ne::startSystemExtensionMode();
    log.info("NE system extension mode active");
    // The system follows the saved configurations from here on: ready for the service manager.
    // Nothing of the kernel waits on this process's threads (the filter holds no flow; a
    // redirected flow waits only in its listener's backlog), so its watchdog hears from the
    // process for as long as it runs: a stopped or frozen extension is killed and restarted, and
    // its hooks and table go with it.
    velko::platform::service::notify("READY=1");
    static velko::platform::service::Watchdog watchdog([] { return true; }, velko::platform::service::watchdogPeriod());
    watchdog.start();
    velko::platform::dispatch::parkMainForever();
}
