#pragma once
// The desktop's notification service, as the application needs it: post a notification with
// actions, close it, ask what the server supports, and hear the person's answers. The installed
// program talks to the freedesktop notification service on the session bus (DBusNotificationServer);
// unit tests use SimulatedNotificationServer in process.
//
// Whether notifications can be delivered at all comes from whether a server answers: a missing
// server answers capabilities() and notify() with nothing.
//
// A server's ids are its own: a server that restarts counts from 1 again, and the ids it gives
// then may be those of notifications of an earlier instance. So every id comes with the server
// instance that gave it, and closing or replacing one reaches that instance only: an id of a
// server that is gone closes or replaces nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velko::platform::notifications {

enum class Urgency : std::uint8_t { low = 0, normal = 1, critical = 2 };

// The action key of a click on the notification itself, and of the inline reply field.
inline constexpr const char* kDefaultActionKey = "default";
inline constexpr const char* kInlineReplyActionKey = "inline-reply";

// A notification as the server that showed it knows it: its id and that server's instance (on
// the session bus the unique name that answered, with the bus's own id).
struct ServerNotificationId {
    std::uint32_t id = 0;
    std::string instance;
    bool operator==(const ServerNotificationId&) const = default;
};

struct Notification {
    std::string appName = "Velko";
    std::optional<ServerNotificationId> replaces;  // a notification this one replaces
    std::string summary;
    std::string body;
    std::vector<std::pair<std::string, std::string>> actions;  // key and label, in order
    Urgency urgency = Urgency::normal;
    std::optional<std::string> category;           // the "category" hint
    bool suppressSound = false;                    // the "suppress-sound" hint
    std::optional<std::string> soundName;          // the "sound-name" hint
    std::map<std::string, std::string> textHints;  // further text hints
    std::int32_t expireTimeout = -1;               // milliseconds; -1 lets the server decide, 0 never expires
    bool operator==(const Notification&) const = default;
};

// The server's answers, called on the backend's delivery thread (documented per backend).
struct NotificationEvents {
    std::function<void(const ServerNotificationId& id, const std::string& actionKey)> actionInvoked;
    std::function<void(const ServerNotificationId& id, const std::string& text)> replied;
    std::function<void(const ServerNotificationId& id, std::uint32_t reason)> closed;
    // Another server instance runs the service now (the empty text: none), so the ids of the
    // earlier one are gone with it.
    std::function<void(const std::string& instance)> serverChanged;
};

class NotificationServer {
public:
    using CapabilitiesDone = std::function<void(std::optional<std::vector<std::string>>)>;
    using NotifyDone = std::function<void(std::optional<ServerNotificationId>)>;

    virtual ~NotificationServer() = default;
    // What the server supports ("actions", "body", "inline-reply", "sound", ...), or nothing when
    // no server answers.
    virtual void capabilities(CapabilitiesDone done) = 0;
    // The server's id of the posted notification, or nothing when it was not posted. A
    // notification that replaces one of a server instance that is gone is posted as a new one.
    virtual void notify(const Notification& notification, NotifyDone done) = 0;
    // Closes the notification when the instance that gave its id still runs the service.
    virtual void close(const ServerNotificationId& id) = 0;
    // Replaces the event callbacks.
    virtual void setEvents(NotificationEvents events) = 0;
};

// SIMULATION for unit tests: records what is posted and answers as the test says. Completions
// and events run synchronously on the caller's thread.
class SimulatedNotificationServer final : public NotificationServer {
public:
    struct Posted {
        std::uint32_t id;
        Notification notification;
        bool open = true;
        std::string instance;  // the server instance that showed it
    };

    void capabilities(CapabilitiesDone done) override;
    void notify(const Notification& notification, NotifyDone done) override;
    void close(const ServerNotificationId& id) override;
    void setEvents(NotificationEvents events) override;

    // Test controls.
    // The server restarts: a new instance, showing nothing, whose ids start again at 1.
    void restart();
    std::string instance() const;
    void setAnswering(bool answering);  // false: no server on the bus
    void setCapabilities(std::vector<std::string> caps);
    // Holds notify() completions until releaseNotifies() (a server slow to answer).
    void holdNotifies(bool hold);
    void releaseNotifies();
    // Holds capabilities() completions until releaseCapabilities() (a server slow to say what it
    // supports, or one that never does).
    void holdCapabilities(bool hold);
    void releaseCapabilities();
    void invoke(std::uint32_t id, const std::string& actionKey);
    void reply(std::uint32_t id, const std::string& text);

    std::vector<Posted> posted() const;  // every Notify, in order
    std::vector<Posted> open() const;    // what is showing now (latest version of each)
    std::vector<std::uint32_t> closedIds() const;

private:
    std::string instanceLocked() const;

    mutable std::mutex mutex_;
    bool answering_ = true;
    bool hold_ = false;
    bool holdCapabilities_ = false;
    std::vector<std::string> caps_ = {"actions", "body", "inline-reply", "sound"};
    std::vector<Posted> posted_;
    std::vector<std::uint32_t> closed_;
    std::vector<std::function<void()>> held_;
    std::vector<std::function<void()>> heldCapabilities_;
    std::uint32_t nextId_ = 1;
    int generation_ = 1;
    NotificationEvents events_;
};

}  // namespace velko::platform::notifications
