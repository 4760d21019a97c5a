#pragma once
// Approval notifications.
//
// The notification centre adapter is the application's only contact with the desktop's
// notification service: it registers the approval categories and actions, posts banner and
// summary requests, reports what the service supports, sweeps approval notifications of an
// earlier run, and turns the person's answers into ApprovalNotificationIntent values. On this
// platform the service is the freedesktop notification server (platform/notifications):
// categories become notification actions, a note to the agent becomes the server's inline reply
// where it offers one, time-sensitive banners go out with critical urgency, and permission and
// deliverability come from whether a server answers (a call that fails keeps what the same
// server instance answered last). Titles and bodies have control and other invisible characters
// written out as the approval texts show them, on every server; where the server reads markup in
// bodies ("body-markup"), the body is escaped on top so that it reads exactly as written. What a
// server supports is asked before the first banner to it, at start
// and whenever another server instance takes over; banners wait for the answer, or for a short
// deadline after which they go out escaped, as for a server that reads markup. The server's ids
// belong to the server instance that gave them: they are forgotten when another instance takes
// over the service, and the identifiers of delivered approval notifications are kept in a small
// record file with their server's instance, so that the next run removes those of that instance
// only.
//
// The notifier turns queued requests into notifications: a banner, a held duplicate or the
// "approvals waiting" summary, the re-post before expiry, the time-sensitive budget, and the
// muting wrapper that holds requests back while the notch panel is on.
//
// Everything here runs on the main thread; the adapter hands every completion and intent to the
// main queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Approval/ApprovalModel.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/Notifications.hpp"

namespace velko::agent {

// MARK: values shared with the notifier

enum class BannerLevel { active, timeSensitive };

enum class TimeSensitiveCapability { notEntitled, userDisabled, notSupported, available };
std::string_view wireText(TimeSensitiveCapability capability);
std::optional<TimeSensitiveCapability> timeSensitiveCapability(std::string_view text);

struct NotifyCapabilities {
    std::string alertStyle;  // "alert", "banner" or "none"
    std::string previews;    // "always", "unlocked" or "never"
    TimeSensitiveCapability timeSensitive = TimeSensitiveCapability::notEntitled;
    bool sound = false;
    std::int64_t breakthroughBudgetExhausted = 0;
    bool operator==(const NotifyCapabilities&) const = default;
};

struct BannerContent {
    std::string title;
    std::string subtitle;
    std::string body;
    BannerLevel level = BannerLevel::active;
    std::string thread;
    double relevance = 0;
    bool sound = false;
    std::string category;
    bool operator==(const BannerContent&) const = default;
};

// MARK: notification requests and categories

struct ApprovalNotificationAction {
    std::string identifier;
    std::string title;
    bool authenticationRequired = false;
    bool foreground = false;
    bool destructive = false;
    std::optional<std::string> textInputButton;       // a text-input action: its button
    std::optional<std::string> textInputPlaceholder;  // and its placeholder
    bool operator==(const ApprovalNotificationAction&) const = default;
};

struct ApprovalNotificationCategory {
    std::string identifier;
    std::vector<ApprovalNotificationAction> actions;
    std::string hiddenPreviewsBodyPlaceholder;
    bool operator<(const ApprovalNotificationCategory& o) const { return identifier < o.identifier; }
    bool operator==(const ApprovalNotificationCategory&) const = default;
};

struct ApprovalNotificationRequest {
    std::string identifier;
    std::string title;
    std::string subtitle;
    std::string body;
    std::string categoryIdentifier;
    std::string threadIdentifier;
    std::map<std::string, std::string> userInfo;
    bool sound = false;
    std::optional<std::string> targetContentIdentifier;
    BannerLevel interruptionLevel = BannerLevel::active;
    std::optional<double> relevanceScore;
    bool operator==(const ApprovalNotificationRequest&) const = default;
};

struct ApprovalNotificationIntent {
    enum class Case { allow, review, deny, denyWithGuidance, openQueue };
    Case kind = Case::openQueue;
    std::string id;
    std::string text;

    static ApprovalNotificationIntent allow(std::string id) { return {Case::allow, std::move(id), {}}; }
    static ApprovalNotificationIntent review(std::string id) { return {Case::review, std::move(id), {}}; }
    static ApprovalNotificationIntent deny(std::string id) { return {Case::deny, std::move(id), {}}; }
    static ApprovalNotificationIntent denyWithGuidance(std::string id, std::string text) {
        return {Case::denyWithGuidance, std::move(id), std::move(text)};
    }
    static ApprovalNotificationIntent openQueue() { return {Case::openQueue, {}, {}}; }
    bool operator==(const ApprovalNotificationIntent&) const = default;
};

struct ApprovalNotificationIds {
    static constexpr std::string_view prefix = "velko-approval.";
    static constexpr std::string_view waiting = "velko-approval.waiting";
    static constexpr std::string_view legacyThread = "velko-approval";
    // The platform's own action identifiers: a click on the notification and its dismissal.
    static constexpr std::string_view defaultAction = "default";
    static constexpr std::string_view dismissAction = "dismiss";
    static std::string forRequest(std::string_view id) { return std::string(prefix) + std::string(id); }
};

struct ApprovalNotificationContent {
    static std::set<ApprovalNotificationCategory> categories(bool guidance);
    static ApprovalNotificationRequest request(const ApprovalItem& item, const BannerContent& banner,
                                               std::string_view groupKey);
    static ApprovalNotificationRequest request(const ApprovalItem& item, bool canAllow);
    static ApprovalNotificationRequest waiting(std::int64_t count, bool notchOn);
    static std::optional<ApprovalNotificationIntent> intent(std::string_view actionIdentifier,
                                                            const std::map<std::string, std::string>& userInfo,
                                                            const std::optional<std::string>& userText);
    static bool isPlausibleID(std::string_view id);
};

struct ApprovalLaunchSweep {
    // Those that begin with "velko-approval.", in order.
    static std::vector<std::string> identifiers(const std::vector<std::string>& identifiers);
};

// MARK: the adapter

class ApprovalNotificationCenter {
public:
    using Done = std::function<void()>;
    virtual ~ApprovalNotificationCenter() = default;
    virtual void requestAuthorization(std::function<void(bool)> completion) = 0;
    virtual void setCategories(std::set<ApprovalNotificationCategory> categories) = 0;
    virtual void add(const ApprovalNotificationRequest& request, Done completion) = 0;
    virtual void sweepDeliveredApprovals(Done completion) = 0;
    virtual void remove(const std::vector<std::string>& identifiers) = 0;
    virtual void removeAllApprovals() = 0;
    virtual void fetchDeliverable(std::function<void(bool)> completion) = 0;
    virtual void fetchCapabilities(std::function<void(NotifyCapabilities)> completion) = 0;
};

// The adapter on the desktop's notification server.
class SystemApprovalNotificationCenter final : public ApprovalNotificationCenter,
                                               public std::enable_shared_from_this<SystemApprovalNotificationCenter> {
public:
    // How long banners to a server instance wait for its capabilities before they go out escaped.
    static constexpr std::chrono::milliseconds kCapabilitiesDeadline{2000};

    // The adapter, or nothing when there is no notification service to talk to (no server given).
    // `recordFile`, when given, keeps the identifiers and server ids of delivered approval
    // notifications across runs (the launch sweep removes them). `capabilitiesDeadline` runs on
    // the main queue's clock.
    static std::shared_ptr<SystemApprovalNotificationCenter> make(
        std::shared_ptr<platform::notifications::NotificationServer> server,
        std::shared_ptr<platform::dispatch::MainQueue> main, std::optional<std::string> recordFile,
        std::chrono::milliseconds capabilitiesDeadline = kCapabilitiesDeadline);

    void requestAuthorization(std::function<void(bool)> completion) override;
    void setCategories(std::set<ApprovalNotificationCategory> categories) override;
    void add(const ApprovalNotificationRequest& request, Done completion) override;
    void sweepDeliveredApprovals(Done completion) override;
    void remove(const std::vector<std::string>& identifiers) override;
    void removeAllApprovals() override;
    void fetchDeliverable(std::function<void(bool)> completion) override;
    void fetchCapabilities(std::function<void(NotifyCapabilities)> completion) override;

    // Set by the controller; called on the main thread.
    std::function<void(const ApprovalNotificationIntent&)> onIntent;

    // The notification as the server gets it (for tests).
    platform::notifications::Notification notificationFor(const ApprovalNotificationRequest& request) const;

    // The time-sensitive entitlement: critical urgency is open to every client of the freedesktop
    // service, so the application always has it.
    static bool timeSensitiveEntitlementPresent() { return true; }

private:
    using ServerId = platform::notifications::ServerNotificationId;
    struct Delivered {
        ServerId server;
        std::map<std::string, std::string> userInfo;
    };
    // The newest add of an identifier whose server id has not come back yet.
    struct Adding {
        std::uint64_t token = 0;
        std::optional<ServerId> replaces;  // the notification that add asked the server to replace
    };

    // An add made before the server's capabilities were known, waiting for them.
    struct Held {
        ApprovalNotificationRequest request;
        std::uint64_t token = 0;
        Done completion;
    };

    SystemApprovalNotificationCenter(std::shared_ptr<platform::notifications::NotificationServer> server,
                                     std::shared_ptr<platform::dispatch::MainQueue> main,
                                     std::optional<std::string> recordFile,
                                     std::chrono::milliseconds capabilitiesDeadline);
    void attachEvents();
    void send(const ApprovalNotificationRequest& request, std::uint64_t token, Done completion);
    void askCapabilities(std::function<void(std::optional<std::vector<std::string>>)> completion);
    // Records an answer of the instance asked in `generation`; the capabilities to act on.
    std::optional<std::vector<std::string>> capabilitiesAnswered(std::uint64_t generation,
                                                                 const std::optional<std::vector<std::string>>& caps);
    void awaitCapabilities();
    void releaseHeld();
    void answer(const ServerId& serverId, std::string actionIdentifier, std::optional<std::string> userText);
    void added(const std::string& identifier, std::uint64_t token, const ServerId& serverId,
               const std::map<std::string, std::string>& userInfo);
    void serverChanged(const std::string& instance);
    void loadRecord();
    void saveRecord() const;
    std::optional<std::string> identifierOf(const ServerId& serverId) const;

    std::shared_ptr<platform::notifications::NotificationServer> server_;
    std::shared_ptr<platform::dispatch::MainQueue> main_;
    std::optional<std::string> recordFile_;
    std::set<ApprovalNotificationCategory> categories_;
    std::chrono::milliseconds capabilitiesDeadline_;
    std::optional<std::vector<std::string>> serverCaps_;  // last answer of the server
    // The server instances seen so far (one more at each change of owner). Capabilities answers
    // count only for the instance they were asked of.
    std::uint64_t generation_ = 0;
    bool capabilitiesAsked_ = false;  // this instance has been asked (its answer may be pending)
    // Adds wait for this instance's first answer, or its deadline.
    bool holding_ = true;
    bool deadlineArmed_ = false;
    // The adds waiting, in the order they were made.
    std::vector<Held> held_;
    std::map<std::string, Delivered> delivered_;          // by identifier; main thread
    std::map<std::string, Adding> adding_;                // by identifier; main thread
    std::uint64_t nextAdd_ = 0;
    std::vector<std::pair<std::string, ServerId>> earlierRun_;  // from the record file
};

// MARK: the notifier

class ApprovalNotifying {
public:
    virtual ~ApprovalNotifying() = default;
    virtual void configure(bool guidance) = 0;
    virtual void requestAuthorization(std::function<void(bool)> completion) = 0;
    virtual void fetchDeliverable(std::function<void(bool)> completion) = 0;
    virtual void requestArrived(const ApprovalItem& item, bool canAllow, ApprovalTimePoint now) = 0;
    virtual void requestGone(const ApprovalItem& item) = 0;
    virtual void clearAll() = 0;
    virtual void fetchCapabilities(std::function<void(std::optional<NotifyCapabilities>)> completion) = 0;
    virtual void setRedaction(bool redaction) = 0;
    virtual void requestBackfilled(const ApprovalItem& item, bool canAllow, ApprovalTimePoint now) = 0;
    virtual void tick(const std::vector<ApprovalItem>& items, bool canAllow, ApprovalTimePoint now) = 0;
};

// 6 banners per 60 s, one banner per duplicate key.
struct ApprovalNotificationPlanner {
    struct Plan {
        enum class Case { post, duplicate, summarise };
        Case kind = Case::post;
        std::string of;          // duplicate: the representative's id
        std::int64_t count = 0;  // summarise: requests in the summary
        bool operator==(const Plan&) const = default;
    };

    std::int64_t maxPerWindow = 6;
    double window = 60.0;
    std::vector<ApprovalTimePoint> sentAt;
    std::map<std::string, std::string> representative;
    std::set<std::string> summarised;

    Plan plan(const ApprovalItem& item, ApprovalTimePoint now);
    std::optional<std::int64_t> resolved(const ApprovalItem& item);
};

// 3 breakthroughs per 600 s, one per group per 60 s.
struct BreakthroughBudget {
    std::map<std::string, ApprovalTimePoint> lastByGroup;
    std::vector<ApprovalTimePoint> recent;
    std::int64_t exhausted = 0;

    bool take(const std::string& group, ApprovalTimePoint now);
};

class ApprovalNotifier final : public ApprovalNotifying, public std::enable_shared_from_this<ApprovalNotifier> {
public:
    // Tombstones are kept for at most this many requests (the oldest go first), so a process
    // that runs for months does not grow without bound.
    static constexpr std::size_t kMaxTombstones = 4096;

    static std::shared_ptr<ApprovalNotifier> make(std::shared_ptr<ApprovalNotificationCenter> center,
                                                  ApprovalNotificationPlanner planner);

    void configure(bool guidance) override;
    void requestAuthorization(std::function<void(bool)> completion) override;
    void fetchDeliverable(std::function<void(bool)> completion) override;
    void requestArrived(const ApprovalItem& item, bool canAllow, ApprovalTimePoint now) override;
    void requestGone(const ApprovalItem& item) override;
    void clearAll() override;
    void fetchCapabilities(std::function<void(std::optional<NotifyCapabilities>)> completion) override;
    void setRedaction(bool redaction) override { redaction_ = redaction; }
    void requestBackfilled(const ApprovalItem& item, bool canAllow, ApprovalTimePoint now) override;
    void tick(const std::vector<ApprovalItem>& items, bool canAllow, ApprovalTimePoint now) override;

    bool notchOn = false;

    // Read-only views for tests.
    const BreakthroughBudget& budget() const { return budget_; }
    TimeSensitiveCapability capability() const { return capability_; }
    bool isTombstoned(const std::string& id) const { return tombstones_.count(id) > 0; }
    std::size_t tombstoneCount() const { return tombstones_.size(); }
    // The clock requestGone uses to promote a held duplicate; the system clock by default.
    std::function<ApprovalTimePoint()> now;

private:
    ApprovalNotifier(std::shared_ptr<ApprovalNotificationCenter> center, ApprovalNotificationPlanner planner);
    void post(const ApprovalItem& item, bool canAllow, ApprovalTimePoint now, bool isReplay);
    void addBanner(const ApprovalNotificationRequest& request, const std::string& id);
    BannerContent bannerFor(const ApprovalItem& item, const ApprovalPresentation& p, bool canAllow,
                            const std::string& subtitle, BannerLevel level) const;
    void addTombstone(const std::string& id);
    void removeTombstone(const std::string& id);

    std::shared_ptr<ApprovalNotificationCenter> center_;
    ApprovalNotificationPlanner planner_;
    TimeSensitiveCapability capability_ = TimeSensitiveCapability::notEntitled;
    BreakthroughBudget budget_;
    bool redaction_ = true;
    std::map<std::string, BannerLevel> posted_;
    std::set<std::string> updated_;
    std::set<std::string> tombstones_;
    std::vector<std::string> tombstoneOrder_;  // oldest first
    std::map<std::string, ApprovalItem> waitingDuplicates_;
    bool lastCanAllow_ = false;
    std::map<std::string, ApprovalTimePoint> lastChime_;
};

// Holds arrivals back while muted and replays them, in order, as backfills when unmuted.
class MutableApprovalNotifier final : public ApprovalNotifying {
public:
    explicit MutableApprovalNotifier(std::shared_ptr<ApprovalNotifying> inner);

    void setMuted(bool muted);
    bool muted() const { return muted_; }

    void configure(bool guidance) override { inner_->configure(guidance); }
    void requestAuthorization(std::function<void(bool)> c) override { inner_->requestAuthorization(std::move(c)); }
    void fetchDeliverable(std::function<void(bool)> c) override { inner_->fetchDeliverable(std::move(c)); }
    void requestArrived(const ApprovalItem& item, bool canAllow, ApprovalTimePoint now) override;
    void requestGone(const ApprovalItem& item) override;
    void clearAll() override;
    void fetchCapabilities(std::function<void(std::optional<NotifyCapabilities>)> c) override {
        inner_->fetchCapabilities(std::move(c));
    }
    void setRedaction(bool redaction) override { inner_->setRedaction(redaction); }
    void requestBackfilled(const ApprovalItem& item, bool canAllow, ApprovalTimePoint now) override {
        inner_->requestBackfilled(item, canAllow, now);
    }
    void tick(const std::vector<ApprovalItem>& items, bool canAllow, ApprovalTimePoint now) override {
        inner_->tick(items, canAllow, now);
    }

    std::function<ApprovalTimePoint()> now;

private:
    std::shared_ptr<ApprovalNotifying> inner_;
    std::vector<std::pair<ApprovalItem, bool>> suppressed_;
    bool muted_ = false;
};

ApprovalTimePoint approvalNow();

}  // namespace velko::agent
