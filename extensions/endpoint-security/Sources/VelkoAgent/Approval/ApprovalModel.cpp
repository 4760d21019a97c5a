#include "Approval/ApprovalModel.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace velko::agent {
namespace {

bool same(const std::string& a, const std::string& b) { return ApprovalText::canonicallyEqual(a, b); }
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return ApprovalText::canonicallyEqualOptional(a, b);
}
bool is(std::string_view text, std::string_view fixed) { return ApprovalText::canonicallyEqual(text, fixed); }

// The first character of the word in upper case and the rest in lower case (root locale, so
// the result does not depend on the user's language settings).
std::string capitalizedWord(const std::string& word) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(word);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::int32_t firstEnd = text.length() > 0 ? 1 : 0;
    if (U_SUCCESS(status) && it) {
        it->setText(text);
        it->first();
        const std::int32_t next = it->next();
        if (next != icu::BreakIterator::DONE) firstEnd = next;
    }
    icu::UnicodeString head(text, 0, firstEnd), tail(text, firstEnd);
    head.toUpper(icu::Locale::getRoot());
    tail.toLower(icu::Locale::getRoot());
    std::string out;
    (head + tail).toUTF8String(out);
    return out;
}

bool isWordSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string capitalizedWords(std::string_view text) {
    std::string out, word;
    for (char c : text) {
        if (isWordSeparator(c)) {
            out += capitalizedWord(word);
            word.clear();
            out.push_back(c);
        } else {
            word.push_back(c);
        }
    }
    return out + capitalizedWord(word);
}

std::string decimal(std::int64_t n) { return std::to_string(n); }

// The ceiling of the remaining seconds as a whole number; NaN counts as expired and very large
// values are held far below the integer's range.
std::int64_t wholeSeconds(double remaining) {
    if (std::isnan(remaining)) return 0;
    const double limit = 1e15;
    return static_cast<std::int64_t>(std::ceil(std::clamp(remaining, -limit, limit)));
}

std::string plural(std::int64_t n, const char* one, const char* many) {
    return n == 1 ? std::string("1 ") + one : decimal(n) + " " + many;
}

double secondsBetween(ApprovalTimePoint later, ApprovalTimePoint earlier) { return (later - earlier).count(); }

}  // namespace

// MARK: item and queue

ApprovalItem::ApprovalItem(const ApprovalRequest& r, ApprovalTimePoint received)
    : id(r.id),
      summary(r.summary),
      detail(r.detail),
      tool(r.tool),
      harness(r.harness),
      cwd(r.cwd),
      rule(r.rule),
      expiresAt(r.expiresAt),
      allowOnToast(r.allowOnToast),
      permissionMode(r.permissionMode),
      retry(r.retry),
      receivedAt(received),
      page1(r.page1),
      presentation(r.presentation),
      issuedAt(r.issuedAt),
      windowMS(r.windowMS),
      localContext(r.localContext) {}

std::string ApprovalItem::dedupKey() const {
    const std::string nul(1, '\0');
    return tool + nul + harness + nul + summary + nul + cwd + nul + rule;
}

bool ApprovalItem::operator==(const ApprovalItem& o) const {
    return same(id, o.id) && same(summary, o.summary) && same(detail, o.detail) && same(tool, o.tool) &&
           same(harness, o.harness) && same(cwd, o.cwd) && same(rule, o.rule) && expiresAt == o.expiresAt &&
           allowOnToast == o.allowOnToast && same(permissionMode, o.permissionMode) && retry == o.retry &&
           receivedAt == o.receivedAt && page1 == o.page1 && presentation == o.presentation && issuedAt == o.issuedAt &&
           windowMS == o.windowMS && localContext == o.localContext;
}

std::optional<ApprovalItem> ApprovalQueue::remove(std::string_view id) {
    const auto it = std::find_if(items.begin(), items.end(), [&](const ApprovalItem& i) { return is(i.id, id); });
    if (it == items.end()) return std::nullopt;
    ApprovalItem removed = std::move(*it);
    items.erase(it);
    return removed;
}

std::vector<ApprovalItem> ApprovalQueue::pruneExpired(ApprovalTimePoint now, double grace) {
    std::vector<ApprovalItem> expired;
    for (const auto& item : items)
        if (item.expiresAt + std::chrono::duration<double>(grace) < now) expired.push_back(item);
    std::erase_if(items, [&](const ApprovalItem& item) {
        return std::any_of(expired.begin(), expired.end(), [&](const ApprovalItem& e) { return is(e.id, item.id); });
    });
    return expired;
}

// MARK: store

ApprovalStore::ApprovalStore() {
    auto forward = [this](const auto&) { changed_.emit(); };
    forwarding_.push_back(items.subscribe(forward));
    forwarding_.push_back(detail.subscribe(forward));
    forwarding_.push_back(connection.subscribe(forward));
    forwarding_.push_back(canAllow.subscribe(forward));
    forwarding_.push_back(denyOnlyReason.subscribe(forward));
    forwarding_.push_back(guidanceEnabled.subscribe(forward));
    forwarding_.push_back(busy.subscribe(forward));
    forwarding_.push_back(notice.subscribe(forward));
}

platform::Subscription ApprovalStore::subscribe(std::function<void()> onChange) {
    return changed_.subscribe([onChange = std::move(onChange)] { onChange(); });
}

// MARK: wording

std::string ApprovalCopy::title(std::string_view tool) {
    if (is(tool, "Bash")) return "Your agent wants to run a command";
    for (std::string_view edit : {"Write", "Edit", "MultiEdit", "NotebookEdit"})
        if (is(tool, edit)) return "Your agent wants to change a file";
    if (is(tool, "Read")) return "Your agent wants to read a file";
    if (tool.empty()) return "Your agent wants to act";
    return "Your agent wants to use " + std::string(tool);
}

std::string ApprovalCopy::harnessName(std::string_view harness) {
    if (is(harness, "claude-code")) return "Claude Code";
    if (is(harness, "cursor")) return "Cursor";
    if (is(harness, "codex-cli") || is(harness, "codex")) return "Codex CLI";
    if (is(harness, "copilot-vscode")) return "Copilot (VS Code)";
    if (harness.empty()) return "Your agent";
    return std::string(harness);
}

std::string ApprovalCopy::resolvedText(std::string_view status, const std::optional<std::string>& reason) {
    if (is(status, "approved") || is(status, "consumed")) return "Allowed";
    if (is(status, "denied")) return "Denied";
    if (is(status, "expired")) return "Timed out \u2014 refused";
    if (is(status, "cancelled"))
        return reason && is(*reason, "session_denied_all") ? "Denied with the rest of its session" : "Cancelled";
    return capitalizedWords(status);
}

std::string ApprovalCopy::afterAllow(bool retry, const std::optional<std::string>& permissionMode,
                                     std::string_view harness) {
    if (retry) return "Allowed once. Ask your agent to retry.";
    if (permissionMode && is(*permissionMode, "default")) {
        const std::string name = harness.empty() || is(harness, "claude-code") ? "Claude Code" : harnessName(harness);
        return "Allowed. " + name + " may ask you to confirm once more.";
    }
    return "Allowed.";
}

// MARK: sections

std::vector<ApprovalQueueSection> ApprovalQueueGrouping::sections(const std::vector<ApprovalItem>& items) {
    struct Open {
        std::string normalKey;  // canonical form, so equivalent keys meet in one section
        ApprovalQueueSection section;
        double relevance = -std::numeric_limits<double>::infinity();
    };
    std::vector<Open> open;
    for (const auto& item : items) {
        const auto& p = item.presentation;
        const std::string key = p ? (p->groupKey.empty() ? "default" : p->groupKey) : "legacy:" + item.harness;
        const std::string normalKey = ApprovalText::nfc(key);
        auto it = std::find_if(open.begin(), open.end(), [&](const Open& o) { return o.normalKey == normalKey; });
        if (it == open.end()) {
            Open o;
            o.normalKey = normalKey;
            o.section.key = key;
            const std::string label =
                p ? (p->groupLabel.empty() ? p->agent.label : p->groupLabel) : ApprovalCopy::harnessName(item.harness);
            o.section.label = ApprovalText::oneLine(label, 80);
            o.section.verified = p && p->agent.tier == "verified";
            open.push_back(std::move(o));
            it = open.end() - 1;
        }
        it->section.items.push_back(item);
        it->relevance = std::max(it->relevance, p ? p->relevance : 0.0);
    }
    for (auto& o : open) {
        std::stable_sort(o.section.items.begin(), o.section.items.end(),
                         [](const ApprovalItem& a, const ApprovalItem& b) { return a.expiresAt < b.expiresAt; });
    }
    std::stable_sort(open.begin(), open.end(), [](const Open& a, const Open& b) {
        if (a.relevance != b.relevance) return a.relevance > b.relevance;
        return a.section.items.front().expiresAt < b.section.items.front().expiresAt;
    });
    std::vector<ApprovalQueueSection> out;
    out.reserve(open.size());
    for (auto& o : open) out.push_back(std::move(o.section));
    return out;
}

// MARK: row

ApprovalQueueRow::ApprovalQueueRow(const ApprovalItem& item)
    : id(item.id), offersNote(!item.retry), offersAllow(false) {
    constexpr std::int64_t kMax = 160;
    if (!item.presentation) {
        command = ApprovalText::oneLine(item.summary, kMax);
        whereText = ApprovalText::oneLine(item.cwd, kMax);
        return;
    }
    const ApprovalPresentation& p = *item.presentation;
    if (!p.badgeText.empty()) badge = ApprovalText::oneLine(p.badgeText, kMax);
    command = ApprovalText::oneLine(p.commandText, kMax);
    if (command == p.commandText) commandSpan = NeedleSpan::range(command, p.commandSpan);
    whereText = ApprovalText::oneLine(p.whereText, kMax);
    constexpr std::string_view kMarker = "Rule: ";
    if (const auto at = p.why.find(kMarker); at != std::string::npos)
        ruleTitle = ApprovalText::oneLine(std::string_view(p.why).substr(at + kMarker.size()), kMax);
}

// MARK: badge and countdowns

ApprovalStatusBadge ApprovalStatusBadge::make(const std::vector<ApprovalItem>& items, ApprovalTimePoint now) {
    ApprovalStatusBadge badge;
    if (items.empty()) {
        badge.accessibilityLabel = "No approvals waiting";
        return badge;
    }
    double soonest = std::numeric_limits<double>::infinity();
    for (const auto& item : items) {
        soonest = std::min(soonest, secondsBetween(item.expiresAt, now));
        if (item.presentation && item.presentation->urgency == "high") badge.urgent = true;
    }
    const auto n = static_cast<std::int64_t>(items.size());
    badge.ticking = soonest < 60;
    badge.title = decimal(n);
    badge.accessibilityLabel = n == 1 ? "1 approval waiting" : decimal(n) + " approvals waiting";
    if (badge.ticking) {
        badge.title += " \u00B7 " + ApprovalCountdownFormat::compact(soonest);
        badge.accessibilityLabel += ", soonest expires in under a minute";
    }
    return badge;
}

std::string ApprovalCountdownFormat::compact(double remaining) {
    const std::int64_t s = wholeSeconds(remaining);
    if (s < 1) return "Expired";
    if (s < 60) return decimal(s) + "s";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return buf;
}

std::string ApprovalCountdownFormat::spoken(double remaining) {
    const std::int64_t s = wholeSeconds(remaining);
    if (s < 1) return "expired";
    const std::string seconds = plural(s % 60, "second", "seconds");
    if (s < 60) return seconds + " left";
    const std::string minutes = plural(s / 60, "minute", "minutes");
    if (s % 60 == 0) return minutes + " left";
    return minutes + " " + seconds + " left";
}

}  // namespace velko::agent
