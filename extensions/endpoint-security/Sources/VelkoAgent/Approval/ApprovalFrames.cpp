#include "Approval/ApprovalFrames.hpp"

#include "Approval/ApprovalJson.hpp"
#include "velko/platform/Crypto.hpp"

namespace velko::agent {
namespace {

using approvaljson::Json;
using approvaljson::WireObject;

bool same(const std::string& a, const std::string& b) { return ApprovalText::canonicallyEqual(a, b); }
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return ApprovalText::canonicallyEqualOptional(a, b);
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::string base64(const ApprovalBytes& bytes) { return platform::crypto::base64Encode(bytes); }

std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    out.append(text);
    out += '"';
    return out;
}

Json capsJson(const ApprovalNotifyCapsWire& caps) {
    return Json{{"alert_style", caps.alertStyle},
                {"breakthrough_budget_exhausted", caps.breakthroughBudgetExhausted},
                {"previews", caps.previews},
                {"sound", caps.sound},
                {"time_sensitive", caps.timeSensitive}};
}

Json helloJson(const ApprovalHelloFrame& f) {
    Json j = Json::object();
    j["type"] = ApprovalHelloFrame::type;
    j["v"] = ApprovalHelloFrame::v;
    if (f.nonce) j["nonce"] = base64(*f.nonce);
    j["helper_version"] = f.helperVersion;
    if (f.presenceKey) {
        Json key = {{"alg", f.presenceKey->alg}, {"public", base64(f.presenceKey->publicKey)}};
        if (f.presenceKey->attestation) key["attestation"] = base64(*f.presenceKey->attestation);
        j["presence_key"] = std::move(key);
    }
    j["notifications_deliverable"] = f.notificationsDeliverable;
    if (f.notifyCaps) j["notify_caps"] = capsJson(*f.notifyCaps);
    return j;
}

Json decideJson(const ApprovalDecideFrame& f) {
    Json j = {{"type", ApprovalDecideFrame::type}, {"id", f.id}, {"action", ApprovalWire::text(f.action)}};
    if (f.guidance) j["guidance"] = *f.guidance;
    if (f.proof) j["proof"] = Json{{"alg", f.proof->alg}, {"sig", base64(f.proof->sig)}};
    return j;
}

Json outboundJson(const ApprovalOutbound::Value& value) {
    struct Visitor {
        Json operator()(const ApprovalOutbound::Hello& h) const { return helloJson(h.frame); }
        Json operator()(const ApprovalOutbound::Get& g) const { return Json{{"id", g.id}, {"type", "get"}}; }
        Json operator()(const ApprovalOutbound::Decide& d) const { return decideJson(d.frame); }
        Json operator()(const ApprovalOutbound::Status& s) const {
            return Json{{"notifications_deliverable", s.notificationsDeliverable}, {"type", "status"}};
        }
        Json operator()(const ApprovalOutbound::StatusCaps& s) const {
            return Json{{"notifications_deliverable", s.notificationsDeliverable},
                        {"notify_caps", capsJson(s.caps)},
                        {"type", "status"}};
        }
    };
    return std::visit(Visitor{}, value);
}

void appendLength(std::string& out, std::size_t n) {
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
}

std::optional<std::string> prettyToolInputOf(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find("tool_input");
    if (it == body.end() || it->is_null() || approvaljson::isTooDeep(*it)) return std::nullopt;
    return ApprovalText::visibleEscapes(approvaljson::writePretty(*it));
}

ApprovalFrameResult<ApprovalInbound> decodeWelcome(const Json& body) {
    WireObject w(body, "welcome");
    const auto v = w.integer("v");
    ApprovalWelcome welcome;
    welcome.enrolled = w.flag("enrolled").value_or(false);
    welcome.denyOnlyReason = nonEmpty(w.text("deny_only_reason"));
    welcome.guidance = w.flag("guidance").value_or(false);
    welcome.lockScreenRedaction = w.flag("lock_screen_redaction").value_or(true);
    if (w.failed()) return ApprovalFrameError::malformed(*w.failure());
    if (v && *v != 1)
        return ApprovalFrameError::malformed("welcome v" + std::to_string(*v) + ", this helper speaks v1");
    return ApprovalInbound{welcome};
}

ApprovalFrameResult<ApprovalInbound> decodeRequest(const Json& body, const std::string& type) {
    const bool full = type == "request_full";
    WireObject w(body, type);
    ApprovalRequest r;
    const auto id = w.text("id");
    w.require("id", id);
    r.summary = w.text("summary").value_or("");
    r.detail = w.text("detail").value_or("");
    r.tool = w.text("tool").value_or("");
    r.harness = w.text("harness").value_or("");
    r.cwd = w.text("cwd").value_or("");
    r.rule = w.text("rule").value_or("");
    const auto expiresAt = w.text("expires_at");
    w.require("expires_at", expiresAt);
    r.allowOnToast = w.flag("allow_on_toast").value_or(false);
    r.permissionMode = nonEmpty(w.text("permission_mode"));
    r.retry = w.flag("retry").value_or(false);
    auto challenge = w.base64("challenge");
    r.page1.agentLabel = nonEmpty(w.text("agent_label"));
    r.page1.binary = nonEmpty(w.text("binary"));
    r.page1.argvHead = nonEmpty(w.text("argv_head"));
    r.page1.verbClass = nonEmpty(w.text("verb_class"));
    if (auto more = w.integer("more_commands"); more && *more >= 1) r.page1.moreCommands = more;
    if (auto opaque = w.texts("opaque"); opaque && !opaque->empty()) r.page1.opaque = std::move(opaque);
    r.page1.ruleTitle = nonEmpty(w.text("rule_title"));
    r.page1.ruleReason = nonEmpty(w.text("rule_reason"));
    r.page1.matchedOn = nonEmpty(w.text("matched_on"));
    const auto issuedAt = w.text("issued_at");
    if (auto window = w.integer("window_ms"); window && *window > 0) r.windowMS = window;
    auto detailCwd = nonEmpty(w.text("detail_cwd"));
    if (w.failed()) return ApprovalFrameError::malformed(*w.failure());

    auto expires = ApprovalTime::parseRFC3339(*expiresAt);
    if (!expires) return ApprovalFrameError::malformed("expires_at " + *expiresAt + " is not RFC 3339");
    r.id = *id;
    r.expiresAt = *expires;
    if (full) {
        r.toolInputPretty = prettyToolInputOf(body);
        r.challenge = std::move(challenge);
        r.detailCwd = std::move(detailCwd);
        r.commandView = ApprovalCommandView::makeParsed(body);
    }
    r.presentation = ApprovalPresentationDecoder::decodeParsed(body);
    if (issuedAt) r.issuedAt = ApprovalTime::parseRFC3339(*issuedAt);
    r.localContext = ApprovalLocalContext::decodeParsed(body);
    if (full) return ApprovalInbound{ApprovalInbound::RequestFull{std::move(r)}};
    return ApprovalInbound{ApprovalInbound::Request{std::move(r)}};
}

ApprovalFrameResult<ApprovalInbound> decodeResolved(const Json& body) {
    WireObject w(body, "resolved");
    const auto id = w.text("id");
    const auto status = w.text("status");
    w.require("id", id);
    w.require("status", status);
    auto reason = nonEmpty(w.text("reason"));
    if (w.failed()) return ApprovalFrameError::malformed(*w.failure());
    return ApprovalInbound{ApprovalResolved{*id, *status, std::move(reason)}};
}

ApprovalFrameResult<ApprovalInbound> decodeDecideResult(const Json& body) {
    WireObject w(body, "decide_result");
    const auto id = w.text("id");
    w.require("id", id);
    const bool ok = w.flag("ok").value_or(false);
    auto error = nonEmpty(w.text("error"));
    if (w.failed()) return ApprovalFrameError::malformed(*w.failure());
    return ApprovalInbound{ApprovalDecideResult{*id, ok, std::move(error)}};
}

ApprovalFrameResult<ApprovalInbound> decodeError(const Json& body) {
    WireObject w(body, "error");
    ApprovalErrorFrame e;
    e.id = nonEmpty(w.text("id"));
    e.error = w.text("error").value_or("unspecified error");
    if (w.failed()) return ApprovalFrameError::malformed(*w.failure());
    return ApprovalInbound{std::move(e)};
}

}  // namespace

// MARK: errors and framing

std::string ApprovalFrameError::describe() const {
    switch (case_) {
        case Case::badLength: return "badLength(" + std::to_string(length_) + ")";
        case Case::tooLargeToSend: return "tooLargeToSend(" + std::to_string(length_) + ")";
        case Case::malformed: return "malformed(" + inQuotes(text_) + ")";
    }
    return "malformed(" + inQuotes(text_) + ")";
}

void ApprovalFrameReader::append(std::span<const std::uint8_t> bytes) {
    append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void ApprovalFrameReader::append(std::string_view bytes) {
    // Drop what was handed out before growing, so the buffer holds at most one partial frame
    // and one read.
    if (consumed_ > 0) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    buffer_.append(bytes);
}

ApprovalFrameResult<std::optional<std::string>> ApprovalFrameReader::next() {
    const std::size_t available = buffered();
    if (available < 4) return std::optional<std::string>{};
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_);
    const std::uint32_t n =
        (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    if (n == 0 || n > maxFrame_) return ApprovalFrameError::badLength(n);
    if (available < 4 + std::size_t{n}) return std::optional<std::string>{};
    std::string body = buffer_.substr(consumed_ + 4, n);
    consumed_ += 4 + std::size_t{n};
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    }
    return std::optional<std::string>(std::move(body));
}

std::string_view ApprovalWire::text(Action action) {
    switch (action) {
        case Action::allow: return "allow";
        case Action::deny: return "deny";
        case Action::denySession: return "deny_session";
    }
    return "deny";
}

std::optional<ApprovalWire::Action> ApprovalWire::action(std::string_view text) {
    if (text == "allow") return Action::allow;
    if (text == "deny") return Action::deny;
    if (text == "deny_session") return Action::denySession;
    return std::nullopt;
}

std::string ApprovalOutbound::jsonBody() const { return approvaljson::writeCompact(outboundJson(value)); }

ApprovalFrameResult<std::string> ApprovalFraming::encode(const ApprovalOutbound& frame) {
    const std::string body = frame.jsonBody();
    if (body.size() > kMaxOutboundBody)
        return ApprovalFrameError::tooLargeToSend(static_cast<std::int64_t>(body.size()));
    std::string framed;
    framed.reserve(4 + body.size());
    appendLength(framed, body.size());
    framed += body;
    return framed;
}

// MARK: inbound

ApprovalFrameResult<ApprovalInbound> ApprovalInboundDecoder::decode(std::string_view bodyText) {
    const auto body = approvaljson::parseFrame(bodyText);
    const auto noType = ApprovalFrameError::malformed("frame has no type");
    if (!body || !body->is_object()) return noType;
    const auto typeIt = body->find("type");
    if (typeIt == body->end() || !typeIt->is_string()) return noType;
    const std::string type = typeIt->get<std::string>();

    if (type == "welcome") return decodeWelcome(*body);
    if (type == "request" || type == "request_full") return decodeRequest(*body, type);
    if (type == "resolved") return decodeResolved(*body);
    if (type == "decide_result") return decodeDecideResult(*body);
    if (type == "error") return decodeError(*body);
    return ApprovalInbound{ApprovalInbound::Unknown{type}};
}

std::optional<std::string> ApprovalInboundDecoder::prettyToolInput(std::string_view bodyText) {
    const auto body = approvaljson::parseFrame(bodyText);
    if (!body) return std::nullopt;
    return prettyToolInputOf(*body);
}

// MARK: records

std::string ApprovalRequest::consequenceKey() const {
    const std::string nul(1, '\0');
    std::string opaqueJoined;
    if (page1.opaque) {
        for (std::size_t i = 0; i < page1.opaque->size(); ++i) {
            if (i > 0) opaqueJoined += ',';
            opaqueJoined += (*page1.opaque)[i];
        }
    }
    const std::string pretty = toolInputPretty.value_or("");
    const std::string moreCommands = std::to_string(page1.moreCommands.value_or(0));
    const std::string_view parts[] = {
        tool,
        harness,
        summary,
        detail,
        cwd,
        rule,
        pretty,
        page1.binary ? std::string_view(*page1.binary) : std::string_view(),
        page1.argvHead ? std::string_view(*page1.argvHead) : std::string_view(),
        page1.verbClass ? std::string_view(*page1.verbClass) : std::string_view(),
        page1.ruleReason ? std::string_view(*page1.ruleReason) : std::string_view(),
        moreCommands,
        opaqueJoined,
        presentation ? std::string_view(presentation->title) : std::string_view(),
        presentation ? std::string_view(presentation->commandText) : std::string_view(),
        presentation ? std::string_view(presentation->authReason) : std::string_view(),
    };
    std::string key;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        if (i > 0) key += nul;
        key += parts[i];
    }
    return key;
}

bool ApprovalPage1::operator==(const ApprovalPage1& o) const {
    return same(agentLabel, o.agentLabel) && same(binary, o.binary) && same(argvHead, o.argvHead) &&
           same(verbClass, o.verbClass) && moreCommands == o.moreCommands &&
           ApprovalText::canonicallyEqualOptionalLists(opaque, o.opaque) && same(ruleTitle, o.ruleTitle) &&
           same(ruleReason, o.ruleReason) && same(matchedOn, o.matchedOn);
}

bool ApprovalRequest::operator==(const ApprovalRequest& o) const {
    return same(id, o.id) && same(summary, o.summary) && same(detail, o.detail) && same(tool, o.tool) &&
           same(harness, o.harness) && same(cwd, o.cwd) && same(rule, o.rule) && expiresAt == o.expiresAt &&
           allowOnToast == o.allowOnToast && same(permissionMode, o.permissionMode) && retry == o.retry &&
           same(toolInputPretty, o.toolInputPretty) && challenge == o.challenge && page1 == o.page1 &&
           presentation == o.presentation && issuedAt == o.issuedAt && windowMS == o.windowMS &&
           same(detailCwd, o.detailCwd) && localContext == o.localContext && same(commandView, o.commandView);
}

bool ApprovalWelcome::operator==(const ApprovalWelcome& o) const {
    return enrolled == o.enrolled && same(denyOnlyReason, o.denyOnlyReason) && guidance == o.guidance &&
           lockScreenRedaction == o.lockScreenRedaction;
}

bool ApprovalResolved::operator==(const ApprovalResolved& o) const {
    return same(id, o.id) && same(status, o.status) && same(reason, o.reason);
}

bool ApprovalDecideResult::operator==(const ApprovalDecideResult& o) const {
    return same(id, o.id) && ok == o.ok && same(error, o.error);
}

bool ApprovalErrorFrame::operator==(const ApprovalErrorFrame& o) const {
    return same(id, o.id) && same(error, o.error);
}

}  // namespace velko::agent
