#pragma once
// The transparent-proxy configuration: saving and enabling it and starting its tunnel, behind the
// control-file gate, which is read afresh before loading, after loading and before the tunnel
// starts; and disabling every saved one (no gate). Every step writes a line to
// "proxy-activator.log".
//
// activate() and deactivate() return at once; their steps run in the preferences' completions,
// where the framework delivers them.
//
// One activation runs at a time. Start-up and the network extension's activation result both
// activate, usually at the same moment: two runs that both loaded no configuration would each
// save a new one. An activate() while a run is under way is remembered and runs once that run
// has ended, against what it saved. (Sessions of the application in other processes are not
// serialised: each may save one, and a teardown removes them all.)
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Shell/ActivatorDiagnostics.hpp"
#include "Shell/NEControlState.hpp"
#include "velko/platform/NEConfiguration.hpp"

namespace velko::agent {

class ProxyActivator {
public:
    static constexpr std::string_view providerBundleIdentifier = "com.velko.security.ne-extension";
    static constexpr std::string_view serverAddress = "127.0.0.1";
    static constexpr std::string_view localizedDescription = "Velko AI Agent Monitor";

    // Both must outlive every operation started here (the application keeps them for good).
    ProxyActivator(platform::neconfig::NetworkExtensionPreferences& preferences, NEControlContext control = {},
                   std::string logDirectory = ActivatorDiagnostics::defaultLogDirectory());

    void activate();
    void deactivate();
    // The gate: false (with its line) once a teardown was handled or while the control file says
    // disable. `stage` names the step: "activate", "loadAllFromPreferences" or "startTunnel".
    bool shouldActivate(std::string_view stage) const;
    void diag(std::string_view message) const { diagnostics_.write(message); }
    const std::string& diagPath() const { return diagnostics_.path(); }

private:
    using Manager = std::shared_ptr<platform::neconfig::TransparentProxyManager>;
    void configure(const Manager& manager) const;
    void startTunnel(const Manager& manager);
    void run();
    // Every step that ends a run calls this once.
    void endRun();
    void reconfigureExisting(const Manager& manager);
    void createNew();

    platform::neconfig::NetworkExtensionPreferences& preferences_;
    NEControlContext control_;
    ActivatorDiagnostics diagnostics_;

    std::mutex runMutex_;
    bool running_ = false;  // an activation's steps are under way
    bool again_ = false;    // activate() was called meanwhile
};

}  // namespace velko::agent
