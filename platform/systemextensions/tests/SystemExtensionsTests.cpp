#include "velko/platform/SystemExtensions.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "velko/test/TempDir.hpp"

using namespace velko::platform::sysext;
using velko::platform::dispatch::SerialQueue;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using velko::test::TempDir;

// Records every call as one line and answers the replacement question as told.
struct Recorder final : RequestDelegate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    ReplacementAction answer = ReplacementAction::replace;
    SerialQueue* expectedQueue = nullptr;
    bool onQueue = true;

    void note(std::string line) {
        std::lock_guard lock(mutex);
        if (expectedQueue) onQueue = onQueue && expectedQueue->isCurrent();
        calls.push_back(std::move(line));
        changed.notify_all();
    }
    void requestDidFinish(Request& r, RequestResult result) override {
        note(r.identifier() + " finished " + std::to_string(static_cast<long>(result)));
    }
    void requestDidFail(Request& r, const Error& e) override {
        note(r.identifier() + " failed " + e.domain + "/" + std::to_string(e.code));
    }
    void requestNeedsUserApproval(Request& r) override { note(r.identifier() + " needs approval"); }
    ReplacementAction actionForReplacingExtension(Request& r, const ExtensionProperties& existing,
                                                  const ExtensionProperties& incoming) override {
        note(r.identifier() + " replace " + existing.bundleShortVersion + "/" + existing.bundleVersion + " -> " +
             incoming.bundleShortVersion + "/" + incoming.bundleVersion);
        return answer;
    }
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return calls.size() >= count; });
        return calls;
    }
};

const std::string es = "com.velko.security.extension";
const std::map<std::string, ExtensionProperties> bundled = {{es, {es, "42", "1.2"}}};

std::vector<std::string> run(SimulatedExtensionManager& manager, SerialQueue& queue, Request::Kind kind,
                             std::size_t calls, ReplacementAction answer = ReplacementAction::replace) {
    auto recorder = std::make_shared<Recorder>();
    recorder->answer = answer;
    recorder->expectedQueue = &queue;
    auto request = kind == Request::Kind::activation ? Request::activationRequest(es, deliverOn(queue))
                                                     : Request::deactivationRequest(es, deliverOn(queue));
    request->setDelegate(recorder);
    manager.submitRequest(request);
    auto lines = recorder->waitFor(calls);
    EXPECT_TRUE(recorder->onQueue);
    return lines;
}

}  // namespace

TEST(SystemExtensions, ActivationInstallsAndAsksBeforeReplacing) {
    TempDir dir("velko-sysext");
    const std::string state = (dir.path() / "sysext.json").string();
    SerialQueue queue("sysext.test");
    {
        SimulatedExtensionManager manager(bundled, state);
        EXPECT_EQ(run(manager, queue, Request::Kind::activation, 1), std::vector<std::string>{es + " finished 0"});
        EXPECT_EQ(manager.installed(es), bundled.at(es));
    }
    // A second process sees it; the same version is offered for replacement and kept on cancel.
    SimulatedExtensionManager again(bundled, state);
    EXPECT_EQ(run(again, queue, Request::Kind::activation, 2, ReplacementAction::cancel),
              (std::vector<std::string>{es + " replace 1.2/42 -> 1.2/42", es + " failed OSSystemExtensionErrorDomain/11"}));
    again.setInstalled({es, "41", "1.1"});
    EXPECT_EQ(run(again, queue, Request::Kind::activation, 2),
              (std::vector<std::string>{es + " replace 1.1/41 -> 1.2/42", es + " finished 0"}));
    EXPECT_EQ(again.installed(es)->bundleVersion, "42");
}

TEST(SystemExtensions, DeactivationResults) {
    TempDir dir("velko-sysext");
    SerialQueue queue("sysext.test");
    SimulatedExtensionManager manager(bundled, (dir.path() / "sysext.json").string());
    EXPECT_EQ(run(manager, queue, Request::Kind::deactivation, 1),
              std::vector<std::string>{es + " failed OSSystemExtensionErrorDomain/4"});  // not installed
    manager.setInstalled(bundled.at(es));
    EXPECT_EQ(run(manager, queue, Request::Kind::deactivation, 1), std::vector<std::string>{es + " finished 0"});
    EXPECT_FALSE(manager.installed(es));

    manager.setInstalled(bundled.at(es));
    manager.script(Request::Kind::deactivation, es, "needs_reboot");
    EXPECT_EQ(run(manager, queue, Request::Kind::deactivation, 1), std::vector<std::string>{es + " finished 1"});
    manager.setInstalled(bundled.at(es));
    manager.script(Request::Kind::deactivation, es, "failed", Error{"OSSystemExtensionErrorDomain", 9, "validation"});
    EXPECT_EQ(run(manager, queue, Request::Kind::deactivation, 1),
              std::vector<std::string>{es + " failed OSSystemExtensionErrorDomain/9"});
    EXPECT_TRUE(manager.installed(es));
    manager.script(Request::Kind::deactivation, es, "needs_approval");
    EXPECT_EQ(run(manager, queue, Request::Kind::deactivation, 1), std::vector<std::string>{es + " needs approval"});
}

TEST(SystemExtensions, AGoneDelegateHearsNothing) {
    TempDir dir("velko-sysext");
    SerialQueue queue("sysext.test");
    SimulatedExtensionManager manager(bundled, (dir.path() / "sysext.json").string());
    auto request = Request::activationRequest(es, deliverOn(queue));
    {
        auto recorder = std::make_shared<Recorder>();
        request->setDelegate(recorder);
    }
    manager.submitRequest(request);
    // The request is still carried out; the answer has nobody to go to.
    for (int i = 0; i < 6000 && !manager.installed(es); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(manager.installed(es));
    queue.sync([] {});
}
