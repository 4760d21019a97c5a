// The presence key: enrolment and signing over a scripted backend, the hardware backend over the
// software simulation with a scripted prompt, and the whole path on a software TPM with the
// signature checked by openssl over the golden allow message.
#include "Approval/PresenceKey.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <atomic>
#include <optional>

#include "OpenSSLVerify.hpp"
#include "velko/platform/QtPresencePrompt.hpp"
#include "velko/viewkit/TestApp.hpp"
#include "SoftwareTPM.hpp"

using namespace velko::agent;
namespace presence = velko::platform::presence;
using Purpose = presence::PresencePrompt::Purpose;

namespace {

// A file of the source tree, whole.
std::string sourceFile(const std::string& relative) {
    const char* root = std::getenv("VELKO_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PresenceBytes golden(const std::string& name) {
    const std::string bytes = sourceFile("extensions/endpoint-security/Tests/VelkoAgentTests/fixtures/" + name);
    return {bytes.begin(), bytes.end()};
}

PresenceBytes counting(std::uint8_t from, std::size_t n) {
    PresenceBytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
    return out;
}

PresenceBytes goodKey() {
    PresenceBytes k(65, 0x22);
    k[0] = 0x04;
    return k;
}

// A backend whose answers the test sets, counting its calls.
struct FakeBackend : PresenceKeyBackend {
    bool enclave = true;
    bool biometry = false;
    int probes = 0, loads = 0, creates = 0, signs = 0;
    PresenceResult<std::optional<PresenceStoredKey>> loadResult = std::optional<PresenceStoredKey>{};
    PresenceResult<PresenceBytes> createResult = goodKey();
    PresenceResult<PresenceBytes> signResult = PresenceBytes{0x30, 0x00};
    std::optional<PresenceACLClass> createdWith;
    PresenceAuthContext lastContext;
    PresenceBytes lastMessage;

    bool secureEnclaveAvailable() override {
        ++probes;
        return enclave;
    }
    bool biometryAvailable() override { return biometry; }
    PresenceResult<std::optional<PresenceStoredKey>> loadKey(std::string_view tag, std::string_view group) override {
        EXPECT_EQ(tag, "com.velko.security.approval.presence.v1");
        EXPECT_EQ(group, "VLK0TEAM42.com.velko.security");
        ++loads;
        return loadResult;
    }
    PresenceResult<PresenceBytes> createKey(std::string_view, std::string_view, PresenceACLClass acl) override {
        ++creates;
        createdWith = acl;
        return createResult;
    }
    PresenceResult<PresenceBytes> sign(std::string_view, std::string_view, std::span<const std::uint8_t> message,
                                       const PresenceAuthContext& context) override {
        ++signs;
        lastContext = context;
        lastMessage.assign(message.begin(), message.end());
        return signResult;
    }
};

TEST(PresenceMessage, IsTheGoldenAllowMessageByteForByte) {
    const PresenceBytes r1 = PresenceMessage::build("r1", counting(0, 32));
    EXPECT_EQ(r1.size(), 58u);
    EXPECT_EQ(r1, golden("allow-message-r1.bin"));
    EXPECT_EQ(PresenceMessage::build("réq-ü", PresenceBytes(32, 0xff)), golden("allow-message-nonascii.bin"));
}

TEST(PresenceMessage, PromptReason) {
    EXPECT_EQ(PresenceMessage::localizedReason("Bash", "ls -la", "/tmp"), "Approve: Bash ls -la in /tmp");
    EXPECT_EQ(PresenceMessage::localizedReason("Bash", "ls", ""), "Approve: Bash ls");
    const std::string hundred(100, 'x');
    EXPECT_EQ(PresenceMessage::localizedReason("Bash", hundred, ""), "Approve: Bash " + std::string(80, 'x') + "…");
    EXPECT_EQ(PresenceMessage::localizedReason("Bash", std::string(80, 'y'), ""),
              "Approve: Bash " + std::string(80, 'y'));
}

// The reason is shown where the passphrase is typed: a direction override, a NUL or an escape
// sequence from the agent's texts must not act there. They are written out after the cut, which
// counts the text as it came (the override is the 80th scalar, so it stays, written out).
TEST(PresenceMessage, PromptReasonWritesInvisibleCharactersOut) {
    const std::string override = "\xe2\x80\xae";  // U+202E RIGHT-TO-LEFT OVERRIDE
    const std::string summary = std::string(79, 'x') + override + "txt.exe";
    EXPECT_EQ(PresenceMessage::localizedReason("Bash", summary, ""),
              "Approve: Bash " + std::string(79, 'x') + "\\u{202E}…");
    EXPECT_EQ(PresenceMessage::localizedReason("Ba\x1bsh", std::string("rm\0-rf", 6), "/tmp/\xe2\x81\xa6x"),
              "Approve: Ba\\u{001B}sh rm\\u{0000}-rf in /tmp/\\u{2066}x");
    EXPECT_EQ(PresenceMessage::localizedReason("Bash", "a\tb\nc", ""), "Approve: Bash a\tb\nc");
}

TEST(PresenceError, TextForms) {
    EXPECT_EQ(PresenceError::keyNotFound().describe(), "keyNotFound");
    EXPECT_EQ(PresenceError::badChallenge(31).describe(), "badChallenge(31)");
    EXPECT_EQ(PresenceError::badPublicKey(0).describe(), "badPublicKey(0)");
    EXPECT_EQ(PresenceError::signing("x").describe(), "signing(\"x\")");
    EXPECT_EQ(PresenceError::keyCreation("y").describe(), "keyCreation(\"y\")");
    EXPECT_EQ(PresenceError::noSecureEnclave().describe(), "noSecureEnclave");
    EXPECT_EQ(PresenceError::cancelled().describe(), "cancelled");
}

TEST(PresenceACLClass, ReadBackFromTheLabel) {
    EXPECT_EQ(aclClassFromLabel("Velko approval presence; acl=biometry_current_set"),
              PresenceACLClass::biometryCurrentSet);
    EXPECT_EQ(aclClassFromLabel("Velko approval presence; acl=user_presence"), PresenceACLClass::userPresence);
    EXPECT_EQ(aclClassFromLabel("Velko approval presence; acl=something"), PresenceACLClass::userPresence);
    EXPECT_EQ(aclClassFromLabel(std::nullopt), PresenceACLClass::userPresence);
    EXPECT_EQ(aclClassFromLabel("short"), PresenceACLClass::userPresence);
    EXPECT_EQ(rawValue(PresenceACLClass::biometryCurrentSet), "biometry_current_set");
    EXPECT_EQ(rawValue(PresenceACLClass::userPresence), "user_presence");
}

TEST(SecureEnclavePresenceKey, EnrolmentCreatesOnceWithTheClassOfTheDayAndCaches) {
    struct Case {
        bool biometry;
        PresenceACLClass expected;
    };
    for (const Case c :
         {Case{true, PresenceACLClass::biometryCurrentSet}, Case{false, PresenceACLClass::userPresence}}) {
        auto backend = std::make_shared<FakeBackend>();
        backend->biometry = c.biometry;
        SecureEnclavePresenceKey key(backend);
        auto first = key.enrollmentKey();
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(first.value(), (PresencePublicKey{"ES256", goodKey(), c.expected}));
        EXPECT_EQ(backend->createdWith, c.expected);
        auto second = key.enrollmentKey();
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(second.value(), first.value());
        EXPECT_EQ(backend->loads, 1);
        EXPECT_EQ(backend->creates, 1);
    }
}

TEST(SecureEnclavePresenceKey, ExistingKeyKeepsItsClass) {
    auto backend = std::make_shared<FakeBackend>();
    backend->biometry = true;
    backend->loadResult =
        std::optional<PresenceStoredKey>(PresenceStoredKey{goodKey(), PresenceACLClass::userPresence});
    SecureEnclavePresenceKey key(backend);
    auto k = key.enrollmentKey();
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k.value().aclClass, PresenceACLClass::userPresence);
    EXPECT_EQ(backend->creates, 0);
}

TEST(SecureEnclavePresenceKey, EnrolmentFailuresAreNotCached) {
    struct Case {
        const char* name;
        std::function<void(FakeBackend&)> arrange;
        PresenceError expected;
    };
    PresenceBytes shortKey(64, 4);
    PresenceBytes compressed = goodKey();
    compressed[0] = 0x02;
    const std::vector<Case> cases = {
        {"no hardware", [](FakeBackend& b) { b.enclave = false; }, PresenceError::noSecureEnclave()},
        {"lookup fails", [](FakeBackend& b) { b.loadResult = PresenceError::keyCreation("lookup"); },
         PresenceError::keyCreation("lookup")},
        {"creation fails", [](FakeBackend& b) { b.createResult = PresenceError::keyCreation("refused"); },
         PresenceError::keyCreation("refused")},
        {"short key", [&](FakeBackend& b) { b.createResult = shortKey; }, PresenceError::badPublicKey(64)},
        {"compressed key", [&](FakeBackend& b) { b.createResult = compressed; }, PresenceError::badPublicKey(65)},
        {"stored key unusable",
         [&](FakeBackend& b) {
             b.loadResult =
                 std::optional<PresenceStoredKey>(PresenceStoredKey{PresenceBytes{}, PresenceACLClass::userPresence});
         },
         PresenceError::badPublicKey(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<FakeBackend>();
        c.arrange(*backend);
        SecureEnclavePresenceKey key(backend);
        auto r = key.enrollmentKey();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.expected);
        // The next call tries again.
        (void)key.enrollmentKey();
        EXPECT_EQ(backend->probes, 2);
    }
}

TEST(SecureEnclavePresenceKey, SigningChecksTheChallengeFirstAndPromptsWithAFreshContext) {
    auto backend = std::make_shared<FakeBackend>();
    SecureEnclavePresenceKey key(backend);
    for (std::size_t n : {31u, 33u, 0u}) {
        auto r = key.signAllow("r1", PresenceBytes(n, 1), "why");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), PresenceError::badChallenge(static_cast<std::int64_t>(n)));
    }
    EXPECT_EQ(backend->probes, 0);
    EXPECT_EQ(backend->signs, 0);

    auto r = key.signAllow("r1", counting(0, 32), "Approve: Bash ls");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(backend->lastMessage, golden("allow-message-r1.bin"));
    EXPECT_EQ(backend->lastContext.localizedReason, "Approve: Bash ls");
    EXPECT_EQ(backend->lastContext.touchIDAuthenticationAllowableReuseDuration, 0);

    backend->enclave = false;
    EXPECT_EQ(key.signAllow("r1", counting(0, 32), "x").error(), PresenceError::noSecureEnclave());
    backend->enclave = true;
    for (const auto& e : {PresenceError::cancelled(), PresenceError::keyNotFound(), PresenceError::signing("x")}) {
        backend->signResult = e;
        EXPECT_EQ(key.signAllow("r1", counting(0, 32), "x").error(), e);
    }
}

// The hardware backend over the software simulation.
struct HardwareBackendTest : ::testing::Test {
    std::shared_ptr<presence::SimulatedSoftwareKeyStore> store =
        std::make_shared<presence::SimulatedSoftwareKeyStore>();
    std::shared_ptr<presence::ScriptedPresencePrompt> prompt = std::make_shared<presence::ScriptedPresencePrompt>();
    std::shared_ptr<HardwarePresenceKeyBackend> backend = std::make_shared<HardwarePresenceKeyBackend>(store, prompt);
    SecureEnclavePresenceKey key{backend};
};

TEST_F(HardwareBackendTest, EnrolmentAsksThePersonToChooseTheSecret) {
    prompt->answer("hunter2");
    auto k = key.enrollmentKey();
    ASSERT_TRUE(k.ok()) << k.error().describe();
    EXPECT_EQ(k.value().aclClass, PresenceACLClass::userPresence);
    ASSERT_EQ(prompt->asked().size(), 1u);
    EXPECT_EQ(prompt->asked()[0].purpose, Purpose::choose);

    prompt->answer("hunter2");
    auto sig = key.signAllow("r1", counting(0, 32), "Approve: Bash ls");
    ASSERT_TRUE(sig.ok()) << sig.error().describe();
    EXPECT_TRUE(presence::testing::opensslVerifies(k.value().publicKey, golden("allow-message-r1.bin"), sig.value()));
    EXPECT_EQ(prompt->asked().back(),
              (presence::PresencePrompt::Request{Purpose::confirm, "Approve: Bash ls", false, store->triesLeft()}));
}

TEST_F(HardwareBackendTest, CancelledChoiceCreatesNothingAndTheNextEnrolmentAsksAgain) {
    prompt->cancelNext();
    auto k = key.enrollmentKey();
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error(), PresenceError::cancelled());
    EXPECT_FALSE(store->publicKey("VLK0TEAM42.com.velko.security/com.velko.security.approval.presence.v1").value());
    prompt->answer("s");
    EXPECT_TRUE(key.enrollmentKey().ok());
}

// The hello's lookup never prompts, and never waits for an enrolment whose dialog is up.
TEST(SecureEnclavePresenceKey, TheLookupNeitherPromptsNorWaitsForAnEnrolmentInProgress) {
    struct GatePrompt final : presence::PresencePrompt {
        std::mutex mutex;
        std::condition_variable changed;
        bool asked = false, released = false;
        std::optional<std::string> ask(const Request&) override {
            std::unique_lock lock(mutex);
            asked = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            return std::string("chosen");
        }
        void end() override {}
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    auto store = std::make_shared<presence::SimulatedSoftwareKeyStore>();
    auto gate = std::make_shared<GatePrompt>();
    SecureEnclavePresenceKey key(std::make_shared<HardwarePresenceKeyBackend>(store, gate));
    auto none = key.storedKey();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value());
    EXPECT_FALSE(gate->asked);

    std::optional<PresenceResult<PresencePublicKey>> enrolled;
    std::thread enrolment([&] { enrolled = key.enrollmentKey(); });
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->asked; }));
    }
    auto meanwhile = key.storedKey();  // the dialog is up on the other thread
    ASSERT_TRUE(meanwhile.ok());
    EXPECT_FALSE(meanwhile.value());
    gate->release();
    enrolment.join();
    ASSERT_TRUE(enrolled && enrolled->ok());
    auto after = key.storedKey();
    ASSERT_TRUE(after.ok() && after.value());
    EXPECT_EQ(*after.value(), enrolled->value());
}

TEST_F(HardwareBackendTest, SigningOutcomes) {
    // No key: nothing is asked.
    EXPECT_EQ(key.signAllow("r1", counting(0, 32), "x").error(), PresenceError::keyNotFound());
    EXPECT_TRUE(prompt->asked().empty());

    prompt->answer("right");
    ASSERT_TRUE(key.enrollmentKey().ok());

    prompt->cancelNext();
    EXPECT_EQ(key.signAllow("r1", counting(0, 32), "x").error(), PresenceError::cancelled());

    // A wrong secret is asked again, marked as a retry; the right one then signs.
    prompt->answer("wrong");
    prompt->answer("right");
    const auto before = prompt->asked().size();
    EXPECT_TRUE(key.signAllow("r1", counting(0, 32), "x").ok());
    ASSERT_EQ(prompt->asked().size(), before + 2);
    EXPECT_TRUE(prompt->asked().back().retry);

    for (int i = 0; i < HardwarePresenceKeyBackend::kSecretAttempts; ++i) prompt->answer("wrong");
    auto r = key.signAllow("r1", counting(0, 32), "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), PresenceError::Case::signing);
    EXPECT_EQ(store->signCount(), 1);

    store->failNext({presence::KeyStoreError::Kind::lockedOut, "too many"});
    prompt->answer("right");
    EXPECT_EQ(key.signAllow("r1", counting(0, 32), "x").error(), PresenceError::signing("lockedOut: too many"));
}

TEST(HardwarePresenceKeyBackend, ProbesTheHardwareOncePerProcess) {
    struct CountingStore : presence::HardwareKeyStore {
        int probes = 0;
        bool available() override {
            ++probes;
            return false;
        }
        presence::KeyResult<std::optional<presence::Bytes>> publicKey(std::string_view) override {
            return presence::KeyStoreError{presence::KeyStoreError::Kind::unavailable, ""};
        }
        presence::KeyResult<presence::Bytes> create(std::string_view, std::string_view) override {
            return presence::KeyStoreError{presence::KeyStoreError::Kind::unavailable, ""};
        }
        presence::KeyResult<presence::Bytes> sign(std::string_view, std::span<const std::uint8_t>,
                                                  std::string_view) override {
            return presence::KeyStoreError{presence::KeyStoreError::Kind::unavailable, ""};
        }
        std::optional<std::uint32_t> triesLeft() override { return std::nullopt; }
    };
    auto store = std::make_shared<CountingStore>();
    auto backend =
        std::make_shared<HardwarePresenceKeyBackend>(store, std::make_shared<presence::ScriptedPresencePrompt>());
    SecureEnclavePresenceKey key(backend);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(key.enrollmentKey().error(), PresenceError::noSecureEnclave());
        EXPECT_EQ(key.signAllow("r1", counting(0, 32), "x").error(), PresenceError::noSecureEnclave());
        EXPECT_FALSE(key.secureEnclaveAvailable());
    }
    EXPECT_EQ(store->probes, 1);
}

// The presence key of one launch on a software TPM that outlives the launches, with a scripted
// prompt.
struct PresenceKeyOnTPM : ::testing::Test {
    presence::testing::SoftwareTPM tpm;
    std::shared_ptr<presence::ScriptedPresencePrompt> prompt = std::make_shared<presence::ScriptedPresencePrompt>();

    void SetUp() override { ASSERT_TRUE(tpm.running()); }
    SecureEnclavePresenceKey makeKey() {
        return SecureEnclavePresenceKey(
            std::make_shared<HardwarePresenceKeyBackend>(std::make_shared<presence::TPMKeyStore>(tpm.tcti()), prompt));
    }
};

TEST_F(PresenceKeyOnTPM, EnrolsSignsAndOpensslVerifiesTheAllowMessage) {
    auto key = makeKey();
    ASSERT_TRUE(key.secureEnclaveAvailable());
    prompt->answer("tpm secret");
    auto enrolled = key.enrollmentKey();
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().describe();

    prompt->answer("tpm secret");
    auto sig = key.signAllow("r1", counting(0, 32), "Approve: Bash ls");
    ASSERT_TRUE(sig.ok()) << sig.error().describe();
    EXPECT_TRUE(
        presence::testing::opensslVerifies(enrolled.value().publicKey, golden("allow-message-r1.bin"), sig.value()));

    // A later launch finds the same key without asking.
    auto again = makeKey();
    const auto asked = prompt->asked().size();
    auto reloaded = again.enrollmentKey();
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ(reloaded.value(), enrolled.value());
    EXPECT_EQ(prompt->asked().size(), asked);
}

// The TPM locks the key after its threshold of wrong passphrases (lowered to 2 here). An empty
// one is never tried, so it spends none; every prompt carries the tries left, read from the TPM,
// and the last one is still offered and taken.
TEST_F(PresenceKeyOnTPM, EachPromptCarriesTheTPMsTriesLeftAndAnEmptyPassphraseSpendsNone) {
    ASSERT_EQ(tpm.tool({"tpm2_dictionarylockout", "--setup-parameters", "--max-tries=2", "--recovery-time=600",
                        "--lockout-recovery-time=600"}),
              0);
    auto key = makeKey();
    prompt->answer("tpm secret");
    ASSERT_TRUE(key.enrollmentKey().ok());
    const auto counter = [&] { return tpm.property("TPM2_PT_LOCKOUT_COUNTER"); };
    ASSERT_EQ(counter(), 0u);

    prompt->answer("");
    prompt->answer("wrong");
    prompt->answer("tpm secret");
    const auto before = prompt->asked().size();
    auto sig = key.signAllow("r1", counting(0, 32), "Approve: Bash ls");
    ASSERT_TRUE(sig.ok()) << sig.error().describe();
    const auto asked = prompt->asked();
    ASSERT_EQ(asked.size(), before + 3);
    EXPECT_EQ(asked[before].triesLeft, 2u);
    EXPECT_FALSE(asked[before].retry);
    EXPECT_EQ(asked[before + 1].triesLeft, 2u) << "the empty passphrase spent nothing";
    EXPECT_EQ(asked[before + 2].triesLeft, 1u) << "the wrong one spent one";
    EXPECT_TRUE(asked[before + 2].retry);
    EXPECT_EQ(counter(), 1u);
}

TEST_F(PresenceKeyOnTPM, AnEmptyPassphraseMakesNoKeyAndTheNextEnrolmentAsksAgain) {
    // Whatever prompt answers: a key bound to the empty passphrase would sign for any program of
    // the user that can open the TPM, without a dialog.
    const auto handle = presence::TPMKeyStore::persistentHandle(std::string(PresenceKeyConstants::accessGroup) + "/" +
                                                                std::string(PresenceKeyConstants::tag));
    const auto held = [&] {
        const auto handles = tpm.persistentHandles();
        EXPECT_TRUE(handles) << "tpm2_getcap did not run";
        return handles && std::count(handles->begin(), handles->end(), handle) > 0;
    };
    auto key = makeKey();
    prompt->answer("");
    auto refused = key.enrollmentKey();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), PresenceError::keyCreation("an empty passphrase cannot protect the key"));
    EXPECT_FALSE(held());
    EXPECT_EQ(key.signAllow("r1", counting(0, 32), "x").error(), PresenceError::keyNotFound());

    prompt->answer("not empty");
    auto enrolled = key.enrollmentKey();
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().describe();
    EXPECT_TRUE(held());
    ASSERT_EQ(prompt->asked().size(), 2u);
    EXPECT_EQ(prompt->asked()[1].purpose, Purpose::choose);
    prompt->answer("not empty");
    auto sig = key.signAllow("r1", counting(0, 32), "Approve: Bash ls");
    ASSERT_TRUE(sig.ok()) << sig.error().describe();
    EXPECT_TRUE(
        presence::testing::opensslVerifies(enrolled.value().publicKey, golden("allow-message-r1.bin"), sig.value()));
}

TEST_F(PresenceKeyOnTPM, AfterAForgottenPassphraseTheReadmesCommandRemovesTheKeyAndTheNextStartEnrolsAnew) {
    // The README's command for a forgotten passphrase, as it is written there.
    // (Read with a plain search: g++ 12 reports false maybe-uninitialised warnings inside
    // <regex> at the sanitizer build's optimisation.)
    const std::string text = sourceFile("README.md");
    const std::string lead = "sudo tpm2_evictcontrol -C o -c 0x";
    const auto at = text.find(lead);
    ASSERT_NE(at, std::string::npos);
    const auto digits = text.find_first_not_of("0123456789abcdef", at + lead.size());
    ASSERT_GT(digits, at + lead.size());
    const std::string handle = text.substr(at + lead.size() - 2, digits - (at + lead.size() - 2));
    const std::string commandLine = text.substr(at + 5, digits - (at + 5));  // without "sudo "
    EXPECT_EQ(std::stoul(handle, nullptr, 16),
              presence::TPMKeyStore::persistentHandle(std::string(PresenceKeyConstants::accessGroup) + "/" +
                                                      std::string(PresenceKeyConstants::tag)));

    prompt->answer("forgotten");
    auto first = makeKey().enrollmentKey();
    ASSERT_TRUE(first.ok()) << first.error().describe();

    std::istringstream words(commandLine);
    std::vector<std::string> argv{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    ASSERT_EQ(tpm.tool(argv), 0);

    auto key = makeKey();
    prompt->answer("chosen again");
    auto second = key.enrollmentKey();
    ASSERT_TRUE(second.ok()) << second.error().describe();
    EXPECT_NE(second.value().publicKey, first.value().publicKey);
    EXPECT_EQ(prompt->asked().back().purpose, Purpose::choose);
    prompt->answer("chosen again");
    auto sig = key.signAllow("r1", counting(0, 32), "Approve: Bash ls");
    ASSERT_TRUE(sig.ok()) << sig.error().describe();
    EXPECT_TRUE(
        presence::testing::opensslVerifies(second.value().publicKey, golden("allow-message-r1.bin"), sig.value()));
}
// The GUI thread's queue: work asked for from other threads, run when the test turns it.
class TurnedQueue final : public velko::platform::dispatch::MainQueue {
public:
    void async(Work work) override {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
    }
    void asyncAfter(Duration, Work work) override { async(std::move(work)); }
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }
    void turn() {
        std::vector<Work> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(pending_);
        }
        for (auto& work : batch) work();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }

private:
    std::mutex mutex_;
    std::vector<Work> pending_;
    std::thread::id owner_ = std::this_thread::get_id();
};

std::vector<QDialog*> visibleDialogs() {
    std::vector<QDialog*> open;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) open.push_back(dialog);
    return open;
}

// Two Allows signing at once on the TPM with the real dialog: one dialog at a time; the first
// request's wrong passphrase brings back its own dialog (not the other's) with the tries the TPM
// has left as tpm2_getcap reads them, the person's typing reaches the dialog shown, and the
// second request's dialog opens only when the first request is signed.
TEST_F(PresenceKeyOnTPM, TwoAllowsAtOnceAskOneAfterTheOtherInOneDialog) {
    velko::viewkit::testing::app();
    ASSERT_EQ(tpm.tool({"tpm2_dictionarylockout", "--setup-parameters", "--max-tries=3", "--recovery-time=600",
                        "--lockout-recovery-time=600"}),
              0);
    prompt->answer("tpm secret");
    auto enrolled = makeKey().enrollmentKey();
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().describe();

    auto gui = std::make_shared<TurnedQueue>();
    auto dialogs = std::make_shared<presence::QtPresencePrompt>(gui);
    SecureEnclavePresenceKey key(
        std::make_shared<HardwarePresenceKeyBackend>(std::make_shared<presence::TPMKeyStore>(tpm.tcti()), dialogs));
    std::optional<PresenceResult<PresenceBytes>> r1, r2;
    std::atomic<int> done = 0;
    std::thread first([&] {
        r1 = key.signAllow("r1", counting(0, 32), "Approve: Bash ls");
        ++done;
    });
    std::thread second([&] {
        r2 = key.signAllow("r2", counting(0, 32), "Approve: Write notes.txt");
        ++done;
    });
    std::size_t most = 0;
    // Turns the GUI queue until one dialog is up and the other asker (if any) has had time to
    // come to it too; the most dialogs ever open at once are kept.
    const auto nextDialog = [&]() -> QDialog* {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (visibleDialogs().empty() && std::chrono::steady_clock::now() < deadline) gui->turn();
        for (int i = 0; i < 30; ++i) {
            gui->turn();
            most = std::max(most, visibleDialogs().size());
        }
        const auto open = visibleDialogs();
        return open.empty() ? nullptr : open.front();
    };
    const auto reasonOf = [](QDialog* d) { return d->findChild<QLabel*>("reason")->text().toStdString(); };
    const auto typeAndAllow = [](QDialog* d, const QString& text) {
        auto* field = d->findChild<QLineEdit*>("secret");
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(field, &press);
        }
        EXPECT_EQ(field->text(), text) << "the typing did not reach the dialog shown";
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    };
    const auto counter = [&] { return tpm.property("TPM2_PT_LOCKOUT_COUNTER"); };

    QDialog* d = nextDialog();
    ASSERT_TRUE(d);
    const std::string shownFirst = reasonOf(d);
    EXPECT_FALSE(d->findChild<QLabel*>("lastTry"));
    typeAndAllow(d, "wrong");
    d = nextDialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(reasonOf(d), shownFirst) << "the retry is the same request's";
    EXPECT_EQ(counter(), 1u);
    // Three tries, one spent: not yet the last.
    EXPECT_FALSE(d->findChild<QLabel*>("lastTry"));
    typeAndAllow(d, "wrong again");
    d = nextDialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(reasonOf(d), shownFirst);
    EXPECT_EQ(counter(), 2u);
    EXPECT_TRUE(d->findChild<QLabel*>("lastTry")) << "the TPM takes one more wrong passphrase only";
    typeAndAllow(d, "tpm secret");
    d = nextDialog();
    ASSERT_TRUE(d);
    EXPECT_NE(reasonOf(d), shownFirst) << "the other request's dialog";
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(counter(), 2u);
    EXPECT_TRUE(d->findChild<QLabel*>("lastTry"));
    typeAndAllow(d, "tpm secret");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < 2 && std::chrono::steady_clock::now() < deadline) gui->turn();
    if (done < 2) dialogs->end();
    first.join();
    second.join();
    EXPECT_EQ(most, 1u) << "two dialogs were open at once";
    ASSERT_TRUE(r1 && r2);
    ASSERT_TRUE(r1->ok() && r2->ok());
    EXPECT_TRUE(
        presence::testing::opensslVerifies(enrolled.value().publicKey, golden("allow-message-r1.bin"), r1->value()));
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
}  // namespace
