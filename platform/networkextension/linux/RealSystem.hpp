#pragma once
// The system's side of the extension process on the real network: the providers start and stop as
// the saved configurations say (ConfigurationStore.hpp), and each running provider gets its flows
// from its kernel path (KernelPath.hpp). A provider is created the first time it is wanted and kept
// for the life of the process, so a later start continues its counts.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ConfigurationStore.hpp"
#include "KernelPath.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/NetworkExtension.hpp"

namespace velko::platform::ne::linuxnet {

struct RealSystemOptions {
    std::string storePath = chosenStorePath();
    uid_t storeOwner = 0;  // root; tests that do not run as root name themselves
    std::chrono::milliseconds storeRecheck = std::chrono::seconds(2);
    FilterPathFactory filterPath = makeFilterPath;
    ProxyPathFactory proxyPath = makeProxyPath;
    // How long a provider's start or stop may take before the system gives up waiting for it.
    std::chrono::milliseconds providerDeadline = std::chrono::seconds(10);
    // How often a running provider's kernel path that failed to start is tried again.
    std::chrono::milliseconds pathRetry = std::chrono::seconds(2);
};

// Raises this process's descriptor limit to what the proxy's flows need (the soft limit to
// `wanted`, the hard one too where it is lower and root may raise it, never above the kernel's
// nr_open). Returns the soft limit in force afterwards.
std::uint64_t raiseDescriptorLimit(std::uint64_t wanted = 65536);

class RealSystem {
public:
    RealSystem(FilterFactory filter, ProxyFactory proxy, RealSystemOptions options = {});
    // Stops the running providers and their kernel paths.
    ~RealSystem();
    RealSystem(const RealSystem&) = delete;
    RealSystem& operator=(const RealSystem&) = delete;

    // Starts following the store.
    void start();

    // What runs now (tests).
    WantedProviders running();
    // Runs `work` after every change already seen has been applied (tests).
    void sync(const std::function<void()>& work = [] {});

private:
    void apply(const StoreReading& reading);
    void applyProxy(bool wanted, StopReason reason);
    void applyFilter(bool wanted, StopReason reason);
    // Tries again the kernel paths of running providers that failed to start, until they hold.
    void retryPaths();
    void scheduleRetry();
    bool startProxyPath();
    bool startFilterPath();

    log::Logger log_;
    FilterFactory filterFactory_;
    ProxyFactory proxyFactory_;
    RealSystemOptions options_;
    dispatch::SerialQueue queue_;  // applies changes one at a time, in order
    dispatch::SerialQueue filterQueue_;
    dispatch::SerialQueue proxyQueue_;
    std::mutex mutex_;  // guards running_
    WantedProviders running_;
    std::shared_ptr<FilterDataProvider> filter_;
    std::shared_ptr<TransparentProxyProvider> proxy_;
    std::unique_ptr<KernelPath> filterPath_;
    std::unique_ptr<KernelPath> proxyPath_;
    std::unique_ptr<StoreFollower> follower_;
    bool retryScheduled_ = false;  // on queue_
    bool stopping_ = false;        // on queue_
};

}  // namespace velko::platform::ne::linuxnet
