#include "velko/platform/DBusNotificationServer.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <mutex>
#include <optional>

namespace velko::platform::notifications {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s(const QString& q) { return q.toUtf8().toStdString(); }

QVariantMap hintsOf(const Notification& n) {
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(n.urgency)));
    if (n.category) hints.insert(QStringLiteral("category"), q(*n.category));
    if (n.suppressSound) hints.insert(QStringLiteral("suppress-sound"), true);
    if (n.soundName) hints.insert(QStringLiteral("sound-name"), q(*n.soundName));
    for (const auto& [key, value] : n.textHints) hints.insert(q(key), q(value));
    return hints;
}

}  // namespace

// Lives on the thread that created the server; receives the server's signals and the replies of
// asynchronous calls there.
//
// A server instance is named by the unique bus name that owned the service when it answered and
// by the bus's own id ("<unique name>@<bus id>"): a unique name is never given twice on one bus,
// and the bus id tells a later session's bus, whose unique names start again, from this one.
// Calls about an existing notification go to that unique name, so they never reach a later
// server.
class DBusNotificationReceiver : public QObject {
    Q_OBJECT
public:
    explicit DBusNotificationReceiver(const QDBusConnection& bus)
        : bus_(bus), watcher_(kService, bus, QDBusServiceWatcher::WatchForOwnerChange) {
        if (bus_.isConnected()) {
            const QDBusMessage id = bus_.call(QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
            if (id.type() == QDBusMessage::ReplyMessage && id.arguments().size() == 1)
                busId_ = id.arguments().at(0).toString();
        }
        bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(onActionInvoked(uint, QString, QDBusMessage)));
        bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationReplied"), this,
                     SLOT(onReplied(uint, QString, QDBusMessage)));
        bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                     SLOT(onClosed(uint, uint, QDBusMessage)));
        QObject::connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                         [this](const QString&, const QString&, const QString& owner) {
                             if (auto e = events(); e.serverChanged)
                                 e.serverChanged(owner.isEmpty() ? std::string() : instanceOf(owner));
                         });
    }

    std::string instanceOf(const QString& uniqueName) const { return s(uniqueName) + "@" + s(busId_); }
    // The unique name of an instance of this bus, or nothing.
    std::optional<QString> uniqueNameOf(const std::string& instance) const {
        const auto at = instance.rfind('@');
        if (at == std::string::npos || at == 0 || busId_.isEmpty() || q(instance.substr(at + 1)) != busId_)
            return std::nullopt;
        return q(instance.substr(0, at));
    }

    // Runs f on this object's thread (at once when already there).
    template <class F>
    void onOwnThread(F f) {
        QMetaObject::invokeMethod(this, std::move(f), Qt::AutoConnection);
    }

    void call(const QString& method, const QVariantList& args, std::function<void(const QDBusMessage&)> done,
              const QString& destination = kService) {
        QDBusMessage msg = QDBusMessage::createMethodCall(destination, kPath, kInterface, method);
        msg.setArguments(args);
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg), this);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                         [done = std::move(done)](QDBusPendingCallWatcher* w) {
                             const QDBusMessage reply = w->reply();
                             w->deleteLater();
                             if (done) done(reply);
                         });
    }

    NotificationEvents events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void setEvents(NotificationEvents e) {
        std::lock_guard lock(mutex_);
        events_ = std::move(e);
    }

    QDBusConnection bus_;

private slots:
    void onActionInvoked(uint id, const QString& key, const QDBusMessage& signal) {
        if (auto e = events(); e.actionInvoked) e.actionInvoked({id, instanceOf(signal.service())}, s(key));
    }
    void onReplied(uint id, const QString& text, const QDBusMessage& signal) {
        if (auto e = events(); e.replied) e.replied({id, instanceOf(signal.service())}, s(text));
    }
    void onClosed(uint id, uint reason, const QDBusMessage& signal) {
        if (auto e = events(); e.closed) e.closed({id, instanceOf(signal.service())}, reason);
    }

private:
    QDBusServiceWatcher watcher_;
    QString busId_;
    std::mutex mutex_;
    NotificationEvents events_;
};

class DBusNotificationServer::Receiver : public DBusNotificationReceiver {
public:
    using DBusNotificationReceiver::DBusNotificationReceiver;
};

DBusNotificationServer::DBusNotificationServer() : DBusNotificationServer(QDBusConnection::sessionBus()) {}

DBusNotificationServer::DBusNotificationServer(const QDBusConnection& bus)
    : receiver_(std::make_unique<Receiver>(bus)) {}

DBusNotificationServer::~DBusNotificationServer() = default;

void DBusNotificationServer::capabilities(CapabilitiesDone done) {
    Receiver* r = receiver_.get();
    r->onOwnThread([r, done = std::move(done)]() mutable {
        if (!r->bus_.isConnected()) {
            done(std::nullopt);
            return;
        }
        r->call(QStringLiteral("GetCapabilities"), {}, [done = std::move(done)](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
                done(std::nullopt);
                return;
            }
            std::vector<std::string> caps;
            for (const QString& c : reply.arguments().at(0).toStringList()) caps.push_back(s(c));
            done(std::move(caps));
        });
    });
}

namespace {

QVariantList notifyArguments(const Notification& n, std::uint32_t replacesId) {
    QStringList actions;
    for (const auto& [key, label] : n.actions) actions << q(key) << q(label);
    return {q(n.appName), QVariant::fromValue(static_cast<uint>(replacesId)),
            QString(),    q(n.summary),
            q(n.body),    actions,
            hintsOf(n),   QVariant::fromValue(static_cast<int>(n.expireTimeout))};
}

}  // namespace

void DBusNotificationServer::notify(const Notification& n, NotifyDone done) {
    Receiver* r = receiver_.get();
    r->onOwnThread([r, n, done = std::move(done)]() mutable {
        if (!r->bus_.isConnected()) {
            if (done) done(std::nullopt);
            return;
        }
        auto answered = [r, done](const QDBusMessage& reply) {
            if (!done) return;
            bool ok = reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1;
            const uint id = ok ? reply.arguments().at(0).toUInt(&ok) : 0;
            done(ok ? std::optional<ServerNotificationId>(ServerNotificationId{id, r->instanceOf(reply.service())})
                    : std::nullopt);
        };
        const auto owner = n.replaces ? r->uniqueNameOf(n.replaces->instance) : std::nullopt;
        if (!owner) {
            r->call(QStringLiteral("Notify"), notifyArguments(n, 0), answered);
            return;
        }
        // The replacement goes to the instance that showed the notification; when that one is
        // gone, the notification is posted anew to whoever runs the service now.
        r->call(
            QStringLiteral("Notify"), notifyArguments(n, n.replaces->id),
            [r, n, answered](const QDBusMessage& reply) {
                if (reply.type() == QDBusMessage::ReplyMessage)
                    answered(reply);
                else
                    r->call(QStringLiteral("Notify"), notifyArguments(n, 0), answered);
            },
            *owner);
    });
}

void DBusNotificationServer::close(const ServerNotificationId& id) {
    Receiver* r = receiver_.get();
    r->onOwnThread([r, id] {
        const auto owner = r->uniqueNameOf(id.instance);
        if (r->bus_.isConnected() && owner)
            r->call(QStringLiteral("CloseNotification"), {QVariant::fromValue(static_cast<uint>(id.id))}, nullptr,
                    *owner);
    });
}

void DBusNotificationServer::setEvents(NotificationEvents events) { receiver_->setEvents(std::move(events)); }

}  // namespace velko::platform::notifications

#include "DBusNotificationServer.moc"
