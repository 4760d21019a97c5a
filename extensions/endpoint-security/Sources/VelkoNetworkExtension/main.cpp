// VelkoNetworkExtension: switches the process into system-extension mode and parks the main
// thread; the system then creates and starts the content filter and the transparent proxy.
#include <memory>

#include "ContentFilterProvider.hpp"
#include "NEEnvironment.hpp"
#include "TransparentProxyProvider.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/NetworkExtension.hpp"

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
    velko::platform::dispatch::parkMainForever();
}
