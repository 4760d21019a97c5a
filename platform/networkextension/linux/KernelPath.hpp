#pragma once
// The seam between the real backend's system side (RealSystem) and the kernel: what brings a
// running provider its flows. One path per running provider: made and started after the
// provider's own start has completed, stopped (and destroyed) before the provider is stopped.
// Whatever a path puts into the kernel must go with the process when it dies (BPF links, nftables
// tables owned by the process's netlink socket), so that nothing of it is left in the packet path.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velko/platform/NetworkExtension.hpp"

namespace velko::platform::ne::linuxnet {

class KernelPath {
public:
    virtual ~KernelPath() = default;
    // Puts the path into the kernel; an error leaves nothing of it there.
    virtual std::optional<Error> start() = 0;
    // Takes it out again; flows already handed to the provider keep running.
    virtual void stop() = 0;
};

using FilterPathFactory = std::function<std::unique_ptr<KernelPath>(std::shared_ptr<FilterDataProvider>)>;
// The proxy's path reads the rules the provider applied from provider->appliedSettings().
using ProxyPathFactory = std::function<std::unique_ptr<KernelPath>(std::shared_ptr<TransparentProxyProvider>)>;

// The cgroup whose processes' flows the kernel paths see: the one the root file
// /etc/velko/ne-cgroup names (an absolute path of a cgroup v2 directory), else "" for the
// hierarchy's root, that is, every process of the computer. (Hooks on a cgroup see every network
// namespace of its processes.)
inline constexpr const char* kCgroupSetting = "/etc/velko/ne-cgroup";
std::string hookCgroup(const std::string& settingPath = kCgroupSetting);

// The kernel paths of this backend: the content filter's cgroup hooks (FlowHooks.cpp) and the
// transparent proxy's redirect (ProxyPath.cpp).
std::unique_ptr<KernelPath> makeFilterPath(std::shared_ptr<FilterDataProvider> provider);
std::unique_ptr<KernelPath> makeProxyPath(std::shared_ptr<TransparentProxyProvider> provider);

}  // namespace velko::platform::ne::linuxnet
