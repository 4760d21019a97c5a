#pragma once
// Receives the system's answers to one activation request ("ES" or "NE"): marks the extension
// activated or failed, reports the result through `onResult` on a later turn of the main queue,
// and decides whether an installed extension is replaced (only by another version).
#include <functional>
#include <optional>
#include <string>

#include "Shell/ExtensionRequestDelegate.hpp"
#include "velko/platform/MainQueue.hpp"

namespace velko::agent {

class ExtensionActivationDelegate : public ExtensionRequestDelegate {
public:
    // `mainQueue` must outlive the delegate.
    ExtensionActivationDelegate(std::string name, platform::dispatch::MainQueue& mainQueue);

    // (success, name); may be absent.
    std::function<void(bool, const std::string&)> onResult;
    bool activated() const { return activated_; }
    bool failed() const { return failed_; }
    // "<name>: <description>" after a failure.
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const std::string& name() const { return name_; }

    void requestDidFinish(platform::sysext::Request& request, platform::sysext::RequestResult result) override;
    void requestDidFail(platform::sysext::Request& request, const platform::sysext::Error& error) override;
    void requestNeedsUserApproval(platform::sysext::Request& request) override;
    platform::sysext::ReplacementAction actionForReplacingExtension(
        platform::sysext::Request& request, const platform::sysext::ExtensionProperties& existing,
        const platform::sysext::ExtensionProperties& extension) override;

private:
    void report(bool success);

    std::string name_;
    platform::dispatch::MainQueue& mainQueue_;
    bool activated_ = false;
    bool failed_ = false;
    std::optional<std::string> errorMessage_;
};

}  // namespace velko::agent
