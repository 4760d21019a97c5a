#pragma once
// The service's outside world over the system bus: polkit's authority, systemd's manager, and
// the loop that answers the calls.
#include "Handler.hpp"

namespace velko::systemservice {

// org.freedesktop.PolicyKit1.Authority.CheckAuthorization for the caller's bus name; the bus's
// own record of the caller's user says whether it is root (root needs no prompt).
class PolkitAuthority final : public Authority {
public:
    Decision check(const std::string& sender, const std::string& action,
                   const std::map<std::string, std::string>& details, bool interactive) override;
    bool connected(const std::string& sender) override;
};

// org.freedesktop.systemd1.Manager; a started, restarted or stopped unit's job is waited for
// until its JobRemoved signal (subscribed before the job is made).
class SystemdUnits final : public Units {
public:
    std::variant<State, std::string> state(const std::string& unit) override;
    std::optional<std::string> enable(const std::string& unit) override;
    std::optional<std::string> disable(const std::string& unit) override;
    std::optional<std::string> start(const std::string& unit) override;
    std::optional<std::string> tryRestart(const std::string& unit) override;
    std::optional<std::string> stop(const std::string& unit) override;
};

// Takes the service's name on the system bus and answers calls until the bus goes away; each
// call is worked on a thread of its own (an authorisation may wait for the person), at most
// `maxCalls` at once. Returns the process's exit status.
int runService(Handler& handler, unsigned maxCalls = 32);

}  // namespace velko::systemservice
