#pragma once
// The freedesktop notification service (org.freedesktop.Notifications) through Qt D-Bus.
//
// Create it on a thread that runs a Qt event loop (the application's main thread); completions
// and events are delivered there. The operations may be called from any thread. Inline replies
// follow the common extension: the "inline-reply" capability, an action with the key
// "inline-reply", the "x-kde-reply-placeholder-text" hint and the NotificationReplied signal.
#include <memory>

#include "velko/platform/Notifications.hpp"

class QDBusConnection;

namespace velko::platform::notifications {

class DBusNotificationServer final : public NotificationServer {
public:
    // On the session bus.
    DBusNotificationServer();
    explicit DBusNotificationServer(const QDBusConnection& bus);
    ~DBusNotificationServer() override;

    void capabilities(CapabilitiesDone done) override;
    void notify(const Notification& notification, NotifyDone done) override;
    void close(const ServerNotificationId& id) override;
    void setEvents(NotificationEvents events) override;

private:
    class Receiver;
    std::unique_ptr<Receiver> receiver_;
};

}  // namespace velko::platform::notifications
