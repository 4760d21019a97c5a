#pragma once
// Test equipment: the control socket of the test notification server
// (tools/notification-server/velko_notification_server.py), found through VELKO_NOTIFY_CONTROL.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velko::platform::notifications::testing {

class NotificationServerControl {
public:
    // Connects to the socket named by VELKO_NOTIFY_CONTROL; connected() tells whether it worked.
    NotificationServerControl();
    ~NotificationServerControl();
    NotificationServerControl(const NotificationServerControl&) = delete;
    NotificationServerControl& operator=(const NotificationServerControl&) = delete;

    bool connected() const { return fd_ >= 0; }
    // One command and its answer; nothing when the server does not answer.
    std::optional<nlohmann::json> command(const nlohmann::json& cmd);

    // Conveniences.
    nlohmann::json notifications();  // the "notifications" list (empty when unreachable)
    nlohmann::json closed();         // the "closed" id list
    bool invoke(std::uint32_t id, const std::string& action);
    bool reply(std::uint32_t id, const std::string& text);
    bool quit();

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace velko::platform::notifications::testing
