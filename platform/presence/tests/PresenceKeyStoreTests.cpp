// The presence key stores: the TPM store against a software TPM that each test starts, and the
// software simulation, held to the same behaviour. Signatures are checked by the openssl tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "OpenSSLVerify.hpp"
#include "SoftwareTPM.hpp"
#include "velko/platform/HardwareKeyStore.hpp"
#include "velko/platform/PresencePrompt.hpp"

using namespace velko::platform::presence;
using velko::platform::presence::testing::opensslVerifies;
using velko::platform::presence::testing::SoftwareTPM;

namespace {

const Bytes kMessage = {'v', 'e', 'l', 'k', 'o', 0, 'r', '1', 0xde, 0xad};

// One store under test, with whatever keeps it alive.
struct StoreUnderTest {
    std::unique_ptr<SoftwareTPM> tpm;
    std::unique_ptr<HardwareKeyStore> store;
};

struct StoreKind {
    const char* name;
    std::function<StoreUnderTest()> make;
};

void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

StoreUnderTest makeTPM() {
    StoreUnderTest s;
    s.tpm = std::make_unique<SoftwareTPM>();
    s.store = std::make_unique<TPMKeyStore>(s.tpm->tcti());
    return s;
}

StoreUnderTest makeSimulation() { return {nullptr, std::make_unique<SimulatedSoftwareKeyStore>()}; }

class KeyStoreTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        s_ = GetParam().make();
        if (s_.tpm) {
            ASSERT_TRUE(s_.tpm->running()) << "swtpm did not start";
        }
        ASSERT_TRUE(s_.store->available());
    }
    HardwareKeyStore& store() { return *s_.store; }
    StoreUnderTest s_;
};

TEST_P(KeyStoreTest, EmptySlotHasNoKeyAndCannotSign) {
    auto pub = store().publicKey("slot.a");
    ASSERT_TRUE(pub.ok()) << pub.error().describe();
    EXPECT_FALSE(pub.value().has_value());
    auto sig = store().sign("slot.a", kMessage, "secret");
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().kind, KeyStoreError::Kind::failed);
}

TEST_P(KeyStoreTest, CreatedKeySignsWhatOpensslVerifies) {
    auto created = store().create("slot.a", "correct horse");
    ASSERT_TRUE(created.ok()) << created.error().describe();
    const Bytes pub = created.value();
    ASSERT_EQ(pub.size(), 65u);
    EXPECT_EQ(pub[0], 0x04);

    auto again = store().publicKey("slot.a");
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.value().has_value());
    EXPECT_EQ(*again.value(), pub);
    auto other = store().publicKey("slot.b");
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other.value().has_value());

    auto sig = store().sign("slot.a", kMessage, "correct horse");
    ASSERT_TRUE(sig.ok()) << sig.error().describe();
    EXPECT_TRUE(opensslVerifies(pub, kMessage, sig.value()));
    Bytes tampered = kMessage;
    tampered.back() ^= 1;
    EXPECT_FALSE(opensslVerifies(pub, tampered, sig.value()));
}

TEST_P(KeyStoreTest, TakenSlotIsNotOverwritten) {
    auto first = store().create("slot.a", "one");
    ASSERT_TRUE(first.ok());
    auto second = store().create("slot.a", "two");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, KeyStoreError::Kind::failed);
    auto sig = store().sign("slot.a", kMessage, "one");
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(opensslVerifies(first.value(), kMessage, sig.value()));
}

TEST_P(KeyStoreTest, WrongSecretDoesNotSign) {
    ASSERT_TRUE(store().create("slot.a", "right").ok());
    auto sig = store().sign("slot.a", kMessage, "wrong");
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().kind, KeyStoreError::Kind::wrongSecret);
}

TEST_P(KeyStoreTest, AnEmptySecretIsRefusedAndLeavesTheSlotEmpty) {
    // A key bound to the empty secret would sign for anyone who can reach the hardware.
    auto created = store().create("slot.a", "");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), emptySecretRefused());
    auto pub = store().publicKey("slot.a");
    ASSERT_TRUE(pub.ok()) << pub.error().describe();
    EXPECT_FALSE(pub.value().has_value());
    if (s_.tpm) {
        // The TPM itself holds no key at the slot's handle.
        const auto handles = s_.tpm->persistentHandles();
        ASSERT_TRUE(handles) << "tpm2_getcap did not run";
        EXPECT_EQ(std::count(handles->begin(), handles->end(), TPMKeyStore::persistentHandle("slot.a")), 0);
    }
    // The slot is still free for a key with a secret; a secret of one blank is a secret.
    auto later = store().create("slot.a", " ");
    ASSERT_TRUE(later.ok()) << later.error().describe();
    EXPECT_EQ(store().sign("slot.a", kMessage, "").error().kind, KeyStoreError::Kind::wrongSecret);
    EXPECT_TRUE(store().sign("slot.a", kMessage, " ").ok());
    if (s_.tpm) {
        const auto handles = s_.tpm->persistentHandles();
        ASSERT_TRUE(handles);
        EXPECT_EQ(std::count(handles->begin(), handles->end(), TPMKeyStore::persistentHandle("slot.a")), 1);
    }
}

// The tries left are the threshold less the failures: a wrong secret spends one, reading them
// spends none, and the right secret signs while any is left.
TEST_P(KeyStoreTest, AWrongSecretSpendsOneTryAndAskingSpendsNone) {
    ASSERT_TRUE(store().create("slot.a", "right").ok());
    const auto before = store().triesLeft();
    ASSERT_TRUE(before.has_value());
    ASSERT_GE(*before, 2u);
    EXPECT_EQ(store().triesLeft(), before);
    EXPECT_EQ(store().sign("slot.a", kMessage, "wrong").error().kind, KeyStoreError::Kind::wrongSecret);
    EXPECT_EQ(store().triesLeft(), *before - 1);
    EXPECT_TRUE(store().sign("slot.a", kMessage, "right").ok());
    EXPECT_EQ(store().triesLeft(), *before - 1) << "the right secret spends none";
}

INSTANTIATE_TEST_SUITE_P(Stores, KeyStoreTest,
                         ::testing::Values(StoreKind{"TPM", makeTPM}, StoreKind{"Simulation", makeSimulation}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TPMKeyStore, NoTPMAnswersMeansUnavailable) {
    TPMKeyStore store("swtpm:path=/nonexistent/velko/tpm.sock");
    EXPECT_FALSE(store.available());
    auto pub = store.publicKey("slot.a");
    ASSERT_FALSE(pub.ok());
    EXPECT_EQ(pub.error().kind, KeyStoreError::Kind::unavailable);
}

TEST(TPMKeyStore, KeyOutlivesTheTPMRestartingAndRepeatedWrongSecretsLockItOut) {
    SoftwareTPM tpm;
    ASSERT_TRUE(tpm.running());
    TPMKeyStore store(tpm.tcti());
    auto created = store.create("slot.a", "right");
    ASSERT_TRUE(created.ok()) << created.error().describe();

    tpm.stop();
    EXPECT_FALSE(store.available());
    ASSERT_TRUE(tpm.start());
    auto pub = store.publicKey("slot.a");
    ASSERT_TRUE(pub.ok() && pub.value().has_value());
    EXPECT_EQ(*pub.value(), created.value());

    // The TPM's dictionary-attack protection: after its allowed failures even the right secret is
    // refused for a while.
    bool lockedOut = false;
    for (int i = 0; i < 10 && !lockedOut; ++i) {
        auto sig = store.sign("slot.a", kMessage, "wrong");
        ASSERT_FALSE(sig.ok());
        lockedOut = sig.error().kind == KeyStoreError::Kind::lockedOut;
        if (!lockedOut) {
            EXPECT_EQ(sig.error().kind, KeyStoreError::Kind::wrongSecret);
        }
    }
    EXPECT_TRUE(lockedOut);
    auto sig = store.sign("slot.a", kMessage, "right");
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().kind, KeyStoreError::Kind::lockedOut);

    // The text names the TPM's lockout and blames no passphrase (the shutdown above that was not
    // orderly counts too), and what it says lifts the lockout does: the interval is the one
    // tpm2-tools reads from the TPM, and clearing it with the lockout authorisation lets the
    // right passphrase sign again.
    const std::string& text = sig.error().detail;
    EXPECT_NE(text.find("dictionary-attack lockout"), std::string::npos) << text;
    EXPECT_NE(text.find("shutdowns that were not orderly"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
    EXPECT_EQ(text.find("too many"), std::string::npos) << text;
    const auto interval = tpm.property("TPM2_PT_LOCKOUT_INTERVAL");
    ASSERT_TRUE(interval) << "tpm2_getcap did not report the lockout interval";
    EXPECT_NE(text.find("after " + std::to_string(*interval) + " seconds"), std::string::npos) << text;
    EXPECT_NE(text.find("tpm2_dictionarylockout --clear-lockout"), std::string::npos) << text;
    ASSERT_EQ(tpm.tool({"tpm2_dictionarylockout", "--clear-lockout"}), 0);
    auto after = store.sign("slot.a", kMessage, "right");
    ASSERT_TRUE(after.ok()) << after.error().describe();
    EXPECT_TRUE(opensslVerifies(created.value(), kMessage, after.value()));
}

// The tries left are what the TPM itself reports (tpm2-tools read its threshold and counter), and
// the last one is the one before its lockout.
TEST(TPMKeyStore, TriesLeftAreTheTPMsThresholdLessItsCounter) {
    SoftwareTPM tpm;
    ASSERT_TRUE(tpm.running());
    ASSERT_EQ(tpm.tool({"tpm2_dictionarylockout", "--setup-parameters", "--max-tries=3", "--recovery-time=600",
                        "--lockout-recovery-time=600"}),
              0);
    TPMKeyStore store(tpm.tcti());
    ASSERT_TRUE(store.create("slot.a", "right").ok());
    const auto reported = [&] {
        const auto max = tpm.property("TPM2_PT_MAX_AUTH_FAIL");
        const auto counter = tpm.property("TPM2_PT_LOCKOUT_COUNTER");
        EXPECT_TRUE(max && counter) << "tpm2_getcap did not report them";
        return max && counter ? *max - *counter : 0u;
    };
    EXPECT_EQ(store.triesLeft(), reported());
    EXPECT_EQ(store.triesLeft(), 3u);
    ASSERT_EQ(store.sign("slot.a", kMessage, "wrong").error().kind, KeyStoreError::Kind::wrongSecret);
    ASSERT_EQ(store.sign("slot.a", kMessage, "wrong").error().kind, KeyStoreError::Kind::wrongSecret);
    EXPECT_EQ(store.triesLeft(), 1u);
    EXPECT_EQ(store.triesLeft(), reported());
    EXPECT_TRUE(store.sign("slot.a", kMessage, "right").ok()) << "the last try still signs";
    ASSERT_EQ(store.sign("slot.a", kMessage, "wrong").error().kind, KeyStoreError::Kind::wrongSecret);
    EXPECT_EQ(store.triesLeft(), 0u);
    EXPECT_EQ(store.sign("slot.a", kMessage, "right").error().kind, KeyStoreError::Kind::lockedOut);
    EXPECT_FALSE(TPMKeyStore("swtpm:path=/nonexistent/velko/tpm.sock").triesLeft());
}

TEST(TPMKeyStore, PersistentHandlesLieInTheOwnersRange) {
    for (const char* slot : {"", "a", "com.velko.security.approval.presence.v1"}) {
        const auto h = TPMKeyStore::persistentHandle(slot);
        EXPECT_GE(h, 0x81000000u);
        EXPECT_LE(h, 0x817FFFFFu);
    }
    EXPECT_NE(TPMKeyStore::persistentHandle("a"), TPMKeyStore::persistentHandle("b"));
}

TEST(SimulatedSoftwareKeyStore, ControlsForTests) {
    SimulatedSoftwareKeyStore store;
    store.setAvailable(false);
    EXPECT_FALSE(store.available());
    EXPECT_EQ(store.create("s", "x").error().kind, KeyStoreError::Kind::unavailable);
    store.setAvailable(true);
    store.failNext({KeyStoreError::Kind::failed, "boom"});
    EXPECT_EQ(store.create("s", "x").error(), (KeyStoreError{KeyStoreError::Kind::failed, "boom"}));
    ASSERT_TRUE(store.create("s", "x").ok());
    EXPECT_TRUE(store.sign("s", kMessage, "x").ok());
    EXPECT_EQ(store.signCount(), 1);
}

TEST(ScriptedPresencePrompt, AnswersInOrderThenCancelsAndNothingOnceEnded) {
    ScriptedPresencePrompt prompt;
    prompt.answer("a");
    prompt.cancelNext();
    PresencePrompt::Request r{PresencePrompt::Purpose::confirm, "Approve: x", false};
    EXPECT_EQ(prompt.ask(r), std::optional<std::string>("a"));
    EXPECT_EQ(prompt.ask(r), std::nullopt);
    EXPECT_EQ(prompt.ask(r), std::nullopt);
    EXPECT_EQ(prompt.asked().size(), 3u);
    prompt.answer("b");
    prompt.end();  // the application is ending: nothing more is answered
    EXPECT_EQ(prompt.ask(r), std::nullopt);
}

TEST(PublicKeyInfo, WrapsOnlyUncompressedPoints) {
    Bytes point(65, 0x11);
    point[0] = 0x04;
    EXPECT_EQ(p256SubjectPublicKeyInfo(point).size(), 91u);
    point[0] = 0x02;
    EXPECT_TRUE(p256SubjectPublicKeyInfo(point).empty());
    EXPECT_TRUE(p256SubjectPublicKeyInfo(Bytes(64, 4)).empty());
}

}  // namespace
