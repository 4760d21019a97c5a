#pragma once
// What the delegates of the application's system-extension requests share: their log, and the
// answer to the system's question whether an installed extension is replaced, which keeps it
// unless the delegate decides otherwise.
#include <string>

#include "velko/platform/Log.hpp"
#include "velko/platform/SystemExtensions.hpp"

namespace velko::agent {

class ExtensionRequestDelegate : public platform::sysext::RequestDelegate {
public:
    platform::sysext::ReplacementAction actionForReplacingExtension(platform::sysext::Request&,
                                                                    const platform::sysext::ExtensionProperties&,
                                                                    const platform::sysext::ExtensionProperties&) override {
        return platform::sysext::ReplacementAction::cancel;
    }

protected:
    // Under the subsystem "com.velko.security" with `category`.
    explicit ExtensionRequestDelegate(const std::string& category) : log_("com.velko.security", category) {}
    const platform::log::Logger& log() const { return log_; }

private:
    platform::log::Logger log_;
};

}  // namespace velko::agent
