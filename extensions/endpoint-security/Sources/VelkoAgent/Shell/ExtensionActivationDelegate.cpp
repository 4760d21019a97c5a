#include "Shell/ExtensionActivationDelegate.hpp"

#include "Shell/StandardLog.hpp"

namespace velko::agent {

namespace sysext = platform::sysext;

ExtensionActivationDelegate::ExtensionActivationDelegate(std::string name, platform::dispatch::MainQueue& mainQueue)
    : ExtensionRequestDelegate("ext-" + name), name_(std::move(name)), mainQueue_(mainQueue) {}

void ExtensionActivationDelegate::report(bool success) {
    // On a later turn of the main queue; the callback is read then.
    mainQueue_.async([this, success] {
        if (onResult) onResult(success, name_);
    });
}

void ExtensionActivationDelegate::requestDidFinish(sysext::Request&, sysext::RequestResult result) {
    const std::string raw = std::to_string(static_cast<long>(result));
    StandardLog::write("[VelkoAgent] " + name_ + " extension activated (result=" + raw + ")");
    log().info(name_ + " activated: " + raw);
    activated_ = true;
    report(true);
}

void ExtensionActivationDelegate::requestDidFail(sysext::Request&, const sysext::Error& error) {
    StandardLog::write("[VelkoAgent] " + name_ + " extension FAILED: " + error.localizedDescription +
                       " (domain=" + error.domain + " code=" + std::to_string(error.code) + ")");
    log().error(name_ + " failed: " + error.localizedDescription);
    failed_ = true;
    errorMessage_ = name_ + ": " + error.localizedDescription;
    report(false);
}

void ExtensionActivationDelegate::requestNeedsUserApproval(sysext::Request&) {
    StandardLog::write("[VelkoAgent] " + name_ + " extension NEEDS USER APPROVAL");
    log().info(name_ + " needs user approval");
}

sysext::ReplacementAction ExtensionActivationDelegate::actionForReplacingExtension(
    sysext::Request&, const sysext::ExtensionProperties& existing, const sysext::ExtensionProperties& extension) {
    if (existing.bundleVersion == extension.bundleVersion &&
        existing.bundleShortVersion == extension.bundleShortVersion) {
        StandardLog::write("[VelkoAgent] " + name_ + " same version (" + existing.bundleShortVersion + "/" +
                           existing.bundleVersion + ") — keeping existing, no replacement");
        return sysext::ReplacementAction::cancel;
    }
    StandardLog::write("[VelkoAgent] " + name_ + " replacing " + existing.bundleShortVersion + "/" +
                       existing.bundleVersion + " -> " + extension.bundleShortVersion + "/" + extension.bundleVersion);
    return sysext::ReplacementAction::replace;
}

}  // namespace velko::agent
