// The transparent proxy's kernel path: not built yet. The provider starts and stops as the store
// says, but no flow is redirected to it.
#include "KernelPath.hpp"
#include "velko/platform/Log.hpp"

namespace velko::platform::ne::linuxnet {

namespace {
class NoRedirect : public KernelPath {
public:
    std::optional<Error> start() override {
        static const log::Logger log("com.velko.platform.ne", "proxy-path");
        log.error("no kernel redirect for the transparent proxy on this system: no flow reaches it");
        return std::nullopt;
    }
    void stop() override {}
};
}  // namespace

std::unique_ptr<KernelPath> makeProxyPath(std::shared_ptr<TransparentProxyProvider>) {
    return std::make_unique<NoRedirect>();
}

}  // namespace velko::platform::ne::linuxnet
