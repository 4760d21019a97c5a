#pragma once
// The network-extension configurations kept by the privileged system service: the root-owned
// store the network extension follows. Each operation is one call of the service; a call that
// polkit would have to ask the person about is made again with interaction allowed, so the
// desktop's authentication agent asks them while the operation waits (the framework's own
// prompt). Errors are the framework's, in its domains and codes.
#include <atomic>

#include "velko/platform/NEConfiguration.hpp"
#include "velko/platform/SystemService.hpp"

namespace velko::platform::neconfig {

class ServiceNESystem final : public NESystem {
public:
    explicit ServiceNESystem(systemservice::Client client = systemservice::Client());

    std::variant<std::vector<ProxyRecord>, Error> loadProxies() override;
    std::variant<ProxyRecord, Error> saveProxy(const ProxyRecord& record) override;
    std::variant<ProxyRecord, Error> loadProxy(const std::string& id) override;
    std::optional<Error> removeProxy(const std::string& id) override;
    std::optional<Error> startTunnel(const std::string& id) override;
    void stopTunnel(const std::string& id) override;
    std::variant<std::optional<FilterRecord>, Error> loadFilter() override;
    std::optional<Error> saveFilter(const FilterRecord& record) override;
    std::optional<Error> removeFilter() override;
    // No more prompts after this: a call that needs the person fails instead.
    void close() override { closed_ = true; }

private:
    enum class Domain { vpn, filter };
    // The service's reply, or the framework's error for a call that did not succeed.
    std::variant<json::Json, Error> call(const char* method, const std::string& argument, Domain domain);

    systemservice::Client client_;
    std::atomic<bool> closed_{false};
};

}  // namespace velko::platform::neconfig
