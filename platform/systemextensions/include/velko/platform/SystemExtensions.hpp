#pragma once
// System-extension requests stand-in: activation and deactivation requests for an extension by
// bundle identifier, answered to a delegate on the queue the request names, with the
// replacement decision when another version is installed.
//
// SimulatedExtensionManager is the simulated operating system's side. It keeps the installed
// extensions in a state file of the simulated system (so an uninstaller run in another process
// sees what the application installed), and reads scripted answers from the same file, so that a
// test can make a request fail, need approval or complete after a reboot:
//   {"installed": {"<id>": {"bundleVersion": "...", "bundleShortVersion": "..."}},
//    "script": {"activate"|"deactivate": {"<id>": {"result": "failed", "domain": "...",
//               "code": 9, "description": "..."} | {"result": "needs_reboot"} |
//               {"result": "needs_approval"}}}}
// A request that needs approval stays unanswered (nobody approves in the simulation).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velko/platform/Dispatch.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/SimulatedStateFile.hpp"

namespace velko::platform::sysext {

inline constexpr const char* errorDomain = "OSSystemExtensionErrorDomain";
// The framework's error codes that the simulation gives.
inline constexpr long unknownError = 1;
inline constexpr long extensionNotFound = 4;
inline constexpr long requestCanceled = 11;

struct Error {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
    bool operator==(const Error&) const = default;
};

enum class RequestResult : long { completed = 0, willCompleteAfterReboot = 1 };
enum class ReplacementAction { cancel, replace };

struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string bundleShortVersion;
    bool operator==(const ExtensionProperties&) const = default;
};

class Request;

// Called on the request's queue.
class RequestDelegate {
public:
    virtual ~RequestDelegate() = default;
    virtual void requestDidFinish(Request& request, RequestResult result) = 0;
    virtual void requestDidFail(Request& request, const Error& error) = 0;
    virtual void requestNeedsUserApproval(Request& request) = 0;
    virtual ReplacementAction actionForReplacingExtension(Request& request, const ExtensionProperties& existing,
                                                          const ExtensionProperties& extension) = 0;
};

// Where a request's delegate calls run.
using DeliveryQueue = std::function<void(std::function<void()>)>;
DeliveryQueue deliverOn(dispatch::MainQueue& queue);
DeliveryQueue deliverOn(dispatch::SerialQueue& queue);

class Request {
public:
    enum class Kind { activation, deactivation };
    static std::shared_ptr<Request> activationRequest(std::string identifier, DeliveryQueue queue);
    static std::shared_ptr<Request> deactivationRequest(std::string identifier, DeliveryQueue queue);

    Kind kind() const { return kind_; }
    const std::string& identifier() const { return identifier_; }
    // Held weakly, as the framework does: the owner keeps the delegate alive.
    void setDelegate(std::weak_ptr<RequestDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<RequestDelegate> delegate() const { return delegate_.lock(); }
    const DeliveryQueue& queue() const { return queue_; }

private:
    Request(Kind kind, std::string identifier, DeliveryQueue queue)
        : kind_(kind), identifier_(std::move(identifier)), queue_(std::move(queue)) {}
    Kind kind_;
    std::string identifier_;
    DeliveryQueue queue_;
    std::weak_ptr<RequestDelegate> delegate_;
};

class ExtensionManager {
public:
    virtual ~ExtensionManager() = default;
    // Returns at once; the answers arrive on the request's queue.
    virtual void submitRequest(std::shared_ptr<Request> request) = 0;
};

class SimulatedExtensionManager final : public ExtensionManager {
public:
    static constexpr const char* defaultStatePath = "/var/lib/velko/simulated-os/system-extensions.json";

    // `bundled`: the extensions the application ships, by identifier (activation installs these).
    SimulatedExtensionManager(std::map<std::string, ExtensionProperties> bundled,
                              std::string statePath = defaultStatePath);
    ~SimulatedExtensionManager() override;  // waits for requests in progress

    void submitRequest(std::shared_ptr<Request> request) override;

    // For tests and tools.
    std::optional<ExtensionProperties> installed(const std::string& identifier) const;
    void setInstalled(const ExtensionProperties& properties);
    // result: "failed" (with error), "needs_reboot" or "needs_approval"; nothing clears it.
    void script(Request::Kind kind, const std::string& identifier, const std::string& result,
                std::optional<Error> error = std::nullopt);

private:
    void process(const std::shared_ptr<Request>& request);
    std::map<std::string, ExtensionProperties> bundled_;
    simos::StateFile state_;
    dispatch::SerialQueue worker_{"com.velko.sim.sysext"};
};

}  // namespace velko::platform::sysext
