// The approval wire: frames cut from a stream split at every byte, outbound bytes compared with
// an independent writer (Python's json and base64), frames that Python writes decoded to the
// records they stand for, wrong member types as a table, and the consequence key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Approval/ApprovalFrames.hpp"
#include "support/ApprovalTestSupport.hpp"
#include "velko/platform/Crypto.hpp"

namespace velko::agent {
namespace {

using nlohmann::json;
using test::at;

std::string lengthOnly(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string framed(std::string_view body) {
    return lengthOnly(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

std::vector<std::string> drain(ApprovalFrameReader& reader) {
    std::vector<std::string> bodies;
    while (true) {
        auto next = reader.next();
        EXPECT_TRUE(next.ok()) << next.error().describe();
        if (!next.ok() || !next.value()) return bodies;
        bodies.push_back(*next.value());
    }
}

// MARK: reader

TEST(ApprovalFrameReader, StreamSplitAtEveryByteBoundaryYieldsTheSameFrames) {
    const std::vector<std::string> bodies = {R"({"type":"challenge"})", "x", std::string(300, 'b'),
                                             R"({"a":"\u00e9"})"};
    std::string stream;
    for (const auto& b : bodies) stream += framed(b);

    for (std::size_t split = 0; split <= stream.size(); ++split) {
        ApprovalFrameReader reader;
        reader.append(std::string_view(stream).substr(0, split));
        auto got = drain(reader);
        reader.append(std::string_view(stream).substr(split));
        for (auto& b : drain(reader)) got.push_back(std::move(b));
        ASSERT_EQ(got, bodies) << "split at " << split;
        EXPECT_EQ(reader.buffered(), 0u);
    }
    ApprovalFrameReader byteByByte;
    std::vector<std::string> got;
    for (char c : stream) {
        byteByByte.append(std::string_view(&c, 1));
        for (auto& b : drain(byteByByte)) got.push_back(std::move(b));
    }
    EXPECT_EQ(got, bodies);
}

TEST(ApprovalFrameReader, WaitsForTheLengthAndTheWholeBody) {
    ApprovalFrameReader reader;
    const std::string frame = framed("hello");
    reader.append(std::string_view(frame).substr(0, 3));
    EXPECT_FALSE(reader.next().value().has_value());
    reader.append(std::string_view(frame).substr(3, 3));
    EXPECT_FALSE(reader.next().value().has_value());
    reader.append(std::string_view(frame).substr(6));
    EXPECT_EQ(reader.next().value(), std::optional<std::string>("hello"));
    EXPECT_FALSE(reader.next().value().has_value());
}

TEST(ApprovalFrameReader, TwoFramesInOneReadComeOutOneByOne) {
    ApprovalFrameReader reader;
    reader.append(framed("one") + framed("two"));
    EXPECT_EQ(reader.next().value(), std::optional<std::string>("one"));
    EXPECT_EQ(reader.next().value(), std::optional<std::string>("two"));
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(ApprovalFrameReader, LargestBodyIsAcceptedAndOneMoreFailsBeforeAnyBodyByte) {
    ApprovalFrameReader reader;
    EXPECT_EQ(reader.maxFrame(), 262'144u);
    reader.append(framed(std::string(262'144, 'a')));
    auto largest = reader.next();
    ASSERT_TRUE(largest.ok());
    EXPECT_EQ(largest.value()->size(), 262'144u);

    ApprovalFrameReader tooLong;
    tooLong.append(lengthOnly(262'145));
    auto failed = tooLong.next();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), ApprovalFrameError::badLength(262'145));
    EXPECT_EQ(failed.error().describe(), "badLength(262145)");
    EXPECT_EQ(tooLong.buffered(), 4u) << "the buffer is left as it was";
}

TEST(ApprovalFrameReader, ZeroLengthAndHugeLengthsAreRefused) {
    for (std::uint32_t n : {0u, 262'145u, 0xFFFF'FFFFu}) {
        ApprovalFrameReader reader;
        reader.append(lengthOnly(n) + "trailing");
        auto r = reader.next();
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error(), ApprovalFrameError::badLength(n));
    }
    ApprovalFrameReader small(8);
    small.append(framed("123456789"));
    EXPECT_EQ(small.next().error(), ApprovalFrameError::badLength(9));
}

// MARK: outbound

ApprovalNotifyCapsWire caps() { return {"banner", "unlocked", "not_entitled", true, 3}; }

ApprovalBytes range(int from, int to) {
    ApprovalBytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

TEST(ApprovalOutbound, FramedBytesEqualAnIndependentWriters) {
    const auto expected = test::pythonTable("approval_frames.py", "outbound");
    ASSERT_EQ(expected.size(), 10u) << "python3 did not run";

    ApprovalHelloFrame full;
    full.nonce = range(0, 32);
    full.helperVersion = "velkoagent/1.4.2";
    ApprovalBytes pub{4};
    for (auto b : range(1, 65)) pub.push_back(b);
    full.presenceKey = ApprovalPresenceKeyWire{"ES256", pub, std::nullopt};
    full.notificationsDeliverable = true;
    full.notifyCaps = caps();
    ApprovalHelloFrame bare;
    bare.helperVersion = "dev";

    ApprovalBytes sig = range(200, 256);
    for (auto b : range(0, 16)) sig.push_back(b);
    using A = ApprovalWire::Action;
    const std::vector<std::pair<std::string, ApprovalOutbound>> cases = {
        {"get", ApprovalOutbound::get("abc")},
        {"get_awkward_id", ApprovalOutbound::get("a/b \"q\" \\ \u00e9 \u202e \U0001F600 \x1b")},
        {"hello_full", ApprovalOutbound::hello(full)},
        {"hello_bare", ApprovalOutbound::hello(bare)},
        {"decide_allow", ApprovalOutbound::decide({"req-1", A::allow, std::nullopt, ApprovalProofWire{"ES256", sig}})},
        {"decide_deny_note",
         ApprovalOutbound::decide({"req-2", A::deny, "use /tmp/x instead, not ~/.ssh", std::nullopt})},
        {"decide_deny", ApprovalOutbound::decide({"req-3", A::deny, std::nullopt, std::nullopt})},
        {"decide_deny_session", ApprovalOutbound::decide({"req-4", A::denySession, std::nullopt, std::nullopt})},
        {"status", ApprovalOutbound::status(true)},
        {"status_caps", ApprovalOutbound::statusCaps(false, caps())},
    };
    for (const auto& [name, value] : cases) {
        auto encoded = ApprovalFraming::encode(value);
        ASSERT_TRUE(encoded.ok()) << name;
        EXPECT_EQ(platform::crypto::hexLower(platform::crypto::bytesOf(encoded.value())), expected.at(name)) << name;
    }
}

TEST(ApprovalOutbound, GetIsTheTwentyFiveByteBody) {
    EXPECT_EQ(ApprovalOutbound::get("abc").jsonBody(), R"({"id":"abc","type":"get"})");
    EXPECT_EQ(ApprovalFraming::encode(ApprovalOutbound::get("abc")).value(),
              std::string("\0\0\0\x19", 4) + R"({"id":"abc","type":"get"})");
}

TEST(ApprovalOutbound, AbsentMembersAreLeftOut) {
    ApprovalHelloFrame hello;
    hello.helperVersion = "dev";
    hello.presenceKey = ApprovalPresenceKeyWire{"ES256", {1, 2}, std::nullopt};
    const auto h = json::parse(ApprovalOutbound::hello(hello).jsonBody());
    EXPECT_FALSE(h.contains("nonce"));
    EXPECT_FALSE(h.contains("notify_caps"));
    EXPECT_FALSE(h["presence_key"].contains("attestation"));
    hello.presenceKey.reset();
    EXPECT_FALSE(json::parse(ApprovalOutbound::hello(hello).jsonBody()).contains("presence_key"));

    EXPECT_FALSE(json::parse(ApprovalOutbound::status(true).jsonBody()).contains("notify_caps"));
    EXPECT_EQ(json::parse(ApprovalOutbound::statusCaps(true, caps()).jsonBody())["notify_caps"].size(), 5u);
    EXPECT_EQ(ApprovalOutbound::decide({"i", ApprovalWire::Action::deny, std::nullopt, std::nullopt}).jsonBody(),
              R"({"action":"deny","id":"i","type":"decide"})");
}

TEST(ApprovalOutbound, BodyOfExactlyTheLimitIsFramedAndOneMoreIsRefused) {
    const std::size_t overhead = ApprovalOutbound::get("").jsonBody().size();
    const auto atLimit = ApprovalOutbound::get(std::string(65'536 - overhead, 'i'));
    ASSERT_EQ(atLimit.jsonBody().size(), 65'536u);
    EXPECT_EQ(ApprovalFraming::encode(atLimit).value().size(), 65'540u);

    const auto over = ApprovalOutbound::get(std::string(65'537 - overhead, 'i'));
    auto refused = ApprovalFraming::encode(over);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ApprovalFrameError::tooLargeToSend(65'537));
    EXPECT_EQ(refused.error().describe(), "tooLargeToSend(65537)");
}

TEST(ApprovalOutbound, TextThatIsNotUtf8IsWrittenAsReplacementCharacters) {
    const std::string body = ApprovalOutbound::get(
                                 "a\xff"
                                 "b")
                                 .jsonBody();
    EXPECT_EQ(body,
              "{\"id\":\"a\xEF\xBF\xBD"
              "b\",\"type\":\"get\"}");
}

TEST(ApprovalWire, ActionsMapToTheirWireTextsAndBack) {
    using A = ApprovalWire::Action;
    for (auto [action, text] : {std::pair{A::allow, "allow"}, {A::deny, "deny"}, {A::denySession, "deny_session"}}) {
        EXPECT_EQ(ApprovalWire::text(action), text);
        EXPECT_EQ(ApprovalWire::action(text), action);
    }
    EXPECT_FALSE(ApprovalWire::action("Allow"));
    EXPECT_FALSE(ApprovalWire::action(""));
}

// MARK: inbound

std::map<std::string, std::string> readPythonBodies() {
    std::map<std::string, std::string> bodies;
    for (const auto& [name, b64] : test::pythonTable("approval_frames.py", "inbound")) {
        auto bytes = platform::crypto::base64Decode(b64);
        if (bytes) bodies[name] = std::string(bytes->begin(), bytes->end());
    }
    return bodies;
}

const std::map<std::string, std::string>& pythonBodies() {
    static const std::map<std::string, std::string> bodies = readPythonBodies();
    return bodies;
}

ApprovalInbound decoded(const std::string& body) {
    auto r = ApprovalInboundDecoder::decode(body);
    EXPECT_TRUE(r.ok()) << r.error().describe();
    return r.ok() ? r.value() : ApprovalInbound{ApprovalInbound::Unknown{"<failed>"}};
}

std::string malformedText(const std::string& body) {
    auto r = ApprovalInboundDecoder::decode(body);
    if (r.ok()) return "<decoded>";
    EXPECT_EQ(r.error().kind(), ApprovalFrameError::Case::malformed);
    return r.error().text();
}

TEST(ApprovalInbound, FramesAnIndependentWriterWroteDecodeToTheirRecords) {
    const auto bodies = pythonBodies();
    ASSERT_EQ(bodies.size(), 14u) << "python3 did not run";

    EXPECT_EQ(decoded(bodies.at("welcome_full")),
              (ApprovalInbound{ApprovalWelcome{true, "No presence key \u2014 deny only", true, false}}));
    EXPECT_EQ(decoded(bodies.at("welcome_empty")),
              (ApprovalInbound{ApprovalWelcome{false, std::nullopt, false, true}}));
    EXPECT_EQ(decoded(bodies.at("welcome_nulls")),
              (ApprovalInbound{ApprovalWelcome{false, std::nullopt, false, true}}));
    EXPECT_EQ(decoded(bodies.at("resolved")), (ApprovalInbound{ApprovalResolved{"r1", "denied", "user"}}));
    EXPECT_EQ(decoded(bodies.at("resolved_empty_reason")),
              (ApprovalInbound{ApprovalResolved{"r1", "expired", std::nullopt}}));
    EXPECT_EQ(decoded(bodies.at("decide_result_ok")),
              (ApprovalInbound{ApprovalDecideResult{"d1", true, std::nullopt}}));
    EXPECT_EQ(decoded(bodies.at("decide_result_no_ok")),
              (ApprovalInbound{ApprovalDecideResult{"d2", false, "challenge mismatch"}}));
    EXPECT_EQ(decoded(bodies.at("error_without_error")),
              (ApprovalInbound{ApprovalErrorFrame{"e1", "unspecified error"}}));
    EXPECT_EQ(decoded(bodies.at("error_empty")), (ApprovalInbound{ApprovalErrorFrame{std::nullopt, ""}}));
    EXPECT_EQ(decoded(bodies.at("unknown_capital")), (ApprovalInbound{ApprovalInbound::Unknown{"Welcome"}}));
    EXPECT_EQ(decoded(bodies.at("unknown_challenge")), (ApprovalInbound{ApprovalInbound::Unknown{"challenge"}}));
}

TEST(ApprovalInbound, FullRequestCarriesEveryMember) {
    const auto bodies = pythonBodies();
    ASSERT_TRUE(bodies.count("request_full"));
    const auto in = decoded(bodies.at("request_full"));
    const auto* full = in.as<ApprovalInbound::RequestFull>();
    ASSERT_NE(full, nullptr);
    const ApprovalRequest& r = full->request;
    EXPECT_EQ(r.id, "req-9");
    EXPECT_EQ(r.summary, "rm -rf build/");
    EXPECT_EQ(r.detail, "Bash: rm -rf build/");
    EXPECT_EQ(r.tool, "Bash");
    EXPECT_EQ(r.harness, "claude-code");
    EXPECT_EQ(r.cwd, "/home/dev/src/app");
    EXPECT_EQ(r.rule, "no-rm");
    EXPECT_EQ(r.expiresAt, at(1714557600.25));
    EXPECT_TRUE(r.allowOnToast);
    EXPECT_EQ(r.permissionMode, "default");
    EXPECT_FALSE(r.retry);
    EXPECT_EQ(r.challenge, range(0, 32));
    EXPECT_EQ(r.page1.agentLabel, "Claude Code");
    EXPECT_EQ(r.page1.binary, "/bin/rm");
    EXPECT_EQ(r.page1.argvHead, "rm -rf");
    EXPECT_EQ(r.page1.verbClass, "destroy");
    EXPECT_EQ(r.page1.moreCommands, 2);
    EXPECT_EQ(r.page1.opaque, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.page1.ruleTitle, "No rm");
    EXPECT_EQ(r.page1.ruleReason, "deletes files");
    EXPECT_EQ(r.page1.matchedOn, "argv");
    EXPECT_EQ(r.issuedAt, at(1714557570));
    EXPECT_EQ(r.windowMS, 30000);
    EXPECT_EQ(r.detailCwd, "~/src/app");
    EXPECT_EQ(r.toolInputPretty,
              "{\n  \"command\": \"rm -rf build/\",\n  \"description\": \"clean\",\n  \"timeout\": 5000\n}");
    EXPECT_EQ(r.commandView, "rm -rf build/\n\ntimeout: 5000");
    ASSERT_TRUE(r.presentation);
    EXPECT_EQ(r.presentation->title, "Run a command");
    EXPECT_EQ(r.presentation->groupLabel, "Claude Code \u2014 app");
    EXPECT_EQ(r.presentation->relevance, 0.75);
    ASSERT_TRUE(r.presentation->enrich);
    EXPECT_EQ(r.presentation->enrich->steps.size(), 1u);
    ASSERT_TRUE(r.localContext);
    EXPECT_EQ(r.localContext->youAsked, "clean the build");
    EXPECT_EQ(r.localContext->agentSays, "removing build/");
}

TEST(ApprovalInbound, PlainRequestDropsTheFullRequestsMembers) {
    const auto bodies = pythonBodies();
    ASSERT_TRUE(bodies.count("request_same_as_request"));
    const auto in = decoded(bodies.at("request_same_as_request"));
    const auto* req = in.as<ApprovalInbound::Request>();
    ASSERT_NE(req, nullptr);
    EXPECT_FALSE(req->request.challenge);
    EXPECT_FALSE(req->request.toolInputPretty);
    EXPECT_FALSE(req->request.detailCwd);
    EXPECT_FALSE(req->request.commandView);
    EXPECT_TRUE(req->request.presentation) << "both kinds carry the presentation";
    EXPECT_TRUE(req->request.localContext);

    const auto minimal = decoded(bodies.at("request_minimal"));
    ASSERT_NE(minimal.as<ApprovalInbound::Request>(), nullptr);
    ApprovalRequest expected;
    expected.id = "m";
    expected.expiresAt = at(1714557600);
    EXPECT_EQ(minimal.as<ApprovalInbound::Request>()->request, expected);
}

TEST(ApprovalInbound, BodiesWithoutATextTypeHaveNoType) {
    for (const char* body : {"[1,2]", R"({"type":1})", R"({"kind":"welcome"})", R"({"type":null})", "not json", "",
                             R"({"type":"welcome")", "\"welcome\""}) {
        EXPECT_EQ(malformedText(body), "frame has no type") << body;
    }
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(malformedText(deep), "frame has no type") << "a list nested too deeply to read";
}

// A full request whose member `key` holds an object with arrays (or objects) nested inside it
// as deeply as fills exactly `size` bytes of body.
std::string deepFrame(const std::string& key, std::size_t size, bool objects = false) {
    json body = {{"type", "request_full"},
                 {"id", "r1"},
                 {"expires_at", "2024-05-01T10:00:00Z"},
                 {"summary", "ls"},
                 {"tool_input", {{"command", "ls -l"}}},
                 {"presentation", {{"pv", 1}, {"title", "List files"}}},
                 {"local_context", {{"you_asked", "list them"}}}};
    body.erase(key);
    std::string text = body.dump();
    text.pop_back();
    text += ",\"" + key + "\":{\"command\":\"ls -l\",\"more\":";
    const std::string open = objects ? "{\"a\":" : "[", close = objects ? "}" : "]";
    const std::size_t levels = (size - text.size() - 3) / (open.size() + close.size());
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += '0';
    for (std::size_t i = 0; i < levels; ++i) text += close;
    text += std::string(size - text.size() - 2, ' ') + "}}";
    return text;
}

// Nesting deeper than the parser reads makes that top-level member unreadable, and only that
// member: a request whose tool input nests too deeply arrives without it, a presentation or
// context block is dropped, an unknown member is ignored and a member that must be text is of
// the wrong type. Each frame is as large as the reader accepts, almost all of it brackets, so
// no nesting within the limit can exhaust the stack.
TEST(ApprovalInbound, AMemberNestedTooDeeplyIsUnreadableAndTheRestOfTheFrameIsRead) {
    struct Case {
        const char* key;
        bool objects;
        bool toolInput, presentation, localContext;
    };
    const Case cases[] = {
        {"tool_input", false, false, true, true},   {"tool_input", true, false, true, true},
        {"presentation", false, true, false, true}, {"local_context", false, true, true, false},
        {"future_member", false, true, true, true},
    };
    for (const auto& c : cases) {
        const std::string body = deepFrame(c.key, 262'144, c.objects);
        ASSERT_EQ(body.size(), 262'144u);
        ApprovalFrameReader reader;
        reader.append(framed(body));
        const auto cut = reader.next();
        ASSERT_TRUE(cut.ok() && cut.value());
        const auto in = decoded(*cut.value());
        const auto* full = in.as<ApprovalInbound::RequestFull>();
        ASSERT_NE(full, nullptr) << c.key;
        const ApprovalRequest& r = full->request;
        EXPECT_EQ(r.id, "r1");
        EXPECT_EQ(r.summary, "ls");
        EXPECT_EQ(r.toolInputPretty.has_value(), c.toolInput) << c.key;
        EXPECT_EQ(r.commandView.has_value(), c.toolInput) << c.key;
        if (c.toolInput) {
            EXPECT_EQ(r.commandView, "ls -l") << c.key;
        }
        EXPECT_EQ(r.presentation.has_value(), c.presentation) << c.key;
        EXPECT_EQ(r.localContext.has_value(), c.localContext) << c.key;
    }
    EXPECT_EQ(malformedText(deepFrame("summary", 262'144)), R"(request_full: key "summary" is not a string)");
    const std::string deepId = R"({"type":"error","id":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_EQ(malformedText(deepId), R"(error: key "id" is not a string)");

    // The limit: 64 levels with the frame itself are read, 65 are not.
    auto withToolInput = [](std::size_t levels) {
        return R"({"type":"request_full","id":"r1","expires_at":"2024-05-01T10:00:00Z","tool_input":)" +
               std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    const auto kept = decoded(withToolInput(63));
    ASSERT_NE(kept.as<ApprovalInbound::RequestFull>(), nullptr);
    EXPECT_TRUE(kept.as<ApprovalInbound::RequestFull>()->request.toolInputPretty);
    const auto dropped = decoded(withToolInput(64));
    ASSERT_NE(dropped.as<ApprovalInbound::RequestFull>(), nullptr);
    EXPECT_FALSE(dropped.as<ApprovalInbound::RequestFull>()->request.toolInputPretty);
}

TEST(ApprovalInbound, WelcomeVersionOtherThanOneIsRefused) {
    EXPECT_EQ(malformedText(R"({"type":"welcome","v":2})"), "welcome v2, this helper speaks v1");
    EXPECT_EQ(malformedText(R"({"type":"welcome","v":-7})"), "welcome v-7, this helper speaks v1");
    EXPECT_TRUE(decoded(R"({"type":"welcome","v":1})").as<ApprovalWelcome>());
    EXPECT_EQ(decoded(R"({"type":"welcome","deny_only_reason":""})"),
              (ApprovalInbound{ApprovalWelcome{false, std::nullopt, false, true}}));
}

TEST(ApprovalInbound, RequiredMembersAndUnreadableExpiry) {
    EXPECT_EQ(malformedText(R"({"type":"request","expires_at":"2024-05-01T10:00:00Z"})"),
              "request: key \"id\" is missing");
    EXPECT_EQ(malformedText(R"({"type":"request_full","id":"a"})"), "request_full: key \"expires_at\" is missing");
    EXPECT_EQ(malformedText(R"({"type":"request","id":null,"expires_at":"2024-05-01T10:00:00Z"})"),
              "request: key \"id\" is missing");
    EXPECT_EQ(malformedText(R"({"type":"request","id":"a","expires_at":"tomorrow"})"),
              "expires_at tomorrow is not RFC 3339");
    EXPECT_EQ(malformedText(R"({"type":"resolved","id":"a"})"), "resolved: key \"status\" is missing");
    EXPECT_EQ(malformedText(R"({"type":"decide_result"})"), "decide_result: key \"id\" is missing");
}

// Each member of a known kind sent with a JSON type it cannot have spoils the whole frame, also
// when the member is optional.
TEST(ApprovalInbound, WrongJsonTypePerMemberMakesTheFrameUnreadable) {
    const json request = {{"type", "request_full"}, {"id", "a"}, {"expires_at", "2024-05-01T10:00:00Z"}};
    struct Case {
        json base;
        std::string key;
        json value;
    };
    const json welcome = {{"type", "welcome"}};
    const json resolved = {{"type", "resolved"}, {"id", "a"}, {"status", "denied"}};
    const json result = {{"type", "decide_result"}, {"id", "a"}};
    const json error = {{"type", "error"}};
    const std::vector<Case> cases = {
        {welcome, "v", "1"},
        {welcome, "v", 1.5},
        {welcome, "enrolled", 1},
        {welcome, "deny_only_reason", false},
        {welcome, "guidance", "yes"},
        {welcome, "lock_screen_redaction", 0},
        {request, "id", 7},
        {request, "summary", json::array()},
        {request, "detail", json::object()},
        {request, "tool", true},
        {request, "harness", 1},
        {request, "cwd", 1},
        {request, "rule", 1},
        {request, "expires_at", 1714557600},
        {request, "allow_on_toast", "true"},
        {request, "permission_mode", 1},
        {request, "retry", "yes"},
        {request, "challenge", 5},
        {request, "challenge", "not base64!"},
        {request, "agent_label", 1},
        {request, "binary", 1},
        {request, "argv_head", 1},
        {request, "verb_class", 1},
        {request, "more_commands", "2"},
        {request, "more_commands", 2.5},
        {request, "opaque", "a"},
        {request, "opaque", json::array({"a", 1})},
        {request, "rule_title", 1},
        {request, "rule_reason", 1},
        {request, "matched_on", 1},
        {request, "issued_at", 5},
        {request, "window_ms", "30000"},
        {request, "window_ms", 1e20},
        {request, "detail_cwd", 1},
        {resolved, "id", 1},
        {resolved, "status", 1},
        {resolved, "reason", 1},
        {result, "ok", "true"},
        {result, "error", 1},
        {error, "id", 1},
        {error, "error", json::array()},
    };
    for (const auto& c : cases) {
        json body = c.base;
        body[c.key] = c.value;
        const std::string type = body["type"];
        const std::string text = malformedText(body.dump());
        EXPECT_EQ(text.rfind(type + ": ", 0), 0u) << body.dump() << " -> " << text;
        EXPECT_NE(text.find(c.key), std::string::npos) << text;
    }
}

TEST(ApprovalInbound, OptionalMembersDefaultOrDrop) {
    auto request = [](const std::string& extra) {
        const auto in = decoded(R"({"type":"request","id":"a","expires_at":"2024-05-01T10:00:00Z")" + extra + "}");
        return in.as<ApprovalInbound::Request>() ? in.as<ApprovalInbound::Request>()->request : ApprovalRequest{};
    };
    EXPECT_FALSE(request(R"(,"window_ms":0)").windowMS);
    EXPECT_FALSE(request(R"(,"window_ms":-5)").windowMS);
    EXPECT_EQ(request(R"(,"window_ms":1)").windowMS, 1);
    EXPECT_FALSE(request(R"(,"more_commands":0)").page1.moreCommands);
    EXPECT_FALSE(request(R"(,"opaque":[])").page1.opaque);
    EXPECT_EQ(request(R"(,"opaque":[""])").page1.opaque, std::vector<std::string>{""});
    EXPECT_FALSE(request(R"(,"permission_mode":"")").permissionMode);
    EXPECT_FALSE(request(R"(,"issued_at":"yesterday")").issuedAt) << "the request is still delivered";
    EXPECT_FALSE(request(R"(,"presentation":"text","local_context":7)").presentation);
    EXPECT_EQ(request(R"(,"summary":null,"unknown":{"deep":[1]})").summary, "");
}

TEST(ApprovalInbound, PrettyToolInputIsStableSortedAndEscaped) {
    const std::string body =
        R"({"type":"request_full","tool_input":{"b":[1,{"z":null,"a":"x/y"}],"a":"\u202Eevil\r"}})";
    const auto pretty = ApprovalInboundDecoder::prettyToolInput(body);
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty,
              "{\n  \"a\": \"\\u{202E}evil\\r\",\n  \"b\": [\n    1,\n    {\n      \"a\": \"x/y\",\n      \"z\": "
              "null\n    }\n  ]\n}");
    EXPECT_EQ(ApprovalInboundDecoder::prettyToolInput(R"({"tool_input":"ls -l"})"), "\"ls -l\"");
    EXPECT_EQ(ApprovalInboundDecoder::prettyToolInput(R"({"tool_input":42})"), "42");
    EXPECT_FALSE(ApprovalInboundDecoder::prettyToolInput(R"({"tool_input":null})"));
    EXPECT_FALSE(ApprovalInboundDecoder::prettyToolInput(R"([{"tool_input":1}])"));
    EXPECT_FALSE(ApprovalInboundDecoder::prettyToolInput("{"));
}

// MARK: records

ApprovalRequest sampleRequest() {
    ApprovalRequest r;
    r.id = "one";
    r.tool = "Bash";
    r.harness = "claude-code";
    r.summary = "ls";
    r.expiresAt = at(100);
    return r;
}

TEST(ApprovalRequest, ConsequenceKeyIgnoresIdentityAndTimesButNotWhatIsApproved) {
    ApprovalRequest a = sampleRequest(), b = sampleRequest();
    b.id = "two";
    b.expiresAt = at(200);
    b.issuedAt = at(50);
    b.challenge = ApprovalBytes(32, 1);
    b.page1.agentLabel = "other label";
    EXPECT_EQ(a.consequenceKey(), b.consequenceKey());
    EXPECT_FALSE(a == b);

    ApprovalRequest c = sampleRequest();
    c.page1.moreCommands = 3;
    EXPECT_NE(a.consequenceKey(), c.consequenceKey());
    ApprovalRequest d = sampleRequest();
    d.presentation = ApprovalPresentation{};
    d.presentation->title = "t";
    d.presentation->authReason = "reason";
    EXPECT_NE(a.consequenceKey(), d.consequenceKey());
}

TEST(ApprovalRequest, ConsequenceKeyLayout) {
    ApprovalRequest r = sampleRequest();
    r.page1.opaque = std::vector<std::string>{"a", "b"};
    const std::string nul(1, '\0');
    const std::string key = r.consequenceKey();
    EXPECT_EQ(std::count(key.begin(), key.end(), '\0'), 15);
    const std::string tail = "0" + nul + "a,b" + nul + nul + nul;
    EXPECT_EQ(key.substr(key.size() - tail.size()), tail);
    EXPECT_EQ(key.substr(0, 17), "Bash" + nul + "claude-code" + nul);
}

TEST(ApprovalRequest, TextsCompareAsCanonicalEquivalents) {
    ApprovalRequest a = sampleRequest(), b = sampleRequest();
    a.summary = "caf\u00e9";   // precomposed
    b.summary = "cafe\u0301";  // e and a combining acute accent
    EXPECT_TRUE(a == b);
    b.summary = "cafe";
    EXPECT_FALSE(a == b);
    b = a;
    b.expiresAt = at(100.000001);
    EXPECT_FALSE(a == b) << "time points compare exactly";
}

}  // namespace
}  // namespace velko::agent
