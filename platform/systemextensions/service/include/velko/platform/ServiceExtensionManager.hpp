#pragma once
// System-extension requests answered by the privileged system service: one systemd unit per
// extension, enabled and started on activation, stopped and disabled on deactivation.
//
// A request is first made without interactive authorisation. When polkit would have to ask the
// person, the delegate hears "needs user approval" and the request is made again with
// interaction allowed, so the desktop's authentication agent asks them; the request stays open
// until they answer (or the long time-out passes). Root needs no prompt. The replacement
// question is asked when the service has a version of the extension on record (it was activated
// before): the delegate's replace restarts the unit, cancel ends the request as canceled.
#include <map>

#include "velko/platform/SystemExtensions.hpp"
#include "velko/platform/SystemService.hpp"

namespace velko::platform::sysext {

// The request was not authorised (the framework's code).
inline constexpr long authorizationRequired = 13;

class ServiceExtensionManager final : public ExtensionManager {
public:
    ServiceExtensionManager(std::map<std::string, ExtensionProperties> bundled,
                            systemservice::Client client = systemservice::Client());
    ~ServiceExtensionManager() override;  // waits for requests in progress

    void submitRequest(std::shared_ptr<Request> request) override;

private:
    void process(const std::shared_ptr<Request>& request);
    void activate(const std::shared_ptr<Request>& request);
    void deactivate(const std::shared_ptr<Request>& request);
    // One call, again with interaction allowed after telling the delegate when the person must
    // approve; nothing when the request already failed (the delegate has been told).
    std::optional<systemservice::Reply> authorisedCall(const std::shared_ptr<Request>& request, const char* method,
                                                       const std::string& argument, bool& toldApproval);

    std::map<std::string, ExtensionProperties> bundled_;
    systemservice::Client client_;
    // One request at a time, in the order submitted: a unit is never started and stopped at once.
    dispatch::SerialQueue worker_{"com.velko.sysext.service"};
};

}  // namespace velko::platform::sysext
