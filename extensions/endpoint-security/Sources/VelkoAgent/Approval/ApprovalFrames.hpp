#pragma once
// The wire format of the daemon's approval socket.
//
// A frame, in both directions, is a 4-byte big-endian length and then exactly that many bytes of
// body: one JSON object in UTF-8. The daemon's frames are at most 262,144 bytes (the reader's
// maxFrame) and ours at most 65,536; a zero length is refused.
//
// Frames we send are compact JSON with keys in ascending byte order, "/" unescaped, absent
// members left out and bytes as padded base64. Frames we read are read leniently (unknown
// members ignored, null counts as absent, absent members take their defaults), but a member of
// the wrong JSON type makes the frame unreadable; the client drops such a frame and keeps the
// connection.
//
// Everything here is pure computation on bytes and values; the only state is the reader's
// buffer. A reader is used by one thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Approval/ApprovalPresentation.hpp"
#include "Approval/ApprovalText.hpp"

namespace velko::agent {

using ApprovalBytes = std::vector<std::uint8_t>;

// The failures of the wire.
class ApprovalFrameError {
public:
    enum class Case { badLength, tooLargeToSend, malformed };

    // The announced body length was 0 or above the reader's maxFrame.
    static ApprovalFrameError badLength(std::int64_t length) { return {Case::badLength, length, {}}; }
    // The encoded body is longer than 65,536 bytes.
    static ApprovalFrameError tooLargeToSend(std::int64_t length) { return {Case::tooLargeToSend, length, {}}; }
    // The inbound decoder could not read the frame; `what` says why.
    static ApprovalFrameError malformed(std::string what) { return {Case::malformed, 0, std::move(what)}; }

    Case kind() const { return case_; }
    std::int64_t length() const { return length_; }
    const std::string& text() const { return text_; }

    // The case name and its payload in parentheses: badLength(262145), malformed("frame has no type").
    std::string describe() const;
    bool operator==(const ApprovalFrameError&) const = default;

private:
    ApprovalFrameError(Case c, std::int64_t length, std::string text)
        : case_(c), length_(length), text_(std::move(text)) {}
    Case case_;
    std::int64_t length_;
    std::string text_;
};

// A value or the wire's failure.
template <typename T>
class ApprovalFrameResult {
public:
    ApprovalFrameResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ApprovalFrameResult(ApprovalFrameError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const ApprovalFrameError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, ApprovalFrameError> v_;
};

// Cuts frames out of the inbound byte stream. One reader per connection.
class ApprovalFrameReader {
public:
    static constexpr std::size_t kDefaultMaxFrame = 262'144;

    explicit ApprovalFrameReader(std::size_t maxFrame = kDefaultMaxFrame) : maxFrame_(maxFrame) {}

    void append(std::span<const std::uint8_t> bytes);
    void append(std::string_view bytes);

    // The body of the next whole frame, consumed from the buffer; nothing while the buffer does
    // not hold one yet. Fails with badLength as soon as the 4 length bytes announce 0 or more than
    // maxFrame, before any body byte has arrived; the buffer is then left as it was.
    ApprovalFrameResult<std::optional<std::string>> next();

    std::size_t maxFrame() const { return maxFrame_; }
    // Bytes received and not yet consumed.
    std::size_t buffered() const { return buffer_.size() - consumed_; }

private:
    std::size_t maxFrame_;
    std::string buffer_;
    std::size_t consumed_ = 0;  // bytes at the front of buffer_ already handed out
};

// The decision kinds and their wire texts.
struct ApprovalWire {
    enum class Action { allow, deny, denySession };
    static std::string_view text(Action action);  // "allow", "deny", "deny_session"
    static std::optional<Action> action(std::string_view text);
};

// MARK: frames we send

struct ApprovalPresenceKeyWire {
    std::string alg = "ES256";
    ApprovalBytes publicKey;                   // "public": the 65-byte public key
    std::optional<ApprovalBytes> attestation;  // never filled by the application
    bool operator==(const ApprovalPresenceKeyWire&) const = default;
};

struct ApprovalNotifyCapsWire {
    std::string alertStyle;     // "alert", "banner" or "none"
    std::string previews;       // "always", "unlocked" or "never"
    std::string timeSensitive;  // "not_entitled", "user_disabled", "not_supported" or "available"
    bool sound = false;
    std::int64_t breakthroughBudgetExhausted = 0;
    bool operator==(const ApprovalNotifyCapsWire&) const = default;
};

struct ApprovalHelloFrame {
    static constexpr std::string_view type = "hello";
    static constexpr std::int64_t v = 1;
    std::optional<ApprovalBytes> nonce;  // the daemon's 32-byte challenge, echoed
    std::string helperVersion;           // "velkoagent/<short version>" or "dev" in its place
    std::optional<ApprovalPresenceKeyWire> presenceKey;
    bool notificationsDeliverable = false;
    std::optional<ApprovalNotifyCapsWire> notifyCaps;
    bool operator==(const ApprovalHelloFrame&) const = default;
};

struct ApprovalProofWire {
    std::string alg = "ES256";
    ApprovalBytes sig;
    bool operator==(const ApprovalProofWire&) const = default;
};

struct ApprovalDecideFrame {
    static constexpr std::string_view type = "decide";
    std::string id;
    ApprovalWire::Action action = ApprovalWire::Action::deny;
    std::optional<std::string> guidance;     // the user's note
    std::optional<ApprovalProofWire> proof;  // allow only
    bool operator==(const ApprovalDecideFrame&) const = default;
};

// One frame that the application sends.
struct ApprovalOutbound {
    struct Hello {
        ApprovalHelloFrame frame;
        bool operator==(const Hello&) const = default;
    };
    struct Get {
        std::string id;
        bool operator==(const Get&) const = default;
    };
    struct Decide {
        ApprovalDecideFrame frame;
        bool operator==(const Decide&) const = default;
    };
    struct Status {
        bool notificationsDeliverable = false;
        bool operator==(const Status&) const = default;
    };
    struct StatusCaps {
        bool notificationsDeliverable = false;
        ApprovalNotifyCapsWire caps;
        bool operator==(const StatusCaps&) const = default;
    };
    using Value = std::variant<Hello, Get, Decide, Status, StatusCaps>;

    static ApprovalOutbound hello(ApprovalHelloFrame f) { return {Hello{std::move(f)}}; }
    static ApprovalOutbound get(std::string id) { return {Get{std::move(id)}}; }
    static ApprovalOutbound decide(ApprovalDecideFrame f) { return {Decide{std::move(f)}}; }
    static ApprovalOutbound status(bool deliverable) { return {Status{deliverable}}; }
    static ApprovalOutbound statusCaps(bool deliverable, ApprovalNotifyCapsWire caps) {
        return {StatusCaps{deliverable, std::move(caps)}};
    }

    // The JSON body of the frame. Text that is not UTF-8 is written as U+FFFD, so writing
    // cannot fail.
    std::string jsonBody() const;

    Value value;
    bool operator==(const ApprovalOutbound&) const = default;
};

struct ApprovalFraming {
    static constexpr std::size_t kMaxOutboundBody = 65'536;
    // The framed bytes (length, then body); fails with tooLargeToSend above 65,536 body bytes.
    static ApprovalFrameResult<std::string> encode(const ApprovalOutbound& frame);
};

// MARK: frames we read

struct ApprovalWelcome {
    bool enrolled = false;
    std::optional<std::string> denyOnlyReason;
    bool guidance = false;
    bool lockScreenRedaction = true;
    bool operator==(const ApprovalWelcome&) const;
};

// The facts shown on the first page of a request.
struct ApprovalPage1 {
    std::optional<std::string> agentLabel;
    std::optional<std::string> binary;
    std::optional<std::string> argvHead;
    std::optional<std::string> verbClass;
    std::optional<std::int64_t> moreCommands;  // 1 or more
    std::optional<std::vector<std::string>> opaque;
    std::optional<std::string> ruleTitle;
    std::optional<std::string> ruleReason;
    std::optional<std::string> matchedOn;
    // Member by member; texts compare as canonical equivalents.
    bool operator==(const ApprovalPage1&) const;
};

// One pending approval as decoded from a "request" or "request_full" frame.
struct ApprovalRequest {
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
    std::optional<std::string> toolInputPretty;  // full request only
    std::optional<ApprovalBytes> challenge;      // full request only: what an allow signs
    ApprovalPage1 page1;
    std::optional<ApprovalPresentation> presentation;
    std::optional<ApprovalTimePoint> issuedAt;
    std::optional<std::int64_t> windowMS;  // above 0
    std::optional<std::string> detailCwd;  // full request only
    std::optional<ApprovalLocalContext> localContext;
    std::optional<std::string> commandView;  // full request only

    // Changes whenever what the user is approving changes: 16 texts joined by U+0000 (the
    // request's own texts, the pretty tool input, the first-page facts and three presentation
    // texts). Ids, times and the challenge take no part.
    std::string consequenceKey() const;

    // All 20 members; texts compare as canonical equivalents, times exactly, bytes bytewise.
    bool operator==(const ApprovalRequest&) const;
};

struct ApprovalResolved {
    std::string id;
    std::string status;
    std::optional<std::string> reason;
    bool operator==(const ApprovalResolved&) const;
};

struct ApprovalDecideResult {
    std::string id;
    bool ok = false;
    std::optional<std::string> error;
    bool operator==(const ApprovalDecideResult&) const;
};

struct ApprovalErrorFrame {
    std::optional<std::string> id;
    std::string error = "unspecified error";
    bool operator==(const ApprovalErrorFrame&) const;
};

// One decoded daemon frame, chosen by its "type".
struct ApprovalInbound {
    struct Request {  // "request"
        ApprovalRequest request;
        bool operator==(const Request&) const = default;
    };
    struct RequestFull {  // "request_full"
        ApprovalRequest request;
        bool operator==(const RequestFull&) const = default;
    };
    struct Unknown {  // any other type, also "challenge" after the opening exchange
        std::string type;
        bool operator==(const Unknown&) const = default;
    };
    using Value = std::variant<ApprovalWelcome, Request, RequestFull, ApprovalResolved, ApprovalDecideResult,
                               ApprovalErrorFrame, Unknown>;

    Value value;

    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const ApprovalInbound&) const = default;
};

struct ApprovalInboundDecoder {
    // Fails with malformed: "frame has no type" for a body that is not an object with a text
    // "type"; "welcome v<n>, this helper speaks v1"; "expires_at <text> is not RFC 3339"; or the
    // type, ": " and what was wrong with a member.
    static ApprovalFrameResult<ApprovalInbound> decode(std::string_view body);
    // The frame's "tool_input" written again as indented JSON with sorted keys, invisible
    // characters escaped; nothing when there is none.
    static std::optional<std::string> prettyToolInput(std::string_view body);
};

}  // namespace velko::agent
