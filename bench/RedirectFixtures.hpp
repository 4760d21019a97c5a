// The kernel redirect of the network benchmarks: a proxy provider that declines every flow (so
// each is passed on to its destination), the claimed host's settings, and the redirect made with
// the benchmark's own table, resolver and cgroup.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "RedirectProxy.hpp"

namespace velko::bench {

// The claimed host's one address, and another that nothing claims (both on the namespace's lo).
inline constexpr const char* kClaimed = "10.77.0.2";
inline constexpr const char* kUnclaimed = "10.77.0.3";

class DecliningProvider : public platform::ne::TransparentProxyProvider {
public:
    void startProxy(platform::ne::Completion completion) override { completion(std::nullopt); }
    void stopProxy(platform::ne::StopReason, std::function<void()> completion) override { completion(); }
    bool handleNewFlow(const std::shared_ptr<platform::ne::AppProxyFlow>&) override { return false; }
};

inline platform::ne::TransparentProxyNetworkSettings claimedSettings() {
    namespace ne = platform::ne;
    ne::TransparentProxyNetworkSettings s;
    s.includedNetworkRules.push_back(ne::NetworkRule{"api.mistral.ai", "443", 0, false, ne::NetworkRule::Protocol::tcp,
                                                     ne::NetworkRule::Direction::outbound});
    return s;
}

// The redirect in place, claiming kClaimed, for as long as it lives; `o` carries the benchmark's
// table name, cgroup and its own choices. A redirect that cannot be made says why in `error`
// (ok() false), for the benchmark to stop with, after its own clean-up.
struct Redirect {
    std::shared_ptr<DecliningProvider> provider = std::make_shared<DecliningProvider>();
    std::shared_ptr<platform::ne::linuxnet::RedirectProxy> proxy;
    explicit Redirect(platform::ne::linuxnet::RedirectProxyOptions o) {
        provider->setTunnelNetworkSettings(claimedSettings(), nullptr);
        o.resolve = [](const std::string&) {
            sockaddr_storage s{};
            auto& v4 = reinterpret_cast<sockaddr_in&>(s);
            v4.sin_family = AF_INET;
            ::inet_pton(AF_INET, kClaimed, &v4.sin_addr);
            return std::vector<sockaddr_storage>{s};
        };
        proxy = platform::ne::linuxnet::RedirectProxy::create(provider, o, &error);
        if (!proxy) {
            error = "redirect not made: " + error;
            return;
        }
        if (auto failed = proxy->apply(claimedSettings())) {
            error = "redirect not made: " + failed->description;
            proxy.reset();
            return;
        }
        proxy->refreshNow();
    }
    bool ok() const { return proxy != nullptr; }
    std::string error;
};

}  // namespace velko::bench
