#include "KernelRuleSet.hpp"

#include <gtest/gtest.h>

#include "KernelLockAudit.hpp"
#include "KernelStateLock.hpp"
#include "velko/test/Numbered.hpp"

using namespace velko::endpoint;
using velko::platform::json::Json;

namespace {

Json basePolicy() {
    return Json{{"type", "kernel_policy"},
                {"v", 1},
                {"generation", 1},
                {"serial", 1},
                {"mode", "enforce"},
                {"ttl_sec", 60},
                {"selectors", Json::array({{{"t", "target_prefix"}, {"p", "/Users/a/.ssh/"}}})},
                {"rules", Json::array({{{"id", "ssh"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/users/a/.ssh/"}}}})}};
}

std::string outcome(const KernelPolicyFrameDecoder::Result& r) {
    if (!r) return r.error().describe();
    return r.value() ? "ok" : "none";
}

std::string decodeOnce(const Json& body) {
    KernelPolicyFrameDecoder decoder([] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'k'}); });
    return outcome(decoder.decodeBody(body, 1000));
}

Json withField(Json body, const std::string& key, Json value) {
    body[key] = std::move(value);
    return body;
}

Json withoutField(Json body, const std::string& key) {
    body.erase(key);
    return body;
}

Json fileRule(Json fields) {
    Json rule = {{"id", "r"}, {"act", "deny"}, {"ev", {"open"}}, {"prefixes", {"/p/"}}};
    for (auto& [k, v] : fields.items()) rule[k] = v;
    return rule;
}

Json execRuleJson(Json fields) {
    Json rule = {{"id", "x"}, {"act", "deny"}, {"ev", {"exec"}}, {"bins", {"curl"}}};
    for (auto& [k, v] : fields.items()) {
        if (v.is_null()) rule.erase(k);
        else rule[k] = v;
    }
    return rule;
}

std::optional<std::string> execErrorOf(Json rules) {
    auto body = withField(basePolicy(), "rules", std::move(rules));
    KernelPolicyFrameDecoder decoder([] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'k'}); });
    auto r = decoder.decodeBody(body, 0);
    EXPECT_TRUE(r.ok() && r.value()) << (r ? "none" : r.error().describe());
    if (!r || !r.value()) return "<refused>";
    return r.value()->execSectionError;
}

}  // namespace

TEST(KernelEvent, WordsMasksAndNames) {
    EXPECT_EQ(kernelEventFromWord("copyfile"), KernelEvent::copyfile);
    EXPECT_EQ(kernelEventFromWord("Open"), std::nullopt);
    EXPECT_EQ(kernelEventFromRaw(7), std::nullopt);
    EXPECT_EQ(kernelEventMask({KernelEvent::open, KernelEvent::rename, KernelEvent::open}), 1u | 8u);
    EXPECT_EQ(kernelEventNames(0x7F), (std::vector<std::string>{"open", "truncate", "unlink", "rename", "link", "clone", "copyfile"}));
    EXPECT_EQ(kernelEventNames(0x80), std::vector<std::string>{});
}

TEST(KernelEvent, NamesUnderAKernelLockIsAnAuditViolation) {
    KernelStateLock<int> lock(0);
    const auto before = KernelLockAudit::violationCount();
    EXPECT_EQ(kernelEventNames(1).size(), 1u);
    EXPECT_EQ(KernelLockAudit::violationCount(), before);
    const auto names = lock.withLock([](int&) { return kernelEventNames(3); });
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(KernelLockAudit::violationCount(), before + 1);
    EXPECT_EQ(KernelLockAudit::record().last, "KernelEvent.names");
}

TEST(KernelPolicyFrameDecoder, NormalisesAndCompilesPatterns) {
    Json body = basePolicy();
    body["selectors"] = Json::array({{{"t", "target_literal"}, {"p", "/x"}, {"ev", {"open", "unlink"}}},
                                     {{"t", "target_prefix"}, {"p", "/y/"}}});
    body["rules"] = Json::array({
        {{"id", "a"}, {"act", "deny"}, {"ev", {"open", "rename"}}, {"prefixes", {"/Users/A\\B/"}}, {"suffixes", {".PEM", "ÄÖ.Key"}}, {"tiers", 3}},
        {{"id", "empty"}, {"act", "deny"}, {"ev", {"unlink"}}},
        {{"id", "x1"}, {"act", "deny"}, {"ev", {"exec"}}, {"bins", {"curl"}}},
    });
    body["refused"] = Json::array({{{"id", "r9"}, {"why", "bad"}}, {{"id", 3}}});
    body["exec_auth"] = true;
    body["exec_mode"] = "enforce";
    KernelPolicyFrameDecoder decoder([] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'k'}); });
    auto r = decoder.decodeBody(body, 777);
    ASSERT_TRUE(r.ok()) << r.error().describe();
    const auto& set = *r.value();
    EXPECT_EQ(set.ruleIDs, (std::vector<std::string>{"a", "empty"}));
    EXPECT_EQ(set.ruleTiers, (std::vector<std::uint8_t>{3, 0}));
    EXPECT_EQ(set.eventMask, 1u | 8u | 4u);
    ASSERT_EQ(set.selectors.size(), 2u);
    EXPECT_EQ(set.selectors[0].kind, KernelSelector::Kind::literal);
    EXPECT_EQ(set.selectors[0].events, 1u | 4u);
    EXPECT_EQ(set.selectors[1].events, 0u);
    ASSERT_EQ(set.patterns.size(), 3u);
    auto text = [&](const KernelPattern& p) {
        return std::string(set.blob.begin() + p.offset, set.blob.begin() + p.offset + p.length);
    };
    EXPECT_EQ(text(set.patterns[0]), "/users/a/b/");
    EXPECT_EQ(set.patterns[0].kind, 0);
    EXPECT_EQ(text(set.patterns[1]), ".pem");
    EXPECT_EQ(set.patterns[1].kind, 1);
    EXPECT_EQ(text(set.patterns[2]), "ÄÖ.key");  // non-ASCII letters stay as they are
    EXPECT_EQ(set.patterns[2].events, 1u | 8u);
    EXPECT_EQ(set.refusals, (std::vector<KernelRefusal>{{"r9", "bad"}, {"", ""}}));
    EXPECT_EQ(set.ttlNanos, 60'000'000'000ULL);
    EXPECT_EQ(set.installedAtNanos, 777u);
    EXPECT_TRUE(set.execArmed());
    EXPECT_EQ(set.execMode, "enforce");
    ASSERT_NE(set.exec, nullptr);
    EXPECT_EQ(set.exec->ruleIDs(), std::vector<std::string>{"x1"});
    EXPECT_EQ(set.execSectionError, std::nullopt);
}

TEST(KernelPolicyFrameDecoder, RefusalTable) {
    const std::string big(1025, 'a');
    Json manySelectors = Json::array();
    for (int i = 0; i < 257; ++i) manySelectors.push_back({{"t", "target_prefix"}, {"p", "/s" + std::to_string(i)}});
    Json selectors256 = manySelectors;
    selectors256.erase(selectors256.size() - 1);
    Json prefixes512 = Json::array();
    for (int i = 0; i < 512; ++i) prefixes512.push_back("/p" + std::to_string(i));
    Json prefixes513 = prefixes512;
    prefixes513.push_back("/last");
    struct Case {
        const char* name;
        Json body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"accepted", basePolicy(), "ok"},
        {"other body type", withField(basePolicy(), "type", "noise_mutes"), "none"},
        {"type not a string", withField(basePolicy(), "type", 1), "none"},
        {"version 2", withField(basePolicy(), "v", 2), "unsupportedVersion"},
        {"version missing", withoutField(basePolicy(), "v"), "unsupportedVersion"},
        {"version a string", withField(basePolicy(), "v", "1"), "unsupportedVersion"},
        {"negative generation", withField(basePolicy(), "generation", -1), "badFrame(\"generation\")"},
        {"negative serial", withField(basePolicy(), "serial", -5), "badFrame(\"serial\")"},
        {"mode missing is shadow", withoutField(basePolicy(), "mode"), "ok"},
        {"mode not a string is shadow", withField(basePolicy(), "mode", 3), "ok"},
        {"mode unknown", withField(basePolicy(), "mode", "block"), "badFrame(\"mode\")"},
        {"mode capitalised", withField(basePolicy(), "mode", "Enforce"), "badFrame(\"mode\")"},
        {"ttl 0", withField(basePolicy(), "ttl_sec", 0), "badFrame(\"ttl_sec\")"},
        {"ttl missing", withoutField(basePolicy(), "ttl_sec"), "badFrame(\"ttl_sec\")"},
        {"ttl negative", withField(basePolicy(), "ttl_sec", -3), "badFrame(\"ttl_sec\")"},
        {"ttl fraction", withField(basePolicy(), "ttl_sec", 1.5), "badFrame(\"ttl_sec\")"},
        {"ttl largest that fits", withField(basePolicy(), "ttl_sec", 18446744073ULL), "ok"},
        {"ttl nanoseconds overflow", withField(basePolicy(), "ttl_sec", 18446744074ULL), "badFrame(\"ttl_sec\")"},
        {"selector kind unknown", withField(basePolicy(), "selectors", Json::array({{{"t", "prefix"}, {"p", "/a"}}})), "badFrame(\"selector\")"},
        {"selector path missing", withField(basePolicy(), "selectors", Json::array({{{"t", "target_literal"}}})), "badFrame(\"selector\")"},
        // As the daemon would write it: the NUL escaped in the JSON text.
        {"selector path with a NUL byte",
         withField(basePolicy(), "selectors", Json::array({Json::parse(R"({"t":"target_prefix","p":"/Users/a/work\u0000/.ssh/"})")})),
         "badFrame(\"selector path\")"},
        {"selector with exec event", withField(basePolicy(), "selectors", Json::array({{{"t", "target_literal"}, {"p", "/a"}, {"ev", {"exec"}}}})), "unknownEvent(\"exec\")"},
        {"selectors not an array", withField(basePolicy(), "selectors", "x"), "ok"},
        {"256 selectors", withField(basePolicy(), "selectors", selectors256), "ok"},
        {"257 selectors", withField(basePolicy(), "selectors", manySelectors), "tooManySelectors"},
        {"forbidden selector in capitals", withField(basePolicy(), "selectors", Json::array({{{"t", "target_prefix"}, {"p", "/ETC/VELKO/secret"}}})), "forbiddenPattern(\"/ETC/VELKO/secret\")"},
        {"forbidden selector with a Kelvin sign", withField(basePolicy(), "selectors", Json::array({{{"t", "target_prefix"}, {"p", "/etc/vel\u212Ao/x"}}})), "forbiddenPattern(\"/etc/vel\u212Ao/x\")"},
        {"selector only containing a forbidden folder", withField(basePolicy(), "selectors", Json::array({{{"t", "target_prefix"}, {"p", "/x/etc/velko"}}})), "ok"},
        {"rule id missing", withField(basePolicy(), "rules", Json::array({fileRule({{"id", nullptr}})})), "badFrame(\"rule id\")"},
        {"rule act allow", withField(basePolicy(), "rules", Json::array({fileRule({{"act", "allow"}})})), "badFrame(\"act\")"},
        {"rule act deny_grant", withField(basePolicy(), "rules", Json::array({fileRule({{"act", "deny_grant"}})})), "badFrame(\"act\")"},
        {"rule unknown event", withField(basePolicy(), "rules", Json::array({fileRule({{"ev", {"open", "write"}}})})), "unknownEvent(\"write\")"},
        {"rule tiers true", withField(basePolicy(), "rules", Json::array({fileRule({{"tiers", true}})})), "badFrame(\"tiers\")"},
        {"rule tiers -1", withField(basePolicy(), "rules", Json::array({fileRule({{"tiers", -1}})})), "badFrame(\"tiers\")"},
        {"rule tiers 8", withField(basePolicy(), "rules", Json::array({fileRule({{"tiers", 8}})})), "badFrame(\"tiers\")"},
        {"rule tiers 7", withField(basePolicy(), "rules", Json::array({fileRule({{"tiers", 7}})})), "ok"},
        {"empty pattern", withField(basePolicy(), "rules", Json::array({fileRule({{"prefixes", {""}}})})), "emptyPattern"},
        {"pattern of 1024 bytes", withField(basePolicy(), "rules", Json::array({fileRule({{"suffixes", {std::string(1024, 'a')}}})})), "ok"},
        {"pattern of 1025 bytes", withField(basePolicy(), "rules", Json::array({fileRule({{"suffixes", {big}}})})), "patternTooLong"},
        {"pattern equal to a forbidden folder", withField(basePolicy(), "rules", Json::array({fileRule({{"prefixes", {"/var/log/velko"}}})})), "forbiddenPattern(\"/var/log/velko\")"},
        {"pattern ending in a forbidden folder", withField(basePolicy(), "rules", Json::array({fileRule({{"suffixes", {"/x\\ETC\\VELKO"}}})})), "forbiddenPattern(\"/x\\ETC\\VELKO\")"},
        {"512 patterns", withField(basePolicy(), "rules", Json::array({fileRule({{"prefixes", prefixes512}})})), "ok"},
        {"513 patterns", withField(basePolicy(), "rules", Json::array({fileRule({{"prefixes", prefixes513}})})), "tooManyPatterns"},
        {"exec section errors never refuse", withField(basePolicy(), "rules", Json::array({execRuleJson({{"act", "allow"}})})), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeOnce(c.body), c.expected) << c.name;
}

TEST(KernelPolicyFrameDecoder, ReplayHighWater) {
    KernelPolicyFrameDecoder decoder([] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'k'}); });
    auto stamped = [](std::int64_t g, std::int64_t s) {
        return withField(withField(basePolicy(), "generation", g), "serial", s);
    };
    EXPECT_EQ(decoder.highWater(), std::nullopt);
    EXPECT_EQ(outcome(decoder.decodeBody(stamped(3, 5), 0)), "ok");
    struct Step {
        Json body;
        std::string expected;
    };
    const std::vector<Step> steps = {
        {stamped(3, 5), "ok"},
        {stamped(3, 4), "replay"},
        {stamped(2, 9), "replay"},
        {withField(stamped(2, 9), "v", 2), "unsupportedVersion"},
        {withField(stamped(9, 9), "mode", "x"), "badFrame(\"mode\")"},  // refused: high water unchanged
        {stamped(4, 0), "ok"},
        {withoutField(withoutField(basePolicy(), "generation"), "serial"), "replay"},  // (0, 0)
    };
    for (const auto& s : steps) EXPECT_EQ(outcome(decoder.decodeBody(s.body, 0)), s.expected);
    EXPECT_EQ(decoder.highWater(), (KernelPolicyFrameDecoder::Stamp{4, 0}));
    // Generations above the signed range are kept as unsigned values.
    EXPECT_EQ(outcome(decoder.decodeBody(withField(stamped(4, 0), "generation", 18446744073709551615ULL), 0)), "ok");
    EXPECT_EQ(decoder.highWater()->generation, 18446744073709551615ULL);
}

TEST(ExecFrameWords, SectionErrorTable) {
    Json budget1 = Json::array(), budget2 = Json::array();
    for (int i = 0; i < 300; ++i) budget1.push_back(velko::test::numbered("a", i));
    for (int i = 0; i < 212; ++i) budget2.push_back(velko::test::numbered("b", i));
    Json budget2Over = budget2;
    budget2Over.push_back("over");
    const std::string zeros(40, '0');
    struct Case {
        const char* name;
        Json rules;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"accepted", Json::array({execRuleJson({})}), std::nullopt},
        {"identities only, no bins", Json::array({execRuleJson({{"bins", nullptr}, {"identities", Json::array({{{"signing_id", "s"}, {"team_id", "T"}}})}})}), std::nullopt},
        {"id empty", Json::array({execRuleJson({{"id", ""}})}), "exec id"},
        {"ev with exec and open", Json::array({execRuleJson({{"ev", {"exec", "open"}}})}), "exec ev"},
        {"act allow", Json::array({execRuleJson({{"act", "allow"}})}), "exec act"},
        {"prefixes key", Json::array({execRuleJson({{"prefixes", Json::array()}})}), "exec path"},
        {"unknown key", Json::array({execRuleJson({{"why", "x"}})}), "exec key"},
        {"identities empty", Json::array({execRuleJson({{"identities", Json::array()}})}), "exec identities"},
        {"identities not an array", Json::array({execRuleJson({{"identities", "x"}})}), "exec identities"},
        {"identity unknown key", Json::array({execRuleJson({{"identities", Json::array({{{"signing_id", "s"}, {"team_id", "T"}, {"x", 1}}})}})}), "exec identity"},
        {"identity platform not a boolean", Json::array({execRuleJson({{"identities", Json::array({{{"signing_id", "s"}, {"platform", 1}}})}})}), "exec identity"},
        {"identity platform with a team", Json::array({execRuleJson({{"identities", Json::array({{{"signing_id", "s"}, {"team_id", "T"}, {"platform", true}}})}})}), "exec identity"},
        {"identity team without signing id", Json::array({execRuleJson({{"identities", Json::array({{{"team_id", "T"}}})}})}), "exec identity"},
        {"identity cdhash of zeros", Json::array({execRuleJson({{"identities", Json::array({{{"cdhash", zeros}}})}})}), "exec identity"},
        {"identity cdhash of 39 digits", Json::array({execRuleJson({{"identities", Json::array({{{"cdhash", std::string(39, 'a')}}})}})}), "exec identity"},
        {"identity cdhash with signing id", Json::array({execRuleJson({{"identities", Json::array({{{"cdhash", std::string(40, 'a')}, {"signing_id", "s"}}})}})}), "exec identity"},
        {"identity signing id too long", Json::array({execRuleJson({{"identities", Json::array({{{"signing_id", std::string(1025, 's')}, {"team_id", "T"}}})}})}), "exec pattern"},
        {"bins not strings", Json::array({execRuleJson({{"bins", {1}}})}), "exec bins"},
        {"no bins and no identities", Json::array({execRuleJson({{"bins", Json::array()}})}), "exec bins"},
        {"argv not an array", Json::array({execRuleJson({{"argv", "x"}})}), "exec argv"},
        {"tokens empty", Json::array({execRuleJson({{"tokens", Json::array()}})}), "exec tokens"},
        {"empty word", Json::array({execRuleJson({{"argv", {""}}})}), "exec pattern"},
        {"word of 1025 bytes", Json::array({execRuleJson({{"tokens", {std::string(1025, 't')}}})}), "exec pattern"},
        {"tiers 9", Json::array({execRuleJson({{"tiers", 9}})}), "tiers"},
        {"budget 513 counting an identity", Json::array({execRuleJson({{"bins", budget1}}), execRuleJson({{"argv", budget2}, {"bins", nullptr}, {"identities", Json::array({{{"cdhash", std::string(40, 'A')}}})}})}), "exec budget"},
        {"budget 511 + 1", Json::array({execRuleJson({{"bins", budget1}}), execRuleJson({{"argv", Json::array()}, {"bins", budget2}})}), std::nullopt},
        {"budget 513", Json::array({execRuleJson({{"bins", budget1}}), execRuleJson({{"bins", budget2Over}})}), "exec budget"},
    };
    for (const auto& c : cases) EXPECT_EQ(execErrorOf(c.rules), c.expected) << c.name;
}

TEST(ExecFrameWords, ParsesIdentityForms) {
    Json rules = Json::array({execRuleJson({{"act", "deny_grant"},
                                            {"identities", Json::array({{{"signing_id", "com.a"}, {"team_id", "T1"}},
                                                                        {{"signing_id", "com.apple.x"}, {"platform", true}},
                                                                        {{"cdhash", "00112233445566778899AABBCCDDEEFF00112233"}}})},
                                            {"argv", {"--force"}},
                                            {"tokens", {"push*"}},
                                            {"tiers", 6}})});
    KernelPolicyFrameDecoder decoder([] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'k'}); });
    auto r = decoder.decodeBody(withField(basePolicy(), "rules", rules), 0);
    ASSERT_TRUE(r.ok() && r.value());
    const auto& set = *r.value();
    ASSERT_NE(set.exec, nullptr);
    const auto& spec = set.exec->specs().at(0);
    EXPECT_EQ(spec.act, ExecRuleSpec::Act::denyGrant);
    EXPECT_EQ(spec.tiers, 6);
    EXPECT_EQ(spec.bins, std::vector<std::string>{"curl"});
    ASSERT_EQ(spec.identities.size(), 3u);
    EXPECT_EQ(spec.identities[0], ExecIdentitySpec::team("com.a", "T1"));
    EXPECT_EQ(spec.identities[1], ExecIdentitySpec::platform("com.apple.x"));
    EXPECT_EQ(spec.identities[2].kind, ExecIdentitySpec::Kind::cdhash);
    EXPECT_EQ(spec.identities[2].hash[0], 0x00);
    EXPECT_EQ(spec.identities[2].hash[10], 0xAA);
    EXPECT_FALSE(set.execArmed());  // exec_auth missing
    EXPECT_EQ(set.execMode, "shadow");
    // The file rules are untouched by the exec rule, which has no place in ruleIDs.
    EXPECT_TRUE(set.ruleIDs.empty());
}

TEST(ExecFrameWords, CdhashBytes) {
    EXPECT_TRUE(ExecFrameWords::cdhashBytes(std::string(40, 'f')));
    EXPECT_FALSE(ExecFrameWords::cdhashBytes(std::string(40, 'g')));
    EXPECT_FALSE(ExecFrameWords::cdhashBytes(std::string(41, 'a')));
    EXPECT_EQ(ExecFrameWords::cdhashBytes("0a" + std::string(38, '0'))->at(0), 0x0a);
}

namespace {

std::string runScript(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

std::string fixturePath(const char* name) {
    const char* root = std::getenv("VELKO_SOURCE_DIR");
    return std::string(root ? root : ".") + "/extensions/endpoint-security/Tests/VelkoEndpointExtensionTests/fixtures/" + name;
}

}  // namespace

// Frames built and signed by an independent script: each is accepted or refused exactly as the
// script says, and replays are judged across the frames of one group.
TEST(KernelPolicyFrameDecoder, FramesSignedByAnIndependentScript) {
    const std::string secret = "s3cret-key";
    const auto output = runScript("python3 '" + fixturePath("make_policy_frames.py") + "' " + secret);
    const auto doc = velko::platform::json::parse(output, {64 * 1024 * 1024, 64});
    ASSERT_TRUE(doc) << "script output could not be read: " << output.substr(0, 200);
    std::size_t frames = 0;
    for (const auto& group : (*doc)["groups"]) {
        const std::string name = group["name"];
        KernelPolicyFrameDecoder decoder(
            [&] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(secret.begin(), secret.end())); });
        for (const auto& step : group["steps"]) {
            ++frames;
            const std::string frame = step["frame"];
            auto result = decoder.decode(frame, 42);
            ASSERT_EQ(outcome(result), step["expect"].get<std::string>()) << name;
            if (!step.contains("check")) continue;
            const auto& set = *result.value();
            for (const auto& [key, want] : step["check"].items()) {
                if (key == "generation") EXPECT_EQ(set.generation, want.get<std::uint64_t>()) << name;
                else if (key == "serial") EXPECT_EQ(set.serial, want.get<std::uint64_t>()) << name;
                else if (key == "mode") EXPECT_EQ(set.mode, want.get<std::string>()) << name;
                else if (key == "ttl_nanos") EXPECT_EQ(set.ttlNanos, want.get<std::uint64_t>()) << name;
                else if (key == "event_mask") EXPECT_EQ(set.eventMask, want.get<std::uint32_t>()) << name;
                else if (key == "selectors") EXPECT_EQ(set.selectors.size(), want.get<std::size_t>()) << name;
                else if (key == "rule_ids") EXPECT_EQ(set.ruleIDs, want.get<std::vector<std::string>>()) << name;
                else if (key == "exec_rules") EXPECT_EQ(set.exec ? set.exec->ruleCount() : 0, want.get<std::size_t>()) << name;
                else if (key == "exec_armed") EXPECT_EQ(set.execArmed(), want.get<bool>()) << name;
                else if (key == "exec_error") {
                    if (want.is_null()) EXPECT_EQ(set.execSectionError, std::nullopt) << name;
                    else EXPECT_EQ(set.execSectionError, want.get<std::string>()) << name;
                } else if (key == "patterns") {
                    std::vector<std::string> texts;
                    for (const auto& p : set.patterns)
                        texts.emplace_back(set.blob.begin() + p.offset, set.blob.begin() + p.offset + p.length);
                    EXPECT_EQ(texts, want.get<std::vector<std::string>>()) << name;
                } else {
                    ADD_FAILURE() << "unknown check " << key;
                }
            }
        }
    }
    EXPECT_GE(frames, 35u);
}

TEST(KernelPolicyFrameDecoder, NoSecretMeansBadMAC) {
    KernelPolicyFrameDecoder decoder([] { return std::optional<std::vector<std::uint8_t>>(); });
    const auto output = runScript("python3 '" + fixturePath("make_policy_frames.py") + "' k");
    const auto doc = velko::platform::json::parse(output, {64 * 1024 * 1024, 64});
    ASSERT_TRUE(doc);
    const std::string frame = (*doc)["groups"][0]["steps"][0]["frame"];
    EXPECT_EQ(outcome(decoder.decode(frame, 0)), "badMAC");
    EXPECT_EQ(decoder.highWater(), std::nullopt);
}
