#include "Approval/ApprovalPresentation.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "Approval/ApprovalJson.hpp"
#include "Approval/ApprovalText.hpp"

namespace velko::agent {
namespace {

using approvaljson::Json;
using approvaljson::WireObject;

bool same(std::string_view a, std::string_view b) { return ApprovalText::canonicallyEqual(a, b); }
bool same(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return ApprovalText::canonicallyEqualLists(a, b);
}

std::int64_t nonNegative(const std::optional<std::int64_t>& v) { return v && *v > 0 ? *v : 0; }

// The object under `key` of the frame body, or nullptr when the body is not an object, the key is
// absent or null, or its value is not an object.
const Json* topLevelObject(const Json& body, std::string_view key) {
    WireObject envelope(body, "envelope");
    const Json* inner = envelope.object(key);
    return envelope.failed() ? nullptr : inner;
}

// Reads a nested record of `parent`; the nested record's failure is the parent's.
template <typename F>
void readNested(WireObject& parent, std::string_view key, F&& read) {
    const Json* inner = parent.object(key);
    if (inner == nullptr) return;
    WireObject nested(*inner, std::string(key));
    read(nested);
    if (nested.failed()) parent.fail(*nested.failure());
}

ApprovalPresentation::Step readStep(WireObject& w) {
    ApprovalPresentation::Step s;
    s.text = w.text("text").value_or("");
    s.program = w.text("program").value_or("");
    s.argsCut = w.flag("args_cut").value_or(false);
    s.origin = w.text("origin").value_or("");
    s.via = w.text("via").value_or("");
    s.writes = w.texts("writes").value_or(std::vector<std::string>{});
    s.reads = w.text("reads").value_or("");
    s.count = nonNegative(w.integer("count"));
    s.gapBefore = nonNegative(w.integer("gap_before"));
    s.span = w.integers("span");
    s.heredoc = w.texts("heredoc").value_or(std::vector<std::string>{});
    s.heredocMore = nonNegative(w.integer("heredoc_more"));
    return s;
}

ApprovalPresentation::Field readField(WireObject& w) {
    ApprovalPresentation::Field f;
    f.key = w.text("key").value_or("");
    f.value = w.text("value").value_or("");
    f.nested = w.flag("nested").value_or(false);
    f.cut = w.flag("cut").value_or(false);
    return f;
}

// Reads every element of the list under `key` as an object record with `read`.
template <typename T, typename F>
std::vector<T> readList(WireObject& parent, std::string_view key, F&& read) {
    std::vector<T> out;
    const Json* list = parent.array(key);
    if (list == nullptr) return out;
    for (const auto& element : *list) {
        WireObject item(element, std::string(key));
        out.push_back(read(item));
        if (item.failed()) {
            parent.fail(*item.failure());
            return {};
        }
    }
    return out;
}

}  // namespace

bool ApprovalPresentation::Agent::operator==(const Agent& o) const {
    return same(display, o.display) && same(displayMid, o.displayMid) && same(label, o.label) && same(tier, o.tier);
}

bool ApprovalPresentation::Step::operator==(const Step& o) const {
    return same(text, o.text) && same(program, o.program) && argsCut == o.argsCut && same(origin, o.origin) &&
           same(via, o.via) && same(writes, o.writes) && same(reads, o.reads) && count == o.count &&
           gapBefore == o.gapBefore && span == o.span && same(heredoc, o.heredoc) && heredocMore == o.heredocMore;
}

bool ApprovalPresentation::Field::operator==(const Field& o) const {
    return same(key, o.key) && same(value, o.value) && nested == o.nested && cut == o.cut;
}

bool ApprovalPresentation::Enrich::operator==(const Enrich& o) const {
    return same(kind, o.kind) && steps == o.steps && stepsMore == o.stepsMore && same(whyPlain, o.whyPlain) &&
           same(notShown, o.notShown) && same(toolLabel, o.toolLabel) && fields == o.fields &&
           fieldsMore == o.fieldsMore;
}

bool ApprovalPresentation::operator==(const ApprovalPresentation& o) const {
    return pv == o.pv && same(title, o.title) && agent == o.agent && same(badgeClass, o.badgeClass) &&
           same(badgeText, o.badgeText) && same(commandText, o.commandText) && commandSpan == o.commandSpan &&
           same(why, o.why) && same(whereText, o.whereText) && same(notShown, o.notShown) &&
           same(holdReasonClass, o.holdReasonClass) && same(holdReason, o.holdReason) && same(lines, o.lines) &&
           same(deadline, o.deadline) && same(authReason, o.authReason) && same(redacted, o.redacted) &&
           same(retryNote, o.retryNote) && same(urgency, o.urgency) && relevance == o.relevance &&
           same(groupKey, o.groupKey) && same(groupLabel, o.groupLabel) && enrich == o.enrich;
}

std::optional<ApprovalPresentation> ApprovalPresentationDecoder::decode(std::string_view frameBody) {
    auto body = approvaljson::parseFrame(frameBody);
    if (!body) return std::nullopt;
    return decodeParsed(*body);
}

std::optional<ApprovalPresentation> ApprovalPresentationDecoder::decodeParsed(const Json& body) {
    const Json* object = topLevelObject(body, "presentation");
    if (object == nullptr) return std::nullopt;

    WireObject w(*object, "presentation");
    ApprovalPresentation p;
    const auto pv = w.integer("pv");
    const auto title = w.text("title");
    w.require("pv", pv);
    w.require("title", title);
    readNested(w, "agent", [&](WireObject& a) {
        p.agent.display = a.text("display").value_or("");
        p.agent.displayMid = a.text("display_mid").value_or("");
        p.agent.label = a.text("label").value_or("");
        p.agent.tier = a.text("tier").value_or("");
    });
    readNested(w, "badge", [&](WireObject& b) {
        p.badgeClass = b.text("class").value_or("");
        p.badgeText = b.text("text").value_or("");
    });
    readNested(w, "command", [&](WireObject& c) {
        p.commandText = c.text("text").value_or("");
        p.commandSpan = c.integers("span");
    });
    p.why = w.text("why").value_or("");
    p.whereText = w.text("where").value_or("");
    p.notShown = w.text("not_shown").value_or("");
    p.holdReasonClass = w.text("hold_reason_class").value_or("");
    p.holdReason = w.text("hold_reason").value_or("");
    p.lines = w.texts("lines").value_or(std::vector<std::string>{});
    p.deadline = w.text("deadline").value_or("");
    p.authReason = w.text("auth_reason").value_or("");
    p.redacted = w.text("redacted").value_or("");
    p.retryNote = w.text("retry_note").value_or("");
    p.urgency = w.text("urgency").value_or("");
    p.relevance = w.number("relevance").value_or(0.0);
    readNested(w, "group", [&](WireObject& g) {
        p.groupKey = g.text("key").value_or("");
        p.groupLabel = g.text("label").value_or("");
    });
    if (w.failed() || *pv != 1 || title->empty()) return std::nullopt;
    p.pv = 1;
    p.title = *title;
    p.enrich = decodeEnrichParsed(body);
    return p;
}

std::optional<ApprovalPresentation::Enrich> ApprovalPresentationDecoder::decodeEnrich(std::string_view frameBody) {
    auto body = approvaljson::parseFrame(frameBody);
    if (!body) return std::nullopt;
    return decodeEnrichParsed(*body);
}

std::optional<ApprovalPresentation::Enrich> ApprovalPresentationDecoder::decodeEnrichParsed(const Json& body) {
    const Json* presentation = topLevelObject(body, "presentation");
    if (presentation == nullptr) return std::nullopt;
    const Json* object = topLevelObject(*presentation, "enrich");
    if (object == nullptr) return std::nullopt;

    WireObject w(*object, "enrich");
    const auto v = w.integer("v");
    const auto kind = w.text("kind");
    w.require("v", v);
    w.require("kind", kind);
    ApprovalPresentation::Enrich e;
    e.steps = readList<ApprovalPresentation::Step>(w, "steps", readStep);
    e.stepsMore = nonNegative(w.integer("steps_more"));
    e.whyPlain = w.text("why_plain").value_or("");
    e.notShown = w.text("not_shown").value_or("");
    e.toolLabel = w.text("tool_label").value_or("");
    e.fields = readList<ApprovalPresentation::Field>(w, "fields", readField);
    e.fieldsMore = nonNegative(w.integer("fields_more"));
    if (w.failed() || *v != 1 || (*kind != "shell" && *kind != "tool")) return std::nullopt;
    e.kind = *kind;
    std::erase_if(e.steps, [](const ApprovalPresentation::Step& s) { return s.text.empty(); });
    if (e.kind == "shell" && e.steps.empty()) return std::nullopt;
    return e;
}

// MARK: local context

bool ApprovalLocalContext::operator==(const ApprovalLocalContext& o) const {
    return same(agentSays, o.agentSays) && same(youAsked, o.youAsked) && same(agentReason, o.agentReason);
}

std::optional<ApprovalLocalContext> ApprovalLocalContext::decode(std::string_view frameBody) {
    auto body = approvaljson::parseFrame(frameBody);
    if (!body) return std::nullopt;
    return decodeParsed(*body);
}

std::optional<ApprovalLocalContext> ApprovalLocalContext::decodeParsed(const Json& body) {
    const Json* object = topLevelObject(body, "local_context");
    if (object == nullptr) return std::nullopt;
    WireObject w(*object, "local_context");
    ApprovalLocalContext c;
    c.agentSays = w.text("agent_says").value_or("");
    c.youAsked = w.text("you_asked").value_or("");
    c.agentReason = w.text("agent_reason").value_or("");
    if (w.failed() || c.isEmpty()) return std::nullopt;
    return c;
}

std::vector<ApprovalLocalContext::Row> ApprovalLocalContext::rows() const {
    std::vector<Row> out;
    if (!youAsked.empty()) out.push_back({"From transcript (unverified)", youAsked});
    if (!agentReason.empty()) out.push_back({"Agent's reasoning", agentReason});
    if (!agentSays.empty()) out.push_back({"Agent's note", agentSays});
    return out;
}

// MARK: command view

std::string ApprovalCommandView::shellQuote(std::string_view word) {
    constexpr std::string_view kSafe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:,@%+";
    // Every safe character is ASCII, so a byte outside the set (also any byte of a non-ASCII
    // scalar) makes the word unsafe.
    if (!word.empty() && word.find_first_not_of(kSafe) == std::string_view::npos) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

std::optional<std::string> ApprovalCommandView::make(std::string_view frameBody) {
    auto body = approvaljson::parseFrame(frameBody);
    if (!body) return std::nullopt;
    return makeParsed(*body);
}

std::optional<std::string> ApprovalCommandView::makeParsed(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto input = body.find("tool_input");
    if (input == body.end() || !input->is_object()) return std::nullopt;

    std::optional<std::string> command;
    std::string commandKey;
    for (const char* key : {"command", "cmd"}) {
        const auto it = input->find(key);
        if (it == input->end()) continue;
        if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
            command = it->get<std::string>();
        } else if (it->is_array() && !it->empty() &&
                   std::all_of(it->begin(), it->end(), [](const Json& e) { return e.is_string(); })) {
            std::string joined;
            bool first = true;
            for (const auto& word : *it) {
                if (!first) joined.push_back(' ');
                first = false;
                joined += shellQuote(word.get_ref<const std::string&>());
            }
            command = std::move(joined);
        }
        if (command) {
            commandKey = key;
            break;
        }
    }
    if (!command) return std::nullopt;

    // The other keys in the order of their scalars after NFC normalisation (UTF-8 byte order is
    // scalar order).
    std::vector<std::pair<std::string, const Json*>> others;
    for (auto it = input->begin(); it != input->end(); ++it) {
        if (it.key() == commandKey || it.key() == "description") continue;
        others.emplace_back(it.key(), &it.value());
    }
    if (others.empty()) return command;
    std::vector<std::pair<std::string, std::size_t>> order;
    for (std::size_t i = 0; i < others.size(); ++i) order.emplace_back(ApprovalText::nfc(others[i].first), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string out = *command;
    out += '\n';
    for (const auto& [normal, index] : order) {
        const auto& [key, value] = others[index];
        out += '\n';
        out += key;
        out += ": ";
        out += value->is_string() ? value->get<std::string>() : approvaljson::writeCompact(*value);
    }
    return out;
}

// MARK: needle span

std::optional<NeedleSpan::Range> NeedleSpan::range(std::string_view text,
                                                   const std::optional<std::vector<std::int64_t>>& span) {
    if (!span || span->size() != 2) return std::nullopt;
    const std::int64_t start = (*span)[0], end = (*span)[1];
    if (start < 0 || start >= end) return std::nullopt;

    // Walk scalars as ICU reads them (an ill-formed sequence counts as one U+FFFD).
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    Range r;
    std::int32_t byte = 0;
    std::size_t utf16 = 0;
    for (std::int64_t scalar = 0;; ++scalar) {
        if (scalar == start) {
            r.begin = static_cast<std::size_t>(byte);
            r.utf16Begin = utf16;
        }
        if (scalar == end) {
            r.end = static_cast<std::size_t>(byte);
            r.utf16End = utf16;
            return r;
        }
        if (byte >= length) return std::nullopt;  // fewer scalars than `end`
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, byte, length, c);
        utf16 += U16_LENGTH(c);
    }
}

}  // namespace velko::agent
