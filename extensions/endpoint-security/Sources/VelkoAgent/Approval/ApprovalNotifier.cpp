#include "Approval/ApprovalNotifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace velko::agent {

namespace notifications = platform::notifications;

ApprovalTimePoint approvalNow() { return std::chrono::system_clock::now(); }

std::string_view wireText(TimeSensitiveCapability c) {
    switch (c) {
        case TimeSensitiveCapability::notEntitled: return "not_entitled";
        case TimeSensitiveCapability::userDisabled: return "user_disabled";
        case TimeSensitiveCapability::notSupported: return "not_supported";
        case TimeSensitiveCapability::available: return "available";
    }
    return "not_supported";
}

std::optional<TimeSensitiveCapability> timeSensitiveCapability(std::string_view text) {
    for (auto c : {TimeSensitiveCapability::notEntitled, TimeSensitiveCapability::userDisabled,
                   TimeSensitiveCapability::notSupported, TimeSensitiveCapability::available})
        if (wireText(c) == text) return c;
    return std::nullopt;
}

// MARK: content

namespace {

const ApprovalNotificationAction kAllow{"ALLOW", "Allow", true, false, false, std::nullopt, std::nullopt};
const ApprovalNotificationAction kReview{"REVIEW", "Review", false, true, false, std::nullopt, std::nullopt};
const ApprovalNotificationAction kDeny{"DENY", "Deny", false, false, true, std::nullopt, std::nullopt};
const ApprovalNotificationAction kDenyGuidance{"DENY_GUIDANCE", "Deny with note…",   false, false, true,
                                               "Deny & send",   "Tell the agent why"};
constexpr const char* kHiddenPreviews = "An agent action is waiting for your approval";

// The body as freedesktop notification markup that reads back as the text itself.
std::string markupEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string decimal(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::set<ApprovalNotificationCategory> ApprovalNotificationContent::categories(bool guidance) {
    auto with = [&](std::vector<ApprovalNotificationAction> actions, bool note) {
        if (note && guidance) actions.push_back(kDenyGuidance);
        return actions;
    };
    return {
        {"VELKO_APPROVAL", with({kAllow, kReview, kDeny}, true), kHiddenPreviews},
        {"VELKO_APPROVAL_REVIEW", with({kReview, kDeny}, true), kHiddenPreviews},
        {"VELKO_APPROVAL_RETRY", {kAllow, kReview, kDeny}, kHiddenPreviews},
        {"VELKO_APPROVAL_RETRY_REVIEW", {kReview, kDeny}, kHiddenPreviews},
        {"VELKO_APPROVAL_WAITING", {kReview}, kHiddenPreviews},
    };
}

ApprovalNotificationRequest ApprovalNotificationContent::request(const ApprovalItem& item, const BannerContent& banner,
                                                                 std::string_view groupKey) {
    ApprovalNotificationRequest r;
    r.identifier = ApprovalNotificationIds::forRequest(item.id);
    r.title = banner.title;
    r.subtitle = banner.subtitle;
    r.body = banner.body;
    r.categoryIdentifier = banner.category;
    r.threadIdentifier = banner.thread;
    r.userInfo["request_id"] = item.id;
    if (!groupKey.empty()) r.userInfo["group_key"] = std::string(groupKey);
    r.sound = banner.sound;
    r.targetContentIdentifier = item.id;
    r.interruptionLevel = banner.level;
    r.relevanceScore = banner.relevance;
    return r;
}

ApprovalNotificationRequest ApprovalNotificationContent::request(const ApprovalItem& item, bool canAllow) {
    ApprovalNotificationRequest r;
    r.identifier = ApprovalNotificationIds::forRequest(item.id);
    r.title = ApprovalCopy::title(item.tool);
    r.subtitle = ApprovalCopy::harnessName(item.harness);
    if (!item.cwd.empty()) r.subtitle += " · " + item.cwd;
    r.body = item.summary;
    if (!item.rule.empty()) r.body += "\nRule: " + item.rule;
    if (item.retry) r.body += "\nAlready refused — Allow lets the agent retry once.";
    r.categoryIdentifier = item.allowOnToast && canAllow ? "VELKO_APPROVAL" : "VELKO_APPROVAL_REVIEW";
    r.threadIdentifier = std::string(ApprovalNotificationIds::legacyThread);
    r.userInfo["request_id"] = item.id;
    r.sound = true;
    r.interruptionLevel = BannerLevel::active;
    return r;
}

ApprovalNotificationRequest ApprovalNotificationContent::waiting(std::int64_t count, bool notchOn) {
    ApprovalNotificationRequest r;
    r.identifier = std::string(ApprovalNotificationIds::waiting);
    r.title = count == 1 ? "1 approval waiting" : std::to_string(count) + " approvals waiting";
    r.body = notchOn ? "Open the notch to review them." : "Click Velko in the menu bar to review them.";
    r.categoryIdentifier = "VELKO_APPROVAL_WAITING";
    r.threadIdentifier = std::string(ApprovalNotificationIds::legacyThread);
    r.userInfo["kind"] = "waiting";
    r.sound = false;
    r.interruptionLevel = BannerLevel::active;
    return r;
}

bool ApprovalNotificationContent::isPlausibleID(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<ApprovalNotificationIntent> ApprovalNotificationContent::intent(
    std::string_view action, const std::map<std::string, std::string>& userInfo,
    const std::optional<std::string>& userText) {
    if (auto kind = userInfo.find("kind"); kind != userInfo.end() && kind->second == "waiting") {
        if (action == ApprovalNotificationIds::dismissAction) return std::nullopt;
        return ApprovalNotificationIntent::openQueue();
    }
    const auto rid = userInfo.find("request_id");
    if (rid == userInfo.end() || !isPlausibleID(rid->second)) return std::nullopt;
    const std::string& id = rid->second;
    if (action == "ALLOW") return ApprovalNotificationIntent::allow(id);
    if (action == "REVIEW" || action == ApprovalNotificationIds::defaultAction)
        return ApprovalNotificationIntent::review(id);
    if (action == "DENY") return ApprovalNotificationIntent::deny(id);
    if (action == "DENY_GUIDANCE") return ApprovalNotificationIntent::denyWithGuidance(id, userText.value_or(""));
    return std::nullopt;
}

std::vector<std::string> ApprovalLaunchSweep::identifiers(const std::vector<std::string>& identifiers) {
    std::vector<std::string> out;
    for (const auto& i : identifiers)
        if (i.rfind(ApprovalNotificationIds::prefix, 0) == 0) out.push_back(i);
    return out;
}

// MARK: the adapter on the notification server

std::shared_ptr<SystemApprovalNotificationCenter> SystemApprovalNotificationCenter::make(
    std::shared_ptr<notifications::NotificationServer> server, std::shared_ptr<platform::dispatch::MainQueue> main,
    std::optional<std::string> recordFile, std::chrono::milliseconds capabilitiesDeadline) {
    if (!server || !main) return nullptr;
    std::shared_ptr<SystemApprovalNotificationCenter> center(new SystemApprovalNotificationCenter(
        std::move(server), std::move(main), std::move(recordFile), capabilitiesDeadline));
    center->loadRecord();
    center->attachEvents();
    return center;
}

SystemApprovalNotificationCenter::SystemApprovalNotificationCenter(
    std::shared_ptr<notifications::NotificationServer> server, std::shared_ptr<platform::dispatch::MainQueue> main,
    std::optional<std::string> recordFile, std::chrono::milliseconds capabilitiesDeadline)
    : server_(std::move(server)),
      main_(std::move(main)),
      recordFile_(std::move(recordFile)),
      capabilitiesDeadline_(capabilitiesDeadline) {}

void SystemApprovalNotificationCenter::attachEvents() {
    std::weak_ptr<SystemApprovalNotificationCenter> weak = weak_from_this();
    auto main = main_;
    notifications::NotificationEvents events;
    events.actionInvoked = [weak, main](const notifications::ServerNotificationId& id, const std::string& key) {
        main->async([weak, id, key] {
            if (auto self = weak.lock()) {
                const std::string action =
                    key == notifications::kDefaultActionKey ? std::string(ApprovalNotificationIds::defaultAction) : key;
                self->answer(id, action, std::nullopt);
            }
        });
    };
    events.replied = [weak, main](const notifications::ServerNotificationId& id, const std::string& text) {
        main->async([weak, id, text] {
            if (auto self = weak.lock()) self->answer(id, "DENY_GUIDANCE", text);
        });
    };
    events.closed = [weak, main](const notifications::ServerNotificationId& id, std::uint32_t reason) {
        main->async([weak, id, reason] {
            auto self = weak.lock();
            if (!self) return;
            auto identifier = self->identifierOf(id);
            if (!identifier) return;
            const auto userInfo = self->delivered_[*identifier].userInfo;
            self->delivered_.erase(*identifier);
            self->saveRecord();
            // Reason 2: the person dismissed it.
            if (reason == 2) {
                auto intent =
                    ApprovalNotificationContent::intent(ApprovalNotificationIds::dismissAction, userInfo, std::nullopt);
                if (intent && self->onIntent) self->onIntent(*intent);
            }
        });
    };
    events.serverChanged = [weak, main](const std::string& instance) {
        main->async([weak, instance] {
            if (auto self = weak.lock()) self->serverChanged(instance);
        });
    };
    server_->setEvents(std::move(events));
}

// Another server runs the service: the notifications of the one before went with it, and its ids
// may now be another application's. What the new one supports is asked afresh, and banners wait
// for its answer again (those still waiting for the one before included).
void SystemApprovalNotificationCenter::serverChanged(const std::string& instance) {
    const auto before = delivered_.size();
    std::erase_if(delivered_, [&](const auto& entry) { return entry.second.server.instance != instance; });
    if (delivered_.size() != before) saveRecord();
    ++generation_;
    serverCaps_.reset();
    capabilitiesAsked_ = false;
    holding_ = true;
    deadlineArmed_ = false;
    fetchDeliverable([](bool) {});
    if (!held_.empty()) awaitCapabilities();
}

void SystemApprovalNotificationCenter::askCapabilities(
    std::function<void(std::optional<std::vector<std::string>>)> completion) {
    std::weak_ptr<SystemApprovalNotificationCenter> weak = weak_from_this();
    auto main = main_;
    const std::uint64_t generation = generation_;
    capabilitiesAsked_ = true;
    server_->capabilities(
        [weak, main, generation, completion = std::move(completion)](std::optional<std::vector<std::string>> caps) {
            main->async([weak, generation, completion, caps] {
                auto known = caps;
                if (auto self = weak.lock()) known = self->capabilitiesAnswered(generation, caps);
                if (completion) completion(known);
            });
        });
}

std::optional<std::vector<std::string>> SystemApprovalNotificationCenter::capabilitiesAnswered(
    std::uint64_t generation, const std::optional<std::vector<std::string>>& caps) {
    if (generation != generation_) return caps;  // asked of a server instance that has gone since
    // A failed call says nothing new about this instance: what it answered last still holds (and
    // so does its deliverability). An instance that never answered stays unknown.
    if (caps) serverCaps_ = caps;
    // Any answer ends the wait; with the capabilities unknown the banners go out as to a server
    // that reads markup.
    if (holding_) releaseHeld();
    return serverCaps_;
}

// Banners wait for this instance's capabilities: they are asked unless a question is already
// out, and the deadline starts with the first banner that waits.
void SystemApprovalNotificationCenter::awaitCapabilities() {
    if (!capabilitiesAsked_) askCapabilities(nullptr);
    if (deadlineArmed_) return;
    deadlineArmed_ = true;
    std::weak_ptr<SystemApprovalNotificationCenter> weak = weak_from_this();
    const std::uint64_t generation = generation_;
    main_->asyncAfter(capabilitiesDeadline_, [weak, generation] {
        auto self = weak.lock();
        if (self && self->generation_ == generation && self->holding_) self->releaseHeld();
    });
}

void SystemApprovalNotificationCenter::releaseHeld() {
    holding_ = false;
    auto held = std::exchange(held_, {});
    for (auto& h : held) {
        // Removed, swept or added anew while it waited: only the newest add of an identifier
        // that is still wanted goes out.
        if (auto it = adding_.find(h.request.identifier); it == adding_.end() || it->second.token != h.token) {
            main_->async([completion = std::move(h.completion)] {
                if (completion) completion();
            });
            continue;
        }
        send(h.request, h.token, std::move(h.completion));
    }
}

std::optional<std::string> SystemApprovalNotificationCenter::identifierOf(const ServerId& serverId) const {
    for (const auto& [identifier, d] : delivered_)
        if (d.server == serverId) return identifier;
    return std::nullopt;
}

void SystemApprovalNotificationCenter::answer(const ServerId& serverId, std::string action,
                                              std::optional<std::string> text) {
    // Answers to notifications that are not ours (other applications share the server) are ignored.
    auto identifier = identifierOf(serverId);
    if (!identifier) return;
    auto intent = ApprovalNotificationContent::intent(action, delivered_[*identifier].userInfo, text);
    if (intent && onIntent) onIntent(*intent);
}

void SystemApprovalNotificationCenter::requestAuthorization(std::function<void(bool)> completion) {
    fetchDeliverable(std::move(completion));
}

void SystemApprovalNotificationCenter::fetchDeliverable(std::function<void(bool)> completion) {
    askCapabilities([completion = std::move(completion)](const std::optional<std::vector<std::string>>& caps) {
        if (completion) completion(caps.has_value());
    });
}

void SystemApprovalNotificationCenter::fetchCapabilities(std::function<void(NotifyCapabilities)> completion) {
    askCapabilities(
        [completion = std::move(completion)](const std::optional<std::vector<std::string>>& caps) {
            auto has = [&](const char* c) { return caps && std::find(caps->begin(), caps->end(), c) != caps->end(); };
            NotifyCapabilities out;
            out.alertStyle = !caps ? "none" : has("persistence") ? "alert" : "banner";
            out.previews = has("body") ? "always" : "never";
            out.sound = has("sound");
            out.timeSensitive = !timeSensitiveEntitlementPresent() ? TimeSensitiveCapability::notEntitled
                                : caps                             ? TimeSensitiveCapability::available
                                                                   : TimeSensitiveCapability::notSupported;
            out.breakthroughBudgetExhausted = 0;
            completion(out);
        });
}

void SystemApprovalNotificationCenter::setCategories(std::set<ApprovalNotificationCategory> categories) {
    categories_ = std::move(categories);
}

notifications::Notification SystemApprovalNotificationCenter::notificationFor(
    const ApprovalNotificationRequest& r) const {
    notifications::Notification n;
    auto has = [&](const char* c) {
        return !serverCaps_ || std::find(serverCaps_->begin(), serverCaps_->end(), c) != serverCaps_->end();
    };
    // The title and the body must read as the very text the person approves, on every server:
    // direction overrides and other invisible characters would act on the command beside the
    // Allow button, and a NUL would cut it short, so they are written out as the approval texts
    // show them. A server that reads markup in bodies would also show "<b>x</b>" as a bold x and
    // drop "<file>": there the body is escaped as markup on top. (A server that has not answered
    // is taken to read markup, as most do.)
    n.summary = ApprovalText::visibleEscapes(r.title);
    const std::string body = ApprovalText::visibleEscapes(
        r.subtitle.empty() ? r.body : r.body.empty() ? r.subtitle : r.subtitle + "\n" + r.body);
    n.body = has("body-markup") ? markupEscaped(body) : body;
    const bool inlineReply = serverCaps_ && has("inline-reply");
    n.actions.emplace_back(notifications::kDefaultActionKey, "Review");
    for (const auto& category : categories_) {
        if (category.identifier != r.categoryIdentifier) continue;
        for (const auto& a : category.actions) {
            if (a.textInputButton) {
                // A note needs somewhere to type it: only where the server offers an inline reply.
                if (!inlineReply) continue;
                n.actions.emplace_back(notifications::kInlineReplyActionKey, a.title);
                if (a.textInputPlaceholder) n.textHints["x-kde-reply-placeholder-text"] = *a.textInputPlaceholder;
                n.textHints["x-kde-reply-submit-button-text"] = *a.textInputButton;
                continue;
            }
            n.actions.emplace_back(a.identifier, a.title);
        }
    }
    if (!has("actions")) n.actions.clear();
    n.urgency = r.interruptionLevel == BannerLevel::timeSensitive ? notifications::Urgency::critical
                                                                  : notifications::Urgency::normal;
    n.suppressSound = !r.sound;
    if (r.sound) n.soundName = "message-new-instant";
    n.textHints["x-velko-identifier"] = r.identifier;
    n.textHints["x-velko-category"] = r.categoryIdentifier;
    n.textHints["x-velko-thread"] = r.threadIdentifier;
    if (r.relevanceScore) n.textHints["x-velko-relevance"] = decimal(*r.relevanceScore);
    // Banners follow the desktop's own expiry (banner or alert is the person's setting); the
    // request stays in the queue, the badge and the notch until it is answered.
    n.expireTimeout = -1;
    if (auto it = delivered_.find(r.identifier); it != delivered_.end()) n.replaces = it->second.server;
    return n;
}

void SystemApprovalNotificationCenter::add(const ApprovalNotificationRequest& request, Done completion) {
    const std::uint64_t token = ++nextAdd_;
    adding_[request.identifier] = Adding{token, std::nullopt};
    if (holding_) {
        held_.push_back(Held{request, token, std::move(completion)});
        awaitCapabilities();
        return;
    }
    send(request, token, std::move(completion));
}

void SystemApprovalNotificationCenter::send(const ApprovalNotificationRequest& request, std::uint64_t token,
                                            Done completion) {
    std::weak_ptr<SystemApprovalNotificationCenter> weak = weak_from_this();
    auto main = main_;
    const auto notification = notificationFor(request);
    adding_[request.identifier].replaces = notification.replaces;
    server_->notify(notification, [weak, main, token, identifier = request.identifier, userInfo = request.userInfo,
                                   completion = std::move(completion)](std::optional<ServerId> id) {
        main->async([weak, token, identifier, userInfo, completion, id] {
            if (auto self = weak.lock()) {
                if (id) {
                    self->added(identifier, token, *id, userInfo);
                } else if (auto it = self->adding_.find(identifier);
                           it != self->adding_.end() && it->second.token == token) {
                    self->adding_.erase(it);
                }
            }
            if (completion) completion();
        });
    });
}

// The server's id for an add comes back later than the add was made. Only the newest add of an
// identifier that was not removed meanwhile is kept; a notification the server made for an older
// or removed one is closed, or else nothing would ever take it off the screen.
void SystemApprovalNotificationCenter::added(const std::string& identifier, std::uint64_t token,
                                             const ServerId& serverId,
                                             const std::map<std::string, std::string>& userInfo) {
    auto it = adding_.find(identifier);
    if (it == adding_.end() || it->second.token != token) {
        // Superseded or removed. A newer add that replaces this very id takes care of it, and an
        // id already kept for the identifier is the newer one's.
        const bool replacedLater = it != adding_.end() && it->second.replaces == serverId;
        const auto kept = delivered_.find(identifier);
        if (!replacedLater && (kept == delivered_.end() || kept->second.server != serverId)) server_->close(serverId);
        return;
    }
    adding_.erase(it);
    auto& kept = delivered_[identifier];
    if (kept.server.id != 0 && kept.server != serverId) server_->close(kept.server);  // not replaced in place
    kept = Delivered{serverId, userInfo};
    saveRecord();
}

void SystemApprovalNotificationCenter::remove(const std::vector<std::string>& identifiers) {
    bool changed = false;
    for (const auto& identifier : identifiers) {
        adding_.erase(identifier);  // its server id is closed when it comes back
        auto it = delivered_.find(identifier);
        if (it == delivered_.end()) continue;
        server_->close(it->second.server);
        delivered_.erase(it);
        changed = true;
    }
    if (changed) saveRecord();
}

void SystemApprovalNotificationCenter::sweepDeliveredApprovals(Done completion) {
    std::vector<std::string> identifiers;
    for (const auto& [identifier, d] : delivered_) identifiers.push_back(identifier);
    for (const auto& [identifier, id] : earlierRun_) identifiers.push_back(identifier);
    const auto approvals = ApprovalLaunchSweep::identifiers(identifiers);
    std::erase_if(adding_,
                  [](const auto& entry) { return entry.first.rfind(ApprovalNotificationIds::prefix, 0) == 0; });
    for (const auto& identifier : approvals) {
        if (auto it = delivered_.find(identifier); it != delivered_.end()) {
            server_->close(it->second.server);
            delivered_.erase(it);
        }
    }
    // An id recorded without its server instance (a record of an older version) may be any
    // application's by now: it is left alone.
    for (const auto& [identifier, id] : earlierRun_)
        if (identifier.rfind(ApprovalNotificationIds::prefix, 0) == 0 && !id.instance.empty()) server_->close(id);
    earlierRun_.clear();
    saveRecord();
    main_->async([completion = std::move(completion)] {
        if (completion) completion();
    });
}

void SystemApprovalNotificationCenter::removeAllApprovals() { sweepDeliveredApprovals(nullptr); }

void SystemApprovalNotificationCenter::loadRecord() {
    if (!recordFile_) return;
    std::ifstream in(*recordFile_, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 1 << 20) return;
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("notifications") || !json["notifications"].is_array()) return;
    for (const auto& n : json["notifications"]) {
        if (!n.is_object() || !n.contains("identifier") || !n["identifier"].is_string() || !n.contains("server_id") ||
            !n["server_id"].is_number_unsigned())
            continue;
        const auto id = n["server_id"].get<std::uint64_t>();
        if (id == 0 || id > UINT32_MAX) continue;
        std::string instance;
        if (auto it = n.find("server_instance"); it != n.end() && it->is_string()) instance = it->get<std::string>();
        earlierRun_.emplace_back(n["identifier"].get<std::string>(),
                                 ServerId{static_cast<std::uint32_t>(id), instance});
    }
}

void SystemApprovalNotificationCenter::saveRecord() const {
    if (!recordFile_) return;
    nlohmann::json list = nlohmann::json::array();
    auto entry = [&](const std::string& identifier, const ServerId& id) {
        list.push_back({{"identifier", identifier}, {"server_id", id.id}, {"server_instance", id.instance}});
    };
    for (const auto& [identifier, id] : earlierRun_) entry(identifier, id);
    for (const auto& [identifier, d] : delivered_) entry(identifier, d.server);
    const std::string text = nlohmann::json{{"notifications", list}}.dump();
    const std::string tmp = *recordFile_ + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (written)
        std::rename(tmp.c_str(), recordFile_->c_str());
    else
        ::unlink(tmp.c_str());
}

// MARK: planner and budget

ApprovalNotificationPlanner::Plan ApprovalNotificationPlanner::plan(const ApprovalItem& item, ApprovalTimePoint now) {
    const std::string key = item.dedupKey();
    if (auto it = representative.find(key); it != representative.end() && it->second != item.id)
        return {Plan::Case::duplicate, it->second, 0};
    std::erase_if(sentAt, [&](ApprovalTimePoint t) { return (now - t).count() >= window; });
    if (static_cast<std::int64_t>(sentAt.size()) < maxPerWindow) {
        sentAt.push_back(now);
        representative[key] = item.id;
        return {Plan::Case::post, {}, 0};
    }
    summarised.insert(item.id);
    return {Plan::Case::summarise, {}, static_cast<std::int64_t>(summarised.size())};
}

std::optional<std::int64_t> ApprovalNotificationPlanner::resolved(const ApprovalItem& item) {
    if (auto it = representative.find(item.dedupKey()); it != representative.end() && it->second == item.id)
        representative.erase(it);
    if (summarised.erase(item.id) > 0) return static_cast<std::int64_t>(summarised.size());
    return std::nullopt;
}

bool BreakthroughBudget::take(const std::string& group, ApprovalTimePoint now) {
    std::erase_if(recent, [&](ApprovalTimePoint t) { return (now - t).count() >= 600.0; });
    if (auto it = lastByGroup.find(group); it != lastByGroup.end() && (now - it->second).count() < 60.0) {
        ++exhausted;
        return false;
    }
    if (recent.size() < 3) {
        lastByGroup[group] = now;
        recent.push_back(now);
        return true;
    }
    ++exhausted;
    return false;
}

// MARK: the notifier

std::shared_ptr<ApprovalNotifier> ApprovalNotifier::make(std::shared_ptr<ApprovalNotificationCenter> center,
                                                         ApprovalNotificationPlanner planner) {
    return std::shared_ptr<ApprovalNotifier>(new ApprovalNotifier(std::move(center), std::move(planner)));
}

ApprovalNotifier::ApprovalNotifier(std::shared_ptr<ApprovalNotificationCenter> center,
                                   ApprovalNotificationPlanner planner)
    : now(approvalNow), center_(std::move(center)), planner_(std::move(planner)) {}

void ApprovalNotifier::configure(bool guidance) {
    center_->setCategories(ApprovalNotificationContent::categories(guidance));
}

void ApprovalNotifier::requestAuthorization(std::function<void(bool)> completion) {
    center_->requestAuthorization(std::move(completion));
}

void ApprovalNotifier::fetchDeliverable(std::function<void(bool)> completion) {
    center_->fetchDeliverable(std::move(completion));
}

void ApprovalNotifier::requestArrived(const ApprovalItem& item, bool canAllow, ApprovalTimePoint now) {
    post(item, canAllow, now, false);
}

void ApprovalNotifier::requestBackfilled(const ApprovalItem& item, bool canAllow, ApprovalTimePoint now) {
    post(item, canAllow, now, true);
}

void ApprovalNotifier::addTombstone(const std::string& id) {
    if (!tombstones_.insert(id).second) return;
    tombstoneOrder_.push_back(id);
    if (tombstoneOrder_.size() > kMaxTombstones) {
        tombstones_.erase(tombstoneOrder_.front());
        tombstoneOrder_.erase(tombstoneOrder_.begin());
    }
}

void ApprovalNotifier::removeTombstone(const std::string& id) {
    if (tombstones_.erase(id) == 0) return;
    std::erase(tombstoneOrder_, id);
}

namespace {

std::string categoryFor(const ApprovalItem& item, bool canAllow) {
    if (item.allowOnToast && canAllow) return item.retry ? "VELKO_APPROVAL_RETRY" : "VELKO_APPROVAL";
    return item.retry ? "VELKO_APPROVAL_RETRY_REVIEW" : "VELKO_APPROVAL_REVIEW";
}

std::string threadFor(const ApprovalPresentation& p) {
    return "velko-approval." + (p.groupKey.empty() ? std::string("default") : p.groupKey);
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string joinNonEmpty(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += " · ";
        out += p;
    }
    return out;
}

}  // namespace

BannerContent ApprovalNotifier::bannerFor(const ApprovalItem& item, const ApprovalPresentation& p, bool canAllow,
                                          const std::string& subtitle, BannerLevel level) const {
    BannerContent b;
    b.title = redaction_ ? "Approval needed" : p.title;
    b.subtitle = redaction_ ? "" : subtitle;
    b.body = joinLines(p.lines);
    b.level = level;
    b.thread = threadFor(p);
    b.category = categoryFor(item, canAllow);
    b.relevance = p.relevance;
    return b;
}

void ApprovalNotifier::post(const ApprovalItem& item, bool canAllow, ApprovalTimePoint now, bool isReplay) {
    lastCanAllow_ = canAllow;
    removeTombstone(item.id);
    const auto plan = planner_.plan(item, now);
    if (plan.kind == ApprovalNotificationPlanner::Plan::Case::duplicate) {
        waitingDuplicates_[item.id] = item;
        return;
    }
    if (plan.kind == ApprovalNotificationPlanner::Plan::Case::summarise) {
        center_->add(ApprovalNotificationContent::waiting(plan.count, notchOn), nullptr);
        return;
    }
    if (!item.presentation) {
        addBanner(ApprovalNotificationContent::request(item, canAllow), item.id);
        return;
    }
    const ApprovalPresentation& p = *item.presentation;
    const bool breakthrough =
        capability_ == TimeSensitiveCapability::available && !item.retry && !isReplay && budget_.take(p.groupKey, now);
    BannerContent b = bannerFor(item, p, canAllow,
                                joinNonEmpty({p.whereText, p.deadline.empty() ? std::string() : "until " + p.deadline}),
                                breakthrough ? BannerLevel::timeSensitive : BannerLevel::active);
    if (isReplay) {
        b.sound = false;
    } else if (auto it = lastChime_.find(b.thread); it != lastChime_.end() && (now - it->second).count() < 10.0) {
        b.sound = false;
    } else {
        b.sound = true;
        lastChime_[b.thread] = now;
    }
    posted_[item.id] = b.level;
    addBanner(ApprovalNotificationContent::request(item, b, p.groupKey), item.id);
}

void ApprovalNotifier::addBanner(const ApprovalNotificationRequest& request, const std::string& id) {
    std::weak_ptr<ApprovalNotifier> weak = weak_from_this();
    center_->add(request, [weak, id] {
        auto self = weak.lock();
        if (self && self->tombstones_.count(id)) self->center_->remove({ApprovalNotificationIds::forRequest(id)});
    });
}

void ApprovalNotifier::requestGone(const ApprovalItem& item) {
    addTombstone(item.id);
    posted_.erase(item.id);
    updated_.erase(item.id);
    const bool wasHeld = waitingDuplicates_.erase(item.id) > 0;
    center_->remove({ApprovalNotificationIds::forRequest(item.id)});
    if (auto left = planner_.resolved(item)) {
        if (*left == 0)
            center_->remove({std::string(ApprovalNotificationIds::waiting)});
        else
            center_->add(ApprovalNotificationContent::waiting(*left, notchOn), nullptr);
    }
    if (wasHeld) return;
    const std::string key = item.dedupKey();
    const ApprovalItem* next = nullptr;
    for (const auto& [id, held] : waitingDuplicates_)
        if (held.dedupKey() == key && (!next || held.receivedAt < next->receivedAt)) next = &held;
    if (!next) return;
    const ApprovalItem promoted = *next;
    waitingDuplicates_.erase(promoted.id);
    post(promoted, lastCanAllow_, now(), true);
}

void ApprovalNotifier::tick(const std::vector<ApprovalItem>& items, bool canAllow, ApprovalTimePoint now) {
    for (const auto& item : items) {
        if (!item.presentation) continue;
        const auto level = posted_.find(item.id);
        if (level == posted_.end() || updated_.count(item.id) || tombstones_.count(item.id)) continue;
        const double remaining = (item.expiresAt - now).count();
        if (!(remaining > 0 && remaining <= 60.0)) continue;
        updated_.insert(item.id);
        const ApprovalPresentation& p = *item.presentation;
        const bool breakthrough = capability_ == TimeSensitiveCapability::available && !item.retry &&
                                  level->second == BannerLevel::timeSensitive && budget_.take(p.groupKey, now);
        BannerContent b = bannerFor(item, p, canAllow, joinNonEmpty({p.whereText, "under 1 min left"}),
                                    breakthrough ? BannerLevel::timeSensitive : BannerLevel::active);
        b.relevance = std::min(p.relevance + 0.1, 1.0);
        b.sound = false;
        addBanner(ApprovalNotificationContent::request(item, b, p.groupKey), item.id);
    }
}

void ApprovalNotifier::clearAll() {
    planner_.representative.clear();
    planner_.summarised.clear();
    posted_.clear();
    updated_.clear();
    waitingDuplicates_.clear();
    center_->removeAllApprovals();
}

void ApprovalNotifier::fetchCapabilities(std::function<void(std::optional<NotifyCapabilities>)> completion) {
    std::weak_ptr<ApprovalNotifier> weak = weak_from_this();
    center_->fetchCapabilities([weak, completion = std::move(completion)](NotifyCapabilities caps) {
        if (auto self = weak.lock()) {
            self->capability_ = caps.timeSensitive;
            caps.breakthroughBudgetExhausted = self->budget_.exhausted;
        }
        completion(caps);
    });
}

// MARK: muting

MutableApprovalNotifier::MutableApprovalNotifier(std::shared_ptr<ApprovalNotifying> inner)
    : now(approvalNow), inner_(std::move(inner)) {}

void MutableApprovalNotifier::requestArrived(const ApprovalItem& item, bool canAllow, ApprovalTimePoint at) {
    if (muted_) {
        suppressed_.emplace_back(item, canAllow);
        return;
    }
    inner_->requestArrived(item, canAllow, at);
}

void MutableApprovalNotifier::requestGone(const ApprovalItem& item) {
    std::erase_if(suppressed_, [&](const auto& p) { return p.first.id == item.id; });
    inner_->requestGone(item);
}

void MutableApprovalNotifier::clearAll() {
    suppressed_.clear();
    inner_->clearAll();
}

void MutableApprovalNotifier::setMuted(bool muted) {
    const bool unmuting = muted_ && !muted;
    muted_ = muted;
    if (!unmuting) return;
    auto replay = std::exchange(suppressed_, {});
    for (const auto& [item, canAllow] : replay) inner_->requestBackfilled(item, canAllow, now());
}

}  // namespace velko::agent
