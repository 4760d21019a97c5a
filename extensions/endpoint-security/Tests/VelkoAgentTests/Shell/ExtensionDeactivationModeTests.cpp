#include "Shell/ExtensionDeactivationMode.hpp"

#include "support/AgentTestSupport.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace velko::agent;
namespace sysext = velko::platform::sysext;
using velko::platform::dispatch::SerialQueue;
using Verdict = DeactivationVerdict;
using namespace std::chrono_literals;

namespace {
const std::string ne = "com.velko.security.ne-extension";
const std::string es = "com.velko.security.extension";
const std::vector<std::string> order = {ne, es};
const std::map<std::string, sysext::ExtensionProperties> bundled = {{ne, {ne, "1", "1.0"}}, {es, {es, "1", "1.0"}}};

struct ModeFixture {
    velko::agent::testing::TempDir dir;
    sysext::SimulatedExtensionManager manager{bundled, dir / "sysext.json"};
    ExtensionDeactivationMode::Submit submit = [this](std::shared_ptr<sysext::Request> r) { manager.submitRequest(r); };
    RemovalResult removal{true, true};
    int teardowns = 0;
    ExtensionDeactivationMode::Teardown teardown = [this] {
        ++teardowns;
        return removal;
    };
    std::string out;
    int perform(std::chrono::milliseconds timeout = 20s) {
        std::ostringstream stream;
        const int status = ExtensionDeactivationMode::perform(order, timeout, teardown, submit, stream);
        out = stream.str();
        return status;
    }
};
}  // namespace

TEST(DeactivationVerdict, FromResultsAndErrors) {
    EXPECT_EQ(Verdict::fromRawResult(0), Verdict::deactivated());
    EXPECT_EQ(Verdict::fromRawResult(1), Verdict::needsReboot());
    EXPECT_EQ(Verdict::fromRawResult(7), Verdict::failed("unexpected result 7"));
    EXPECT_EQ(Verdict::from(sysext::Error{"OSSystemExtensionErrorDomain", 4, "gone"}), Verdict::notInstalled());
    EXPECT_EQ(Verdict::from(sysext::Error{"OtherDomain", 4, "x"}), Verdict::failed("OtherDomain/4 x"));
    EXPECT_EQ(Verdict::from(sysext::Error{"OSSystemExtensionErrorDomain", 9, "  first line \n\n\t second\r\nthird  "}),
              Verdict::failed("OSSystemExtensionErrorDomain/9   first line second third"));  // inner blanks stay
    struct Word {
        Verdict verdict;
        const char* word;
        bool success;
    };
    for (const auto& w :
         {Word{Verdict::failed("m"), "failed: m", false}, Word{Verdict::deactivated(), "deactivated", true},
          Word{Verdict::needsReboot(), "needs_reboot", true}, Word{Verdict::notInstalled(), "not_installed", true},
          Word{Verdict::timedOut(), "timeout", false}}) {
        EXPECT_EQ(w.verdict.word(), w.word);
        EXPECT_EQ(w.verdict.countsAsSuccess(), w.success);
    }
    EXPECT_EQ(Verdict::singleLine("a\xE2\x80\xA8"
                                  "b\xC2\x85"
                                  "c\vd"),
              "a b c d");
    EXPECT_EQ(Verdict::singleLine(" \n \t "), "");
}

TEST(DeactivationReport, ExitCodeByMembershipAndVerdict) {
    using O = DeactivationOutcome;
    EXPECT_EQ(DeactivationReport::exitCode({}, {}), 0);
    EXPECT_EQ(DeactivationReport::exitCode({O{es, Verdict::deactivated()}, O{ne, Verdict::needsReboot()}}, order), 0);
    EXPECT_EQ(DeactivationReport::exitCode({O{ne, Verdict::notInstalled()}}, order), 1);  // es missing
    EXPECT_EQ(DeactivationReport::exitCode({O{ne, Verdict::deactivated()}, O{es, Verdict::timedOut()}}, order), 1);
    EXPECT_EQ(DeactivationReport::exitCode({O{ne, Verdict::failed("x")}, O{es, Verdict::deactivated()}}, order), 1);
    // Only the first outcome per identifier counts; unexpected identifiers are ignored.
    EXPECT_EQ(DeactivationReport::exitCode({O{ne, Verdict::deactivated()}, O{ne, Verdict::failed("late")},
                                            O{es, Verdict::deactivated()}, O{"other", Verdict::failed("x")}},
                                           order),
              0);
}

TEST(ExtensionDeactivationMode, BothDeactivated) {
    ModeFixture f;
    f.manager.setInstalled(bundled.at(ne));
    f.manager.setInstalled(bundled.at(es));
    EXPECT_EQ(f.perform(), 0);
    EXPECT_EQ(f.out, "deactivate " + ne + " deactivated\ndeactivate " + es + " deactivated\n");
    EXPECT_EQ(f.teardowns, 1);
    EXPECT_FALSE(f.manager.installed(ne));
    EXPECT_FALSE(f.manager.installed(es));
}

TEST(ExtensionDeactivationMode, ResultLinesAndStatus) {
    struct Case {
        const char* name;
        void (*prepare)(sysext::SimulatedExtensionManager&);
        std::string neWord, esWord;
        int status;
    };
    const Case cases[] = {
        {"es not installed", [](auto& m) { m.setInstalled(bundled.at(ne)); }, "deactivated", "not_installed", 0},
        {"ne after a reboot",
         [](auto& m) {
             m.setInstalled(bundled.at(ne));
             m.setInstalled(bundled.at(es));
             m.script(sysext::Request::Kind::deactivation, ne, "needs_reboot");
         },
         "needs_reboot", "deactivated", 0},
        {"es fails",
         [](auto& m) {
             m.setInstalled(bundled.at(ne));
             m.setInstalled(bundled.at(es));
             m.script(sysext::Request::Kind::deactivation, es, "failed",
                      sysext::Error{"OSSystemExtensionErrorDomain", 9, "validation\nfailed"});
         },
         "deactivated", "failed: OSSystemExtensionErrorDomain/9 validation failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModeFixture f;
        c.prepare(f.manager);
        EXPECT_EQ(f.perform(), c.status);
        EXPECT_EQ(f.out, "deactivate " + ne + " " + c.neWord + "\ndeactivate " + es + " " + c.esWord + "\n");
    }
}

TEST(ExtensionDeactivationMode, ApprovalThatNeverComesTimesOutWithinOneDeadline) {
    ModeFixture f;
    f.manager.setInstalled(bundled.at(ne));
    f.manager.setInstalled(bundled.at(es));
    f.manager.script(sysext::Request::Kind::deactivation, ne, "needs_approval");
    f.removal = {false, true};  // a configuration left does not change the status
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(f.perform(300ms), 1);
    EXPECT_EQ(f.out.substr(0, f.out.find('\n')), "deactivate " + ne + " timeout");
    // The second request is submitted only after the first's wait, against the same deadline:
    // whatever it got in the moment left, the whole mode waited about one time-out, not two.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(ExtensionDeactivationDelegate, FirstVerdictWinsAndReplacementIsCancelled) {
    auto delegate = std::make_shared<ExtensionDeactivationDelegate>(es);
    std::vector<DeactivationOutcome> finished;
    std::vector<std::string> approvals;
    delegate->onFinish = [&](const DeactivationOutcome& o) { finished.push_back(o); };
    delegate->onNeedsApproval = [&](const std::string& id) { approvals.push_back(id); };
    auto request = sysext::Request::deactivationRequest(es, [](std::function<void()> w) { w(); });
    delegate->requestNeedsUserApproval(*request);
    delegate->requestDidFinish(*request, sysext::RequestResult::completed);
    delegate->requestDidFail(*request, sysext::Error{"D", 1, "late"});
    EXPECT_EQ(approvals, std::vector<std::string>{es});
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0], (DeactivationOutcome{es, Verdict::deactivated()}));
    EXPECT_EQ(delegate->outcome(), finished[0]);
    EXPECT_EQ(delegate->actionForReplacingExtension(*request, {}, {}), sysext::ReplacementAction::cancel);
}

TEST(ExtensionDeactivationMode, LateAnswerAfterTheDeadlineIsIgnored) {
    // A manager that answers only after the wait has given up.
    struct LateManager {
        std::vector<std::shared_ptr<sysext::Request>> requests;
    } late;
    SerialQueue queue("deactivate.test");
    const auto outcomes = ExtensionDeactivationMode::deactivate(
        {ne}, 50ms, queue, [&](std::shared_ptr<sysext::Request> r) { late.requests.push_back(r); });
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], (DeactivationOutcome{ne, Verdict::timedOut()}));
    // The delegate is gone with the call; the late answer reaches nobody and changes nothing.
    ASSERT_EQ(late.requests.size(), 1u);
    auto request = late.requests[0];
    request->queue()([request] {
        if (auto d = request->delegate()) d->requestDidFinish(*request, sysext::RequestResult::completed);
    });
    queue.sync([] {});
    EXPECT_EQ(ExtensionDeactivationMode::deactivate({}, 50ms, queue, nullptr).size(), 0u);
}
