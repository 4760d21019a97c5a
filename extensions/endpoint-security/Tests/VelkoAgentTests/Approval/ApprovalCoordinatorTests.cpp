// The approval coordinator: each frame and each choice against a recording channel, notifier and
// signer, with the main queue and its clock run by hand and the background signing run when the
// test says so.
#include "Approval/ApprovalCoordinator.hpp"

#include <gtest/gtest.h>

#include "ApprovalViews/ApprovalViewBinding.hpp"
#include "support/ApprovalTestSupport.hpp"

using namespace velko::agent;
using velko::agent::test::at;
using Dispatch = velko::platform::dispatch::ManualMainQueue;

namespace {

struct FakeChannel : ApprovalChannelSending {
    bool writable = true;
    std::vector<ApprovalOutbound> sent;
    bool send(const ApprovalOutbound& frame) override {
        if (!writable) return false;
        sent.push_back(frame);
        return true;
    }
};

struct RecordingNotifier : ApprovalNotifying {
    std::vector<std::string> calls;
    std::function<void(bool)> pendingAuthorization;
    bool deliverable = true;
    NotifyCapabilities caps{"banner", "always", TimeSensitiveCapability::available, true, 0};
    void configure(bool g) override { calls.push_back(std::string("configure:") + (g ? "1" : "0")); }
    void requestAuthorization(std::function<void(bool)> c) override {
        calls.push_back("requestAuthorization");
        pendingAuthorization = std::move(c);
    }
    void fetchDeliverable(std::function<void(bool)> c) override { c(deliverable); }
    void requestArrived(const ApprovalItem& i, bool canAllow, ApprovalTimePoint) override {
        calls.push_back("arrived:" + i.id + (canAllow ? ":allow" : ""));
    }
    void requestGone(const ApprovalItem& i) override { calls.push_back("gone:" + i.id); }
    void clearAll() override { calls.push_back("clearAll"); }
    void fetchCapabilities(std::function<void(std::optional<NotifyCapabilities>)> c) override { c(caps); }
    void setRedaction(bool r) override { calls.push_back(std::string("redaction:") + (r ? "1" : "0")); }
    void requestBackfilled(const ApprovalItem& i, bool, ApprovalTimePoint) override {
        calls.push_back("backfilled:" + i.id);
    }
    void tick(const std::vector<ApprovalItem>& items, bool, ApprovalTimePoint) override {
        calls.push_back("tick:" + std::to_string(items.size()));
    }
};

// What one signAllow was handed.
struct SignCall {
    std::string id;
    ApprovalBytes challenge;
    std::string reason;
    bool operator==(const SignCall&) const = default;
};

void PrintTo(const SignCall& call, std::ostream* os) {
    *os << "{" << call.id << ", " << call.challenge.size() << " bytes from "
        << (call.challenge.empty() ? -1 : call.challenge[0]) << ", \"" << call.reason << "\"}";
}

struct FakeSigner : PresenceSigning {
    bool hardware = true;
    PresenceResult<PresencePublicKey> key =
        PresencePublicKey{"ES256", PresenceBytes(65, 4), PresenceACLClass::userPresence};
    PresenceResult<PresenceBytes> signature = PresenceBytes{0x30, 0x01};
    // When set, the signature is the request id's bytes, so that each decision shows whose it is.
    bool signatureNamesTheRequest = false;
    std::vector<SignCall> calls;
    // Whether the key exists yet, and what an enrolment that makes it gives.
    bool keyExists = true;
    PresenceResult<PresencePublicKey> enrolment =
        PresencePublicKey{"ES256", PresenceBytes(65, 4), PresenceACLClass::userPresence};
    int enrolments = 0;
    PresenceResult<std::optional<PresencePublicKey>> storedKey() override {
        if (!key.ok()) return key.error();
        if (!keyExists) return std::optional<PresencePublicKey>{};
        return std::optional<PresencePublicKey>(key.value());
    }
    PresenceResult<PresencePublicKey> enrollmentKey() override {
        ++enrolments;
        if (keyExists || !key.ok()) return key;
        if (enrolment.ok()) {
            keyExists = true;
            key = enrolment;
        }
        return enrolment;
    }
    PresenceResult<PresenceBytes> signAllow(std::string_view id, std::span<const std::uint8_t> challenge,
                                            std::string_view reason) override {
        calls.push_back({std::string(id), ApprovalBytes(challenge.begin(), challenge.end()), std::string(reason)});
        if (signatureNamesTheRequest && signature.ok()) return PresenceBytes(id.begin(), id.end());
        return signature;
    }
    bool secureEnclaveAvailable() override { return hardware; }
};

ApprovalRequest request(const std::string& id, bool withChallenge = false) {
    ApprovalRequest r;
    r.id = id;
    r.tool = "Bash";
    r.summary = "ls";
    r.harness = "claude-code";
    r.cwd = "/tmp";
    r.expiresAt = at(1000);
    r.allowOnToast = true;
    if (withChallenge) r.challenge = ApprovalBytes(32, 7);
    return r;
}

ApprovalInbound req(const ApprovalRequest& r) { return {ApprovalInbound::Request{r}}; }
ApprovalInbound full(const ApprovalRequest& r) { return {ApprovalInbound::RequestFull{r}}; }
ApprovalInbound welcome(bool enrolled = true, bool guidance = true) {
    ApprovalWelcome w;
    w.enrolled = enrolled;
    w.guidance = guidance;
    return {w};
}
ApprovalInbound resolved(const std::string& id, const std::string& status) {
    return {ApprovalResolved{id, status, std::nullopt}};
}
ApprovalInbound result(const std::string& id, bool ok, std::optional<std::string> error = std::nullopt) {
    return {ApprovalDecideResult{id, ok, std::move(error)}};
}

struct CoordinatorTest : ::testing::Test {
    ApprovalStore store;
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<FakeSigner> signer = std::make_shared<FakeSigner>();
    std::shared_ptr<ApprovalHelloBuilder> hello = std::make_shared<ApprovalHelloBuilder>(signer, "velkoagent/test");
    Dispatch main;
    std::vector<std::function<void()>> background;
    ApprovalTimePoint clock = at(100);
    int opened = 0;
    std::shared_ptr<ApprovalCoordinator> c;

    void SetUp() override { c = make(notifier); }
    std::shared_ptr<ApprovalCoordinator> make(std::shared_ptr<ApprovalNotifying> n) {
        auto co = ApprovalCoordinator::make(
            store, channel, std::move(n), signer, hello, [this] { return clock; },
            [this](std::function<void()> w) { background.push_back(std::move(w)); },
            [this](std::function<void()> w) { main.async(std::move(w)); },
            [this](double s, std::function<void()> w) {
                main.asyncAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)),
                                std::move(w));
            });
        co->onOpenPopover = [this] { ++opened; };
        return co;
    }
    void connect(bool enrolled = true) {
        (void)hello->make();
        store.connection = ApprovalStore::Connection::connected();
        c->handle(welcome(enrolled));
    }
    void runBackground() {
        auto works = std::exchange(background, {});
        for (auto& w : works) w();
        main.runUntilIdle();
    }
    std::vector<std::string> sentKinds() const {
        std::vector<std::string> out;
        for (const auto& f : channel->sent) {
            if (auto* g = std::get_if<ApprovalOutbound::Get>(&f.value))
                out.push_back("get:" + g->id);
            else if (auto* d = std::get_if<ApprovalOutbound::Decide>(&f.value))
                out.push_back("decide:" + d->frame.id + ":" + std::string(ApprovalWire::text(d->frame.action)));
            else if (std::get_if<ApprovalOutbound::Status>(&f.value))
                out.push_back("status");
            else if (std::get_if<ApprovalOutbound::StatusCaps>(&f.value))
                out.push_back("statusCaps");
            else
                out.push_back("other");
        }
        return out;
    }
};

TEST_F(CoordinatorTest, RequestsQueueNotifyAndOpenTheSurface) {
    connect();
    c->handle(req(request("a")));
    auto retry = request("b");
    retry.retry = true;
    c->handle(req(retry));
    EXPECT_EQ(store.items.get().size(), 2u);
    EXPECT_EQ(opened, 1);  // a retry does not bring the surface forward
    // The same id replaces in place, silently.
    auto changed = request("a");
    changed.summary = "ls -la";
    c->handle(req(changed));
    ASSERT_EQ(store.items.get().size(), 2u);
    EXPECT_EQ(store.items.get()[0].summary, "ls -la");
    EXPECT_EQ(opened, 1);
    std::vector<std::string> arrivals;
    for (const auto& call : notifier->calls)
        if (call.rfind("arrived:", 0) == 0) arrivals.push_back(call);
    EXPECT_EQ(arrivals, (std::vector<std::string>{"arrived:a:allow", "arrived:b:allow"}));
}

TEST_F(CoordinatorTest, WelcomeDecidesWhetherAllowIsPossible) {
    struct Case {
        bool hardware;
        bool enrolmentFails;
        bool enrolled;
        std::optional<std::string> daemonReason;
        bool canAllow;
        std::optional<std::string> denyOnly;
    };
    const std::string noHardware =
        "This computer has no TPM 2.0 that Velko can use (none was found, or the one named in "
        "/etc/velko/presence-tcti could not be opened), so Velko cannot prove it was you. You can Deny from here; "
        "Allow is unavailable.";
    const std::vector<Case> cases = {
        {true, false, true, std::nullopt, true, std::nullopt},
        {true, false, false, std::nullopt, false,
         "Allow is unavailable: Velko did not accept this computer's approval key."},
        {true, false, false, "key revoked", false, "Allow is unavailable: key revoked."},
        {false, false, true, std::nullopt, false, noHardware},
        {true, true, true, std::nullopt, false,
         "Velko could not create its approval key in the TPM (keyCreation(\"refused\")). You can Deny from here; "
         "Allow is unavailable."},
    };
    for (const auto& k : cases) {
        ApprovalStore s;
        auto sg = std::make_shared<FakeSigner>();
        sg->hardware = k.hardware;
        if (k.enrolmentFails) sg->key = PresenceError::keyCreation("refused");
        auto hb = std::make_shared<ApprovalHelloBuilder>(sg, "v");
        auto frame = hb->make();
        EXPECT_EQ(frame.presenceKey.has_value(), k.hardware && !k.enrolmentFails);
        auto co = ApprovalCoordinator::make(
            s, channel, nullptr, sg, hb, [] { return at(0); }, [](auto) {}, [](auto) {}, [](double, auto) {});
        ApprovalWelcome w;
        w.enrolled = k.enrolled;
        w.denyOnlyReason = k.daemonReason;
        co->handle({w});
        EXPECT_EQ(s.canAllow.get(), k.canAllow);
        EXPECT_EQ(s.denyOnlyReason.get(), k.denyOnly);
    }
}

// No key yet: the hello goes without one and without asking anything; once connected the
// enrolment starts, once, and while its dialog is open requests are queued and can be denied.
// Once the key is made the connection is made again, so that a hello carries it.
TEST_F(CoordinatorTest, TheHelloGoesWithoutAKeyAndTheEnrolmentRunsOnceConnected) {
    signer->keyExists = false;
    int reconnects = 0;
    c->onKeyEnrolled = [&] { ++reconnects; };
    const auto first = hello->make();
    EXPECT_FALSE(first.presenceKey);
    EXPECT_EQ(signer->enrolments, 0) << "the hello never waits for the person";
    EXPECT_TRUE(hello->keyMissing());
    c->connected();
    EXPECT_TRUE(store.connection.get().isConnected());
    ASSERT_EQ(background.size(), 1u);
    EXPECT_TRUE(c->enrolling());
    c->handle(welcome(false));
    EXPECT_FALSE(store.canAllow.get());
    EXPECT_EQ(store.denyOnlyReason.get(),
              std::optional<std::string>("Allow is unavailable until you choose your Velko passphrase."));
    c->handle(req(request("a")));
    EXPECT_EQ(store.items.get().size(), 1u);
    c->deny("a", std::nullopt);
    EXPECT_EQ(sentKinds(), std::vector<std::string>{"decide:a:deny"});

    // Another connection while the dialog is open asks nothing more.
    c->disconnected("the daemon closed the approval channel");
    (void)hello->make();
    c->connected();
    EXPECT_EQ(background.size(), 1u);

    runBackground();
    EXPECT_EQ(signer->enrolments, 1);
    EXPECT_FALSE(c->enrolling());
    EXPECT_EQ(reconnects, 1);
    const auto next = hello->make();
    ASSERT_TRUE(next.presenceKey);
    EXPECT_EQ(next.presenceKey->publicKey, PresenceBytes(65, 4));
    EXPECT_FALSE(hello->keyError());
    EXPECT_FALSE(hello->keyMissing());
    c->connected();
    EXPECT_TRUE(background.empty()) << "a hello with the key enrols nothing";
}

// A dialog closed without a passphrase, or a key the TPM would not make, leaves Allow off with a
// reason that says what happened; the next connection asks again.
TEST_F(CoordinatorTest, AnEnrolmentWithoutAKeySaysWhyAndTheNextConnectionAsksAgain) {
    struct Case {
        PresenceError error;
        std::string reason;
    };
    for (const auto& k : {Case{PresenceError::cancelled(),
                               "Allow is unavailable: no Velko passphrase was chosen. Quit Velko and open it again to "
                               "choose one."},
                          Case{PresenceError::keyCreation("refused"),
                               "Velko could not create its approval key in the TPM (keyCreation(\"refused\")). You can "
                               "Deny from here; Allow is unavailable."}}) {
        SCOPED_TRACE(k.reason);
        ApprovalStore s;
        auto sg = std::make_shared<FakeSigner>();
        sg->keyExists = false;
        sg->enrolment = k.error;
        auto hb = std::make_shared<ApprovalHelloBuilder>(sg, "v");
        std::vector<std::function<void()>> work;
        auto co = ApprovalCoordinator::make(
            s, channel, nullptr, sg, hb, [] { return at(0); }, [&](auto w) { work.push_back(std::move(w)); },
            [](auto w) { w(); }, [](double, auto) {});
        int reconnects = 0;
        co->onKeyEnrolled = [&] { ++reconnects; };
        (void)hb->make();
        co->connected();
        co->handle(welcome(false));
        ASSERT_EQ(work.size(), 1u);
        std::exchange(work, {})[0]();
        EXPECT_EQ(reconnects, 0);
        EXPECT_FALSE(s.canAllow.get());
        EXPECT_EQ(s.denyOnlyReason.get(), std::optional<std::string>(k.reason));
        EXPECT_EQ(hb->keyError(), std::optional<std::string>(k.reason)) << "a welcome now says the same";

        co->disconnected("gone");
        EXPECT_FALSE(hb->make().presenceKey);
        co->connected();
        EXPECT_EQ(work.size(), 1u) << "the next connection asks again";
    }
}

TEST_F(CoordinatorTest, AllowFetchesChecksSignsAndDecides) {
    connect();
    c->handle(req(request("a")));
    c->allow("a", false, request("a"));
    EXPECT_EQ(sentKinds(), std::vector<std::string>{"get:a"});
    EXPECT_EQ(store.busy.get(), std::set<std::string>{"a"});
    c->handle(full(request("a", true)));
    ASSERT_EQ(background.size(), 1u);
    EXPECT_EQ(c->pending().at("a").kind, ApprovalCoordinator::Pending::Case::signing);
    runBackground();
    EXPECT_EQ(signer->calls, (std::vector<SignCall>{{"a", ApprovalBytes(32, 7), "Approve: Bash ls in /tmp"}}));
    ASSERT_EQ(sentKinds(), (std::vector<std::string>{"get:a", "decide:a:allow"}));
    const auto& decide = std::get<ApprovalOutbound::Decide>(channel->sent[1].value).frame;
    EXPECT_EQ(decide.proof, (ApprovalProofWire{"ES256", {0x30, 0x01}}));
    EXPECT_FALSE(store.detail.get());  // nothing shown: the challenge never reaches the store
    c->handle(result("a", true));
    EXPECT_EQ(store.notice.get(), "Allowed.");
    EXPECT_TRUE(store.busy.get().empty());
    c->handle(resolved("a", "approved"));
    EXPECT_TRUE(store.items.get().empty());
}

TEST_F(CoordinatorTest, EachAllowSignsItsOwnFetchedRequestsIdChallengeAndReason) {
    // Three Allows in flight at once, answered in another order than asked. Each signature must
    // cover the id and the challenge of the request_full that answered it (not the queued frame's,
    // not another request's), under the prompt reason of that request, and go out in that
    // request's decision.
    const auto challenge = [](std::uint8_t first) {
        ApprovalBytes bytes(32);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
        return bytes;
    };
    const std::string authReason = "Run\tgit push --force\nto origin/main " + std::string(450, 'x');
    ApprovalPresentation withReason;
    withReason.title = "Push";
    withReason.authReason = authReason;
    ApprovalPresentation withoutReason;
    withoutReason.title = "List";

    connect();
    signer->signatureNamesTheRequest = true;
    auto ra = request("a");
    ra.challenge = challenge(0xA0);  // a challenge in the queued frame is not the one to sign
    auto rb = request("b");
    rb.presentation = withReason;
    auto rc = request("c");
    rc.presentation = withoutReason;
    rc.summary = std::string(90, 's');
    rc.cwd = "";
    for (const auto* r : {&ra, &rb, &rc}) {
        c->handle(req(*r));
        c->allow(r->id, false, *r);
    }
    auto fullA = ra;
    fullA.challenge = challenge(0x00);
    auto fullB = rb;
    fullB.challenge = challenge(0x40);
    auto fullC = rc;
    fullC.challenge = challenge(0x80);
    c->handle(full(fullC));
    c->handle(full(fullA));
    c->handle(full(fullB));
    runBackground();

    const std::string clipped = ApprovalText::oneLine(authReason, 400);
    ASSERT_NE(clipped, authReason);  // the reason shown is the one-line, clipped form
    EXPECT_EQ(signer->calls, (std::vector<SignCall>{
                                 {"c", challenge(0x80), "Approve: Bash " + std::string(80, 's') + "\u2026"},
                                 {"a", challenge(0x00), "Approve: Bash ls in /tmp"},
                                 {"b", challenge(0x40), clipped},
                             }));
    ASSERT_EQ(sentKinds(), (std::vector<std::string>{"get:a", "get:b", "get:c", "decide:c:allow", "decide:a:allow",
                                                     "decide:b:allow"}));
    for (std::size_t i = 3; i < channel->sent.size(); ++i) {
        const auto& frame = std::get<ApprovalOutbound::Decide>(channel->sent[i].value).frame;
        ASSERT_TRUE(frame.proof);
        EXPECT_EQ(frame.proof->sig, ApprovalBytes(frame.id.begin(), frame.id.end())) << frame.id;
    }
}

TEST_F(CoordinatorTest, AllowChecksEndTheOperationWithTheirNotices) {
    struct Case {
        const char* name;
        std::function<void(ApprovalRequest&, CoordinatorTest&)> arrange;
        bool fromToast;
        std::optional<std::string> notice;
        bool detailShown;
        bool opened;
    };
    const std::vector<Case> cases = {
        {"from a toast without allow_on_toast", [](ApprovalRequest& r, CoordinatorTest&) { r.allowOnToast = false; },
         true, std::nullopt, true, true},
        {"changed since seen", [](ApprovalRequest& r, CoordinatorTest&) { r.summary = "rm -rf /"; }, false,
         "This request changed while it was open. Review it again.", true, false},
        {"no challenge", [](ApprovalRequest& r, CoordinatorTest&) { r.challenge.reset(); }, false,
         "Velko sent an unusable challenge; nothing was signed.", false, false},
        {"31-byte challenge", [](ApprovalRequest& r, CoordinatorTest&) { r.challenge = ApprovalBytes(31, 1); }, false,
         "Velko sent an unusable challenge; nothing was signed.", false, false},
        {"33-byte challenge", [](ApprovalRequest& r, CoordinatorTest&) { r.challenge = ApprovalBytes(33, 1); }, false,
         "Velko sent an unusable challenge; nothing was signed.", false, false},
        {"expires exactly now", [](ApprovalRequest& r, CoordinatorTest& t) { r.expiresAt = t.clock; }, false,
         "This request has already timed out.", false, false},
        {"allow became impossible",
         [](ApprovalRequest&, CoordinatorTest& t) {
             t.store.canAllow = false;
             t.store.denyOnlyReason = std::string("nope");
         },
         false, "nope", false, false},
        {"allow became impossible, no reason given",
         [](ApprovalRequest&, CoordinatorTest& t) {
             t.store.canAllow = false;
             t.store.denyOnlyReason = std::nullopt;
         },
         false, "Allow is unavailable on this computer.", false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        store.notice = std::nullopt;
        store.detail = std::nullopt;
        opened = 0;
        connect();
        c->handle(req(request(k.name)));
        opened = 0;
        c->allow(k.name, k.fromToast, k.fromToast ? std::nullopt : std::optional<ApprovalRequest>(request(k.name)));
        auto r = request(k.name, true);
        k.arrange(r, *this);
        c->handle(full(r));
        EXPECT_TRUE(background.empty());
        EXPECT_EQ(store.notice.get(), k.notice);
        EXPECT_EQ(store.detail.get().has_value(), k.detailShown);
        if (store.detail.get()) {
            EXPECT_FALSE(store.detail.get()->challenge);
        }
        EXPECT_EQ(opened > 0, k.opened);
        EXPECT_FALSE(c->pending().count(k.name));
        EXPECT_FALSE(store.busy.get().count(k.name));
    }
}

TEST_F(CoordinatorTest, AllowWhileImpossibleReviewsInstead) {
    connect(false);
    c->handle(req(request("a")));
    c->allow("a", true, std::nullopt);
    EXPECT_EQ(store.notice.get(), "Allow is unavailable: Velko did not accept this computer's approval key.");
    EXPECT_EQ(c->pending().at("a").purpose, ApprovalCoordinator::FetchPurpose::review());
    // Without a reason of its own the notice says where Allow is unavailable.
    c->handle(req(request("b")));
    store.denyOnlyReason = std::nullopt;
    c->allow("b", false, request("b"));
    EXPECT_EQ(store.notice.get(), "Allow is unavailable on this computer.");
    EXPECT_EQ(c->pending().at("b").purpose, ApprovalCoordinator::FetchPurpose::review());
}

TEST_F(CoordinatorTest, SigningFailuresKeepTheRequestWaiting) {
    for (const auto& [error, notice] : std::vector<std::pair<PresenceError, std::string>>{
             {PresenceError::cancelled(), "Allow cancelled. The request is still waiting."},
             {PresenceError::keyNotFound(), "Allow failed: keyNotFound. The request is still waiting."}}) {
        connect();
        c->handle(req(request("a")));
        signer->signature = error;
        c->allow("a", false, std::nullopt);
        c->handle(full(request("a", true)));
        runBackground();
        EXPECT_EQ(store.notice.get(), notice);
        EXPECT_TRUE(c->pending().empty());
        EXPECT_EQ(store.items.get().size(), 1u);
    }
}

TEST_F(CoordinatorTest, ADenyDuringSigningWinsAndTheLateSignatureIsDropped) {
    connect();
    c->handle(req(request("a")));
    c->allow("a", false, std::nullopt);
    c->handle(full(request("a", true)));
    c->deny("a", std::string("  not\n in   my repo \u200B "));
    runBackground();
    ASSERT_EQ(sentKinds(), (std::vector<std::string>{"get:a", "decide:a:deny"}));
    EXPECT_EQ(std::get<ApprovalOutbound::Decide>(channel->sent[1].value).frame.guidance, "not in my repo");
    // A second deny while the first awaits its answer sends nothing.
    c->deny("a", std::nullopt);
    EXPECT_EQ(channel->sent.size(), 2u);
    c->handle(result("a", true));
    EXPECT_EQ(store.notice.get(), "Denied.");
}

TEST_F(CoordinatorTest, TokensAreNeverReusedAndStaleTimeOutsDoNothing) {
    connect();
    c->handle(req(request("a")));
    c->fetch("a", ApprovalCoordinator::FetchPurpose::review());
    const auto first = c->pending().at("a").token;
    c->fetch("a", ApprovalCoordinator::FetchPurpose::review());  // already in flight: nothing
    EXPECT_EQ(channel->sent.size(), 1u);
    c->handle(full(request("a")));
    EXPECT_EQ(opened, 2);
    main.advance(std::chrono::seconds(3));
    c->fetch("a", ApprovalCoordinator::FetchPurpose::prefetch());
    EXPECT_GT(c->pending().at("a").token, first);
    // The first fetch's time-out fires now and finds a newer entry.
    main.advance(std::chrono::seconds(2));
    EXPECT_TRUE(c->pending().count("a"));
    main.advance(std::chrono::seconds(3));
    EXPECT_FALSE(c->pending().count("a"));
    EXPECT_EQ(store.notice.get(), "Velko did not answer in time.");
    // Tokens keep growing across a disconnection.
    const auto before = c->pending().size();
    EXPECT_EQ(before, 0u);
    c->disconnected("gone");
    connect();
    c->handle(req(request("a")));
    c->fetch("a", ApprovalCoordinator::FetchPurpose::review());
    EXPECT_GT(c->pending().at("a").token, first + 1);
}

TEST_F(CoordinatorTest, DecisionTimeOutAndLateAnswer) {
    connect();
    c->handle(req(request("a")));
    c->deny("a", std::nullopt);
    main.advance(std::chrono::seconds(10));
    EXPECT_EQ(store.notice.get(), "Velko did not confirm the decision.");
    store.notice = std::nullopt;
    c->handle(result("a", true));
    EXPECT_FALSE(store.notice.get());
    // A refused decision.
    c->decide("a", ApprovalWire::Action::denySession,
              ApprovalDecideFrame{"a", ApprovalWire::Action::denySession, {}, {}}, std::nullopt);
    c->handle(result("a", false));
    EXPECT_EQ(store.notice.get(), "Velko did not accept that decision: unknown error.");
    c->decide("a", ApprovalWire::Action::denySession,
              ApprovalDecideFrame{"a", ApprovalWire::Action::denySession, {}, {}}, std::nullopt);
    c->handle(result("a", true));
    EXPECT_EQ(store.notice.get(), "Denied, with everything else from that session.");
}

TEST_F(CoordinatorTest, NotConnectedFailsAtOnce) {
    connect();
    c->handle(req(request("a")));
    channel->writable = false;
    c->fetch("a", ApprovalCoordinator::FetchPurpose::review());
    EXPECT_EQ(store.notice.get(), "Velko is not connected.");
    c->deny("a", std::nullopt);
    EXPECT_EQ(store.notice.get(), "Velko is not connected; nothing was decided.");
    EXPECT_TRUE(c->pending().empty());
    EXPECT_TRUE(store.busy.get().empty());
}

TEST_F(CoordinatorTest, ResolvedAndErrorFrames) {
    connect();
    c->handle(req(request("a")));
    c->handle(req(request("b")));
    c->fetch("a", ApprovalCoordinator::FetchPurpose::review());
    c->handle(resolved("a", "expired"));
    EXPECT_EQ(store.notice.get(), "Timed out — refused");
    EXPECT_EQ(store.items.get().size(), 1u);
    // Resolved while its decision awaits the answer: no notice until the answer.
    store.notice = std::nullopt;
    c->deny("b", std::nullopt);
    c->handle(resolved("b", "denied"));
    EXPECT_FALSE(store.notice.get());
    c->handle(result("b", true));
    EXPECT_EQ(store.notice.get(), "Denied.");
    // An error frame fails only a fetch.
    c->handle(req(request("c")));
    c->fetch("c", ApprovalCoordinator::FetchPurpose::prefetch());
    c->handle({ApprovalErrorFrame{std::string("c"), "gone"}});
    EXPECT_EQ(store.notice.get(), "This request is no longer available.");
    // A resolved id that is not queued still clears a matching detail page.
    store.detail = request("zzz");
    c->handle(resolved("zzz", "approved"));
    EXPECT_FALSE(store.detail.get());
    // Frames nobody asked for are ignored.
    store.notice = std::nullopt;
    c->handle(full(request("nobody")));
    c->handle(result("nobody", true));
    c->handle({ApprovalErrorFrame{std::nullopt, "x"}});
    EXPECT_FALSE(store.notice.get());
}

TEST_F(CoordinatorTest, DisconnectionForgetsEverythingAndDropsTheLateSignature) {
    connect();
    c->handle(req(request("a")));
    c->allow("a", false, std::nullopt);
    c->handle(full(request("a", true)));
    store.notice = std::nullopt;
    c->disconnected("the daemon closed the approval channel");
    EXPECT_EQ(store.connection.get(), ApprovalStore::Connection::offline("the daemon closed the approval channel"));
    EXPECT_TRUE(store.items.get().empty());
    EXPECT_FALSE(store.canAllow.get());
    runBackground();
    EXPECT_EQ(sentKinds(), std::vector<std::string>{"get:a"});
    EXPECT_FALSE(store.notice.get());
    EXPECT_EQ(std::count(notifier->calls.begin(), notifier->calls.end(), "clearAll"), 1);
    // A failed attempt while offline does not clear the notifications again.
    c->disconnected("Velko approvals are not running on this computer");
    EXPECT_EQ(std::count(notifier->calls.begin(), notifier->calls.end(), "clearAll"), 1);
}

TEST_F(CoordinatorTest, HousekeepingPrunesAfterTheGraceButKeepsADecisionWaiting) {
    connect();
    c->handle(req(request("a")));
    c->handle(req(request("b")));
    c->deny("b", std::nullopt);
    store.detail = request("a");
    clock = at(1005);
    c->tick();
    EXPECT_EQ(store.items.get().size(), 2u);  // expiry plus 5 s equals now: kept
    clock = at(1005.5);
    c->tick();
    EXPECT_TRUE(store.items.get().empty());
    EXPECT_FALSE(store.detail.get());
    EXPECT_TRUE(c->pending().count("b"));
    c->handle(result("b", true));
    EXPECT_EQ(store.notice.get(), "Denied.");
}

TEST_F(CoordinatorTest, StatusFramesOnlyOnChangeAndOnlyWhenConnected) {
    c->refreshDeliverable();  // offline: only stored
    EXPECT_TRUE(channel->sent.empty());
    EXPECT_TRUE(hello->deliverable());
    EXPECT_EQ(hello->make().notificationsDeliverable, true);
    EXPECT_EQ(hello->make().notifyCaps->timeSensitive, "available");
    connect();
    c->refreshDeliverable();
    EXPECT_TRUE(channel->sent.empty());  // nothing changed
    notifier->deliverable = false;
    notifier->caps.sound = false;
    c->refreshDeliverable();
    EXPECT_EQ(sentKinds(), (std::vector<std::string>{"status", "statusCaps"}));
}

TEST_F(CoordinatorTest, TheFirstWelcomeAsksForPermissionOnce) {
    connect();
    ASSERT_TRUE(notifier->pendingAuthorization);
    notifier->pendingAuthorization(true);
    c->disconnected("x");
    connect();
    EXPECT_EQ(std::count(notifier->calls.begin(), notifier->calls.end(), "requestAuthorization"), 1);
    EXPECT_TRUE(c->authorizationRequested());
}

TEST_F(CoordinatorTest, WithoutANotifierNothingIsNotifiedOrReported) {
    auto bare = make(nullptr);
    store.connection = ApprovalStore::Connection::connected();
    bare->handle(welcome());
    bare->handle(req(request("a")));
    bare->tick();
    bare->refreshDeliverable();
    EXPECT_TRUE(channel->sent.empty());
    EXPECT_FALSE(hello->deliverable());
}

// The views' actions, bound to the coordinator, reach its operations of the same names with their
// arguments; once the coordinator is gone they call nothing.
TEST_F(CoordinatorTest, BoundViewActionsReachTheOperationsOfTheSameName) {
    connect();
    for (const char* id : {"a", "b", "c", "d", "e"}) c->handle(req(request(id)));
    const auto actions = bindApprovalViewActions(*c);
    actions.review("a");
    actions.prefetch("b");
    auto seen = request("c");
    seen.summary = "ls -la";
    actions.allowCall("c", true, seen);
    actions.denyCall("d", std::string("  run the tests first\n"));
    actions.denySession("e");

    using Purpose = ApprovalCoordinator::FetchPurpose;
    using Case = ApprovalCoordinator::Pending::Case;
    const auto& pending = c->pending();
    ASSERT_EQ(pending.size(), 5u);
    EXPECT_EQ(pending.at("a").purpose, Purpose::review());
    EXPECT_EQ(pending.at("b").purpose, Purpose::prefetch());
    EXPECT_EQ(pending.at("c").purpose, Purpose::allow(true, seen.consequenceKey()));
    EXPECT_EQ(pending.at("d").kind, Case::decide);
    EXPECT_EQ(pending.at("d").action, ApprovalWire::Action::deny);
    EXPECT_EQ(pending.at("e").kind, Case::decide);
    EXPECT_EQ(pending.at("e").action, ApprovalWire::Action::denySession);
    EXPECT_EQ(sentKinds(),
              (std::vector<std::string>{"get:a", "get:b", "get:c", "decide:d:deny", "decide:e:deny_session"}));
    const auto& deny = std::get<ApprovalOutbound::Decide>(channel->sent[3].value).frame;
    EXPECT_EQ(deny.guidance, ApprovalText::sanitizeGuidance("  run the tests first\n"));
    const auto& session = std::get<ApprovalOutbound::Decide>(channel->sent[4].value).frame;
    EXPECT_EQ(session.guidance, std::nullopt);
    EXPECT_EQ(session.proof, std::nullopt);

    // A view outliving the coordinator: nothing is called, nothing is sent.
    std::weak_ptr<ApprovalCoordinator> gone = c;
    c.reset();
    ASSERT_TRUE(gone.expired());
    channel->sent.clear();
    actions.review("f");
    actions.prefetch("f");
    actions.allowCall("f", false, std::nullopt);
    actions.denyCall("f", std::nullopt);
    actions.denySession("f");
    main.runUntilIdle();
    EXPECT_TRUE(channel->sent.empty());
}

}  // namespace
