#include "Shell/ExtensionActivationDelegate.hpp"

#include <gtest/gtest.h>

using namespace velko::agent;
namespace sysext = velko::platform::sysext;
using velko::platform::dispatch::ManualMainQueue;

TEST(ExtensionActivationDelegate, ResultsReachOnResultOnALaterTurn) {
    ManualMainQueue queue;
    ExtensionActivationDelegate es("ES", queue);
    std::vector<std::pair<bool, std::string>> results;
    es.onResult = [&](bool ok, const std::string& name) { results.emplace_back(ok, name); };
    auto request = sysext::Request::activationRequest("com.velko.security.extension", sysext::deliverOn(queue));
    es.requestDidFinish(*request, sysext::RequestResult::willCompleteAfterReboot);
    EXPECT_TRUE(es.activated());  // also for a result after a reboot
    EXPECT_TRUE(results.empty());
    queue.runUntilIdle();
    EXPECT_EQ(results, (std::vector<std::pair<bool, std::string>>{{true, "ES"}}));

    ExtensionActivationDelegate ne("NE", queue);
    ne.onResult = es.onResult;
    ne.requestNeedsUserApproval(*request);
    queue.runUntilIdle();
    EXPECT_EQ(results.size(), 1u);  // approval changes nothing
    ne.requestDidFail(*request, sysext::Error{"OSSystemExtensionErrorDomain", 8, "code signature invalid"});
    queue.runUntilIdle();
    EXPECT_TRUE(ne.failed());
    EXPECT_FALSE(ne.activated());
    EXPECT_EQ(ne.errorMessage(), "NE: code signature invalid");
    EXPECT_EQ(results.back(), (std::pair<bool, std::string>{false, "NE"}));
}

TEST(ExtensionActivationDelegate, ReplacesOnlyAnotherVersion) {
    ManualMainQueue queue;
    ExtensionActivationDelegate d("ES", queue);
    auto request = sysext::Request::activationRequest("x", sysext::deliverOn(queue));
    const sysext::ExtensionProperties installed{"x", "42", "1.2"};
    struct Case {
        sysext::ExtensionProperties incoming;
        sysext::ReplacementAction action;
    };
    for (const auto& c : {Case{{"x", "42", "1.2"}, sysext::ReplacementAction::cancel},
                          Case{{"x", "43", "1.2"}, sysext::ReplacementAction::replace},
                          Case{{"x", "42", "1.3"}, sysext::ReplacementAction::replace},
                          Case{{"x", "41", "1.1"}, sysext::ReplacementAction::replace}}) {
        EXPECT_EQ(d.actionForReplacingExtension(*request, installed, c.incoming), c.action) << c.incoming.bundleVersion;
    }
}
