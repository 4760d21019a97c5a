#pragma once
// The uninstall deactivation mode ("--deactivate-extensions"): removes both network
// configurations, asks the system to deactivate the two system extensions one after the other
// within one shared deadline, prints one result line per extension on standard output and ends
// the process with status 0 when every extension is gone (or will be after a reboot, or was not
// installed) and 1 otherwise. It needs no display.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Shell/ExtensionRequestDelegate.hpp"
#include "Shell/FilterActivator.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/SystemExtensions.hpp"

namespace velko::agent {

struct DeactivationVerdict {
    enum class Case { failed, deactivated, needsReboot, notInstalled, timedOut };
    Case kind;
    std::string message;  // for `failed` only

    static DeactivationVerdict failed(std::string message) { return {Case::failed, std::move(message)}; }
    static DeactivationVerdict deactivated() { return {Case::deactivated, {}}; }
    static DeactivationVerdict needsReboot() { return {Case::needsReboot, {}}; }
    static DeactivationVerdict notInstalled() { return {Case::notInstalled, {}}; }
    static DeactivationVerdict timedOut() { return {Case::timedOut, {}}; }

    static DeactivationVerdict from(platform::sysext::RequestResult result);
    static DeactivationVerdict fromRawResult(long raw);
    static DeactivationVerdict from(const platform::sysext::Error& error);
    // Lines trimmed of blanks and tabs, empty ones dropped, joined with one blank.
    static std::string singleLine(std::string_view text);

    // "deactivated", "needs_reboot", "not_installed", "timeout" or "failed: <message>".
    std::string word() const;
    bool countsAsSuccess() const { return kind != Case::failed && kind != Case::timedOut; }
    bool operator==(const DeactivationVerdict&) const = default;
};

struct DeactivationOutcome {
    std::string bundleID;
    DeactivationVerdict verdict;
    bool operator==(const DeactivationOutcome&) const = default;
};

// One per deactivation request; the first verdict wins, and an installed extension is never
// replaced. Called on the delegate queue.
class ExtensionDeactivationDelegate final : public ExtensionRequestDelegate {
public:
    explicit ExtensionDeactivationDelegate(std::string bundleID)
        : ExtensionRequestDelegate("ext-deactivate"), bundleID_(std::move(bundleID)) {}

    std::function<void(const DeactivationOutcome&)> onFinish;
    std::function<void(const std::string&)> onNeedsApproval;
    const std::optional<DeactivationOutcome>& outcome() const { return outcome_; }
    const std::string& bundleID() const { return bundleID_; }

    void requestDidFinish(platform::sysext::Request& request, platform::sysext::RequestResult result) override;
    void requestDidFail(platform::sysext::Request& request, const platform::sysext::Error& error) override;
    void requestNeedsUserApproval(platform::sysext::Request& request) override;

private:
    void finish(DeactivationVerdict verdict);
    std::string bundleID_;
    std::optional<DeactivationOutcome> outcome_;
};

struct DeactivationReport {
    // 1 when an expected identifier has no outcome, or a failed or timed-out one; else 0.
    static int exitCode(const std::vector<DeactivationOutcome>& outcomes, const std::vector<std::string>& expecting);
};

struct ExtensionDeactivationMode {
    using Submit = std::function<void(std::shared_ptr<platform::sysext::Request>)>;
    using Teardown = std::function<RemovalResult()>;
    static constexpr const char* queueLabel = "com.velko.security.sysext-deactivate";

    // Ends the process with the report's status.
    [[noreturn]] static void run(const std::vector<std::string>& identifiers, std::chrono::milliseconds timeout,
                                 const Teardown& neTeardown, platform::sysext::ExtensionManager& manager);
    // Everything run() does short of ending the process: the result lines go to `out`; the
    // status is returned.
    static int perform(const std::vector<std::string>& identifiers, std::chrono::milliseconds timeout,
                       const Teardown& neTeardown, const Submit& submit, std::ostream& out);
    // One request after the other, all within one deadline of now + timeout.
    static std::vector<DeactivationOutcome> deactivate(const std::vector<std::string>& identifiers,
                                                       std::chrono::milliseconds timeout,
                                                       platform::dispatch::SerialQueue& queue, const Submit& submit);
    // The message and a line feed on standard error (one write), then the standard log.
    static void progress(std::string_view message);
};

}  // namespace velko::agent
