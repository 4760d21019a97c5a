// The transparent proxy's kernel path: the redirect (RedirectProxy.hpp) made for the rules the
// provider applied at its start.
#include "KernelPath.hpp"
#include "RedirectProxy.hpp"
#include "RootFile.hpp"

namespace velko::platform::ne::linuxnet {

std::string hookCgroup(const std::string& settingPath) { return rootSetting(settingPath).value_or(""); }

namespace {
class Redirect : public KernelPath {
public:
    explicit Redirect(std::shared_ptr<TransparentProxyProvider> provider) : provider_(std::move(provider)) {}
    ~Redirect() override { stop(); }

    std::optional<Error> start() override {
        auto settings = provider_->appliedSettings();
        if (!settings) return Error{EINVAL, "the provider applied no network settings"};
        RedirectProxyOptions options;
        options.cgroupPath = hookCgroup();
        std::string why;
        proxy_ = RedirectProxy::create(provider_, options, &why);
        if (!proxy_) return Error{EIO, why};
        if (auto e = proxy_->apply(*settings)) {
            proxy_->stop();
            proxy_.reset();
            return e;
        }
        provider_->setSystemCounts([weak = std::weak_ptr<RedirectProxy>(proxy_)] {
            TransparentProxyProvider::SystemCounts out;
            auto proxy = weak.lock();
            if (!proxy) return out;
            const ProxyCounts c = proxy->counts();
            out["flows_past_bound"] = c.overBound;
            out["flows_reset_unserved"] = c.refused;
            out["flows_sent_past_bound"] = c.bypassed;
            out["flows_sent_past_unheard"] = c.unheard;
            out["flows_sent_past_unjoined"] = c.unjoined;
            out["flows_carried"] = c.carried;
            out["flows_bound"] = c.capacity;
            out["redirect_attached"] = 1;
            out["join_attached"] = proxy->joinAttached() ? 1 : 0;
            out["claimed_addresses"] = proxy->claimedAddresses().size();
            return out;
        });
        return std::nullopt;
    }
    void stop() override {
        if (proxy_) {
            provider_->setSystemCounts(nullptr);
            proxy_->stop();
        }
        proxy_.reset();
    }

private:
    std::shared_ptr<TransparentProxyProvider> provider_;
    std::shared_ptr<RedirectProxy> proxy_;
};
}  // namespace

std::unique_ptr<KernelPath> makeProxyPath(std::shared_ptr<TransparentProxyProvider> provider) {
    return std::make_unique<Redirect>(std::move(provider));
}

}  // namespace velko::platform::ne::linuxnet
