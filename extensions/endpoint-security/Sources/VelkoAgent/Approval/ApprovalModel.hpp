#pragma once
// The approval side's model: the observable store every approval surface draws from, the queue
// item made from each incoming request, the coordinator's queue, the fixed wording of approvals,
// and the texts made from the queue (sections and rows of the queue view, the menu-bar badge,
// the countdowns). Plain values and pure functions, except the store, which lives on the main
// thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Approval/ApprovalFrames.hpp"
#include "Approval/ApprovalPresentation.hpp"
#include "Approval/ApprovalText.hpp"
#include "velko/platform/Observable.hpp"

namespace velko::agent {

// One queued approval: the request's fields without what only a full request carries
// (pretty tool input, challenge, detail cwd, command view), plus when it arrived.
struct ApprovalItem {
    std::string id;
    std::string summary;
    std::string detail;
    std::string tool;
    std::string harness;
    std::string cwd;
    std::string rule;
    ApprovalTimePoint expiresAt;
    bool allowOnToast = false;
    std::optional<std::string> permissionMode;
    bool retry = false;
    ApprovalTimePoint receivedAt;
    ApprovalPage1 page1;
    std::optional<ApprovalPresentation> presentation;
    std::optional<ApprovalTimePoint> issuedAt;
    std::optional<std::int64_t> windowMS;
    std::optional<ApprovalLocalContext> localContext;

    ApprovalItem() = default;
    ApprovalItem(const ApprovalRequest& request, ApprovalTimePoint receivedAt);

    // tool, harness, summary, cwd and rule joined by U+0000: items with equal keys are
    // duplicates for the notifier.
    std::string dedupKey() const;
    // All 17 fields; texts compare as canonical equivalents, times exactly.
    bool operator==(const ApprovalItem&) const;
};

// The coordinator's queue, in arrival order.
struct ApprovalQueue {
    std::vector<ApprovalItem> items;

    // Removes and returns the first item with the id; nothing (and no change) when none has it.
    std::optional<ApprovalItem> remove(std::string_view id);
    // Removes every item whose expiry plus `grace` seconds lies strictly before `now`, and
    // returns them in queue order.
    std::vector<ApprovalItem> pruneExpired(ApprovalTimePoint now, double grace);
};

// The observable approval state. Main thread only. Every assignment of a field is announced to
// the field's own subscribers and to the store's, also when the value does not change; the
// announcement comes right after the value is stored, so observers read the new state.
//
// The coordinator writes every field (the controller sets `connection` to connected); the
// approval views clear `detail` and `notice`, and the notch panel clears `notice`.
class ApprovalStore {
public:
    class Connection {
    public:
        static Connection offline(std::string reason) { return Connection(false, std::move(reason)); }
        static Connection connected() { return Connection(true, {}); }
        bool isConnected() const { return connected_; }
        // The offline reason; empty when connected.
        const std::string& reason() const { return reason_; }
        bool operator==(const Connection&) const = default;

    private:
        Connection(bool connected, std::string reason) : connected_(connected), reason_(std::move(reason)) {}
        bool connected_;
        std::string reason_;
    };

    ApprovalStore();
    ApprovalStore(const ApprovalStore&) = delete;
    ApprovalStore& operator=(const ApprovalStore&) = delete;

    platform::Observable<std::vector<ApprovalItem>> items;        // the queue as last published
    platform::Observable<std::optional<ApprovalRequest>> detail;  // the request fetched in full, never with a challenge
    platform::Observable<Connection> connection{Connection::offline("Starting")};
    platform::Observable<bool> canAllow{false};
    platform::Observable<std::optional<std::string>> denyOnlyReason;
    platform::Observable<bool> guidanceEnabled{false};
    platform::Observable<std::set<std::string>> busy;  // ids with an operation in flight
    platform::Observable<std::optional<std::string>> notice;

    // Called after every assignment of any field.
    [[nodiscard]] platform::Subscription subscribe(std::function<void()> onChange);

private:
    platform::Signal<> changed_;
    std::vector<platform::Subscription> forwarding_;
};

// The user-visible wording of approvals.
struct ApprovalCopy {
    // The headline of a request: "Your agent wants to run a command" and its kin.
    static std::string title(std::string_view tool);
    // The display name of a harness id ("claude-code" is "Claude Code"); unknown ids unchanged.
    static std::string harnessName(std::string_view harness);
    // The notice for a request resolved while the user was acting on it.
    static std::string resolvedText(std::string_view status, const std::optional<std::string>& reason);
    // The notice after the daemon accepted an allow.
    static std::string afterAllow(bool retry, const std::optional<std::string>& permissionMode,
                                  std::string_view harness);
};

// MARK: queue texts

struct ApprovalQueueSection {
    std::string key;
    std::string label;  // one line, at most 80 characters
    bool verified = false;
    std::vector<ApprovalItem> items;  // soonest expiry first
    bool operator==(const ApprovalQueueSection&) const = default;
};

struct ApprovalQueueGrouping {
    // The queue grouped by presentation group (or harness, without presentation), sections by
    // highest relevance, then soonest expiry, then first seen.
    static std::vector<ApprovalQueueSection> sections(const std::vector<ApprovalItem>& items);
};

// The texts of one row of the queue view.
struct ApprovalQueueRow {
    std::string id;
    std::optional<std::string> badge;
    std::string command;
    std::optional<NeedleSpan::Range> commandSpan;  // only when one-lining left the command unchanged
    std::string whereText;
    std::string ruleTitle;
    bool offersNote = false;
    bool offersAllow = false;

    explicit ApprovalQueueRow(const ApprovalItem& item);
    bool operator==(const ApprovalQueueRow&) const = default;
};

// The badge next to the menu-bar icon.
struct ApprovalStatusBadge {
    std::string title;
    bool urgent = false;
    bool ticking = false;
    std::string accessibilityLabel;

    static ApprovalStatusBadge make(const std::vector<ApprovalItem>& items, ApprovalTimePoint now);
    bool operator==(const ApprovalStatusBadge&) const = default;
};

// Countdown texts from the remaining seconds (a finite number; negative once expired).
struct ApprovalCountdownFormat {
    static std::string compact(double remaining);  // "Expired", "45s", "2:05"
    static std::string spoken(double remaining);   // "expired", "2 minutes 5 seconds left"
};

}  // namespace velko::agent
