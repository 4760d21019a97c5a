#include "velko/platform/DBusNotificationServer.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <mutex>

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
class DBusNotificationReceiver : public QObject {
    Q_OBJECT
public:
    explicit DBusNotificationReceiver(const QDBusConnection& bus) : bus_(bus) {
        bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(onActionInvoked(uint, QString)));
        bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationReplied"), this,
                     SLOT(onReplied(uint, QString)));
        bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                     SLOT(onClosed(uint, uint)));
    }

    // Runs f on this object's thread (at once when already there).
    template <class F>
    void onOwnThread(F f) {
        QMetaObject::invokeMethod(this, std::move(f), Qt::AutoConnection);
    }

    void call(const QString& method, const QVariantList& args, std::function<void(const QDBusMessage&)> done) {
        QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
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
    void onActionInvoked(uint id, const QString& key) {
        if (auto e = events(); e.actionInvoked) e.actionInvoked(id, s(key));
    }
    void onReplied(uint id, const QString& text) {
        if (auto e = events(); e.replied) e.replied(id, s(text));
    }
    void onClosed(uint id, uint reason) {
        if (auto e = events(); e.closed) e.closed(id, reason);
    }

private:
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

void DBusNotificationServer::notify(const Notification& n, NotifyDone done) {
    Receiver* r = receiver_.get();
    QStringList actions;
    for (const auto& [key, label] : n.actions) actions << q(key) << q(label);
    QVariantList args = {q(n.appName), QVariant::fromValue(static_cast<uint>(n.replacesId)),
                         QString(),    q(n.summary),
                         q(n.body),    actions,
                         hintsOf(n),   QVariant::fromValue(static_cast<int>(n.expireTimeout))};
    r->onOwnThread([r, args = std::move(args), done = std::move(done)]() mutable {
        if (!r->bus_.isConnected()) {
            if (done) done(std::nullopt);
            return;
        }
        r->call(QStringLiteral("Notify"), args, [done = std::move(done)](const QDBusMessage& reply) {
            if (!done) return;
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
                done(std::nullopt);
                return;
            }
            bool ok = false;
            const uint id = reply.arguments().at(0).toUInt(&ok);
            done(ok ? std::optional<std::uint32_t>(id) : std::nullopt);
        });
    });
}

void DBusNotificationServer::close(std::uint32_t id) {
    Receiver* r = receiver_.get();
    r->onOwnThread([r, id] {
        if (r->bus_.isConnected())
            r->call(QStringLiteral("CloseNotification"), {QVariant::fromValue(static_cast<uint>(id))}, nullptr);
    });
}

void DBusNotificationServer::setEvents(NotificationEvents events) { receiver_->setEvents(std::move(events)); }

}  // namespace velko::platform::notifications

#include "DBusNotificationServer.moc"
