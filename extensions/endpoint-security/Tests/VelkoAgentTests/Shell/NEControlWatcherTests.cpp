#include "Shell/NEControlWatcher.hpp"

#include "support/ActivatorFixture.hpp"
#include "velko/platform/Log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

using namespace velko::agent;
using velko::agent::testing::ActivatorFixture;
using velko::agent::testing::setMtime;
using velko::agent::testing::writeFile;
namespace ne = velko::platform::neconfig;
using namespace std::chrono_literals;
using ::testing::Contains;

namespace {

// Timers that fire only when the test says so. The watcher arms and cancels them on its queue
// while the test looks for them, so the list is behind a lock and a timer's state is atomic; a
// deque keeps the entries handed out in place while more are armed.
struct ManualTimers {
    struct Entry {
        NEControlWatcher::Duration first;
        std::optional<NEControlWatcher::Duration> interval;
        NEControlWatcher::Duration leeway;
        std::function<void()> fire;
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    };
    struct Handle final : NEControlWatcher::Timer {
        std::shared_ptr<std::atomic<bool>> cancelled;
        void cancel() override { *cancelled = true; }
        ~Handle() override { *cancelled = true; }
    };
    struct List {
        std::mutex mutex;
        std::deque<Entry> entries;
    };
    std::shared_ptr<List> list = std::make_shared<List>();

    NEControlWatcher::TimerFactory factory() {
        auto shared = list;
        return [shared](velko::platform::dispatch::SerialQueue&, NEControlWatcher::Duration first,
                        std::optional<NEControlWatcher::Duration> interval, NEControlWatcher::Duration leeway,
                        std::function<void()> fire) -> std::unique_ptr<NEControlWatcher::Timer> {
            Entry e{first, interval, leeway, std::move(fire)};
            auto handle = std::make_unique<Handle>();
            handle->cancelled = e.cancelled;
            std::lock_guard lock(shared->mutex);
            shared->entries.push_back(std::move(e));
            return handle;
        };
    }
    // The newest timer that is still armed and matches the repetition.
    Entry* armed(bool repeating) {
        std::lock_guard lock(list->mutex);
        for (auto it = list->entries.rbegin(); it != list->entries.rend(); ++it) {
            if (!*it->cancelled && it->interval.has_value() == repeating) return &*it;
        }
        return nullptr;
    }
};

struct WatcherFixture : ActivatorFixture {
    ManualTimers timers;
    velko::platform::log::CaptureSink sink;
    std::unique_ptr<NEControlWatcher> watcher;

    WatcherFixture() { watcher = std::make_unique<NEControlWatcher>(proxy, filter, control, timers.factory()); }
    ~WatcherFixture() { watcher.reset(); }

    template <typename F>
    auto onQueue(F f) {
        decltype(f()) result{};
        watcher->queue().sync([&] { result = f(); });
        return result;
    }
    bool waitLog(const std::string& message) const { return waitForLog(sink, message); }
    // The newest armed timer once the watcher's queue has finished what it was doing: a line is
    // logged before the timer that follows it is armed, so a test that waited for the line must
    // not look at the timers while that step is still running.
    ManualTimers::Entry* armed(bool repeating) {
        watcher->queue().sync([] {});
        return timers.armed(repeating);
    }
    // True once the watcher's queue is idle and every proxy deactivation it started has ended.
    bool waitDeactivationsFinished() {
        watcher->queue().sync([] {});
        for (int i = 0; i < 6000; ++i) {
            std::size_t started = 0, ended = 0;
            for (const auto& line : proxyLines()) {
                if (line == "deactivate() called") ++started;
                if (line == "deactivate: proxy disabled successfully" ||
                    line == "deactivate: no manager found — nothing to disable" ||
                    line.starts_with("deactivate loadAllFromPreferences FAILED") ||
                    line.starts_with("deactivate saveToPreferences FAILED"))
                    ++ended;
            }
            if (started == ended) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    void fire(ManualTimers::Entry* entry) {
        ASSERT_NE(entry, nullptr);
        auto work = entry->fire;
        watcher->queue().sync(work);
    }
};

}  // namespace

TEST(NEControlWatcher, MissingFileIsRetriedUntilItAppears) {
    WatcherFixture f;
    f.watcher->start();
    ASSERT_TRUE(f.waitLog("Control file not found at " + f.control.controlPath + " — will retry"));
    auto* retry = f.armed(true);
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->first, 10s);
    EXPECT_EQ(retry->interval, 10s);
    EXPECT_TRUE(f.onQueue([&] { return f.watcher->watchingDirectory(); }));
    f.fire(retry);  // still nothing there
    EXPECT_TRUE(f.onQueue([&] { return f.watcher->retrying(); }));
    f.writeControl("enable");
    f.fire(retry);
    EXPECT_TRUE(f.onQueue([&] { return f.watcher->watchingFile() && !f.watcher->retrying(); }));
    ASSERT_TRUE(f.waitLog("Received 'enable' command — activating NE proxy and content filter"));
    ASSERT_TRUE(f.waitProxy("startTunnel OK"));
    ASSERT_TRUE(f.waitFilter("filter configuration saved and enabled"));
}

TEST(NEControlWatcher, DisableDeactivatesAndExpiresAfterADay) {
    WatcherFixture f;
    f.proxy.activate();
    ASSERT_TRUE(f.waitProxy("startTunnel OK"));
    f.writeControl("disable", 10min);
    f.watcher->start();
    ASSERT_TRUE(f.waitLog("Received 'disable' command — deactivating NE proxy and content filter"));
    ASSERT_TRUE(f.waitProxy("deactivate: proxy disabled successfully"));
    EXPECT_FALSE(f.savedProxies().at(0).enabled);
    auto* expiry = f.armed(false);
    ASSERT_NE(expiry, nullptr);
    EXPECT_GT(expiry->first, 23h + 49min);
    EXPECT_LE(expiry->first, 23h + 50min);
    EXPECT_EQ(expiry->leeway, 30s);

    // A day later the verdict is enabled: both are activated again.
    setMtime(f.control.controlPath, std::chrono::system_clock::now() - 24h - 1s);
    f.fire(expiry);
    EXPECT_TRUE(f.sink.contains("Panic button expired after 24h — re-activating NE proxy and content filter"));
    ASSERT_TRUE(f.waitFilter("filter configuration saved and enabled"));
    for (int i = 0; i < 6000 && !f.savedProxies().at(0).enabled; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(f.savedProxies().at(0).enabled);
}

TEST(NEControlWatcher, DisablesThatCannotExpireArmNoTimer) {
    for (auto age : {-30s, std::chrono::seconds(-400 * 86400)}) {
        SCOPED_TRACE(age.count());
        WatcherFixture f;
        // -30 s: in the future; the second is 400 days in the past.
        f.writeControl("disable", age.count() == -30 ? age : std::chrono::seconds(400 * 86400));
        f.watcher->start();
        ASSERT_TRUE(f.waitLog("Received 'disable' command — deactivating NE proxy and content filter"));
        EXPECT_FALSE(f.onQueue([&] { return f.watcher->expiryArmed(); }));
        EXPECT_EQ(f.armed(false), nullptr);
    }
}

TEST(NEControlWatcher, ContentsThatAreNoInstruction) {
    struct Case {
        const char* contents;
        const char* line;
    };
    for (const auto& c : {Case{R"({"action":"Disable"})", "Unknown action 'Disable' in control file — ignoring"},
                          Case{R"(["disable"])", "Could not parse control file — ignoring"},
                          Case{R"("disable")", "Could not parse control file — ignoring"},
                          Case{R"({"action":)", "Could not parse control file — ignoring"},
                          Case{R"({"by":"cli"})", "Could not parse control file — ignoring"}}) {
        SCOPED_TRACE(c.contents);
        WatcherFixture f;
        writeFile(f.control.controlPath, c.contents, 0644);
        f.watcher->start();
        ASSERT_TRUE(f.waitLog(c.line));
        f.watcher->queue().sync([] {});
        EXPECT_EQ(f.system->calls(ne::SimulatedNESystem::Operation::loadProxies), 0);
        EXPECT_TRUE(f.proxyLines().empty());
    }
}

TEST(NEControlWatcher, FollowsReplacementByRenameAndDeletion) {
    WatcherFixture f;
    f.writeControl("disable", 60s);
    f.watcher->start();
    ASSERT_TRUE(f.waitProxy("deactivate: no manager found — nothing to disable"));
    // Write to a temporary name and rename over: the new file is watched and evaluated.
    f.writeControl("enable");
    ASSERT_TRUE(f.waitLog("Received 'enable' command — activating NE proxy and content filter"));
    ASSERT_TRUE(f.waitProxy("startTunnel OK"));
    // The watcher logs the replacement after it has handled the new file's contents.
    EXPECT_TRUE(f.onQueue([&] { return f.watcher->watchingFile(); }));
    EXPECT_THAT(f.sink.messages("ne-control"), Contains(::testing::StartsWith("Control file inode replaced (flags=")));
    // Changing the watched file in place is seen too.
    writeFile(f.control.controlPath, R"({"action":"disable"})", 0644);
    ASSERT_TRUE(f.waitProxy("deactivate: proxy disabled successfully"));
    // Truncating and writing are two changes, which the watcher can handle as one or as two:
    // every deactivation it started must have finished before the calls are counted.
    ASSERT_TRUE(f.waitDeactivationsFinished());

    // Deleting it: ignored, the watch re-arms, fails and the retry starts; nothing changes.
    const int before = f.system->calls(ne::SimulatedNESystem::Operation::loadProxies);
    std::filesystem::remove(f.control.controlPath);
    ASSERT_TRUE(f.waitLog("Control file not found at " + f.control.controlPath + " — will retry"));
    EXPECT_TRUE(f.onQueue([&] { return f.watcher->retrying() && !f.watcher->watchingFile(); }));
    EXPECT_EQ(f.system->calls(ne::SimulatedNESystem::Operation::loadProxies), before);
    EXPECT_FALSE(f.savedProxies().at(0).enabled);
}

TEST(NEControlWatcher, SentinelRemovesBothOnce) {
    WatcherFixture f;
    f.proxy.activate();
    f.filter.activate();
    ASSERT_TRUE(f.waitProxy("startTunnel OK"));
    ASSERT_TRUE(f.waitFilter("filter configuration saved and enabled"));
    f.writeControl("enable");
    f.watcher->start();
    ASSERT_TRUE(f.waitLog("Watching control file: " + f.control.controlPath));
    writeFile(f.control.teardownPath, "", 0644);
    ASSERT_TRUE(f.waitFilter("teardown complete, sentinel cleared"));
    EXPECT_TRUE(f.teardown.seen());
    EXPECT_TRUE(f.savedProxies().empty());
    EXPECT_FALSE(f.savedFilter());
    EXPECT_THAT(f.filterLines(), Contains("teardown requested by uninstall — removing NE configurations"));
    // A second sentinel later does nothing; activations are refused from now on.
    writeFile(f.control.teardownPath, "", 0644);
    writeFile(f.control.controlPath, R"({"action":"enable"})", 0644);
    ASSERT_TRUE(f.waitProxy("activate: teardown already handled in this process — NOT enabling the proxy"));
    f.watcher->queue().sync([] {});
    EXPECT_TRUE(std::filesystem::exists(f.control.teardownPath));
    int appeared = 0;
    for (const auto& m : f.sink.messages("ne-control"))
        appeared += m == "Teardown sentinel appeared — removing NE configurations";
    EXPECT_EQ(appeared, 1);
}

TEST(NEControlWatcher, UntrustedSentinelIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    WatcherFixture f;
    f.watcher->start();
    ASSERT_TRUE(f.waitLog("Control file not found at " + f.control.controlPath + " — will retry"));
    const std::string planted = f.dir / "planted";
    writeFile(planted, "", 0644);
    ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
    std::filesystem::rename(planted, f.control.teardownPath);
    ASSERT_TRUE(f.waitLog("Ignoring " + f.control.teardownPath +
                          ": owned by uid 4242 — only a root-owned file that nobody else can write counts"));
    f.watcher->queue().sync([] {});
    EXPECT_FALSE(f.teardown.seen());
}

TEST(NEControlWatcher, ReplacedDirectoryIsWatchedAgain) {
    WatcherFixture f;
    // The watched folder is a subfolder so that it can be replaced.
    const std::string etc = f.dir / "etc";
    std::filesystem::create_directory(etc);
    NEControlContext control = f.control;
    control.controlPath = etc + "/ne-control";
    control.teardownPath = etc + "/ne-teardown";
    FilterActivator filter(f.preferences, control, f.dir / "logs");
    ProxyActivator proxy(f.preferences, control, f.dir / "logs");
    // The preferences' completions use these two activators: once the watcher has ended, the
    // preferences end and run what is still due while the activators are there.
    struct PreferencesEndFirst {
        ActivatorFixture& f;
        ~PreferencesEndFirst() { f.ownedPreferences.reset(); }
    } preferencesEndFirst{f};
    NEControlWatcher watcher(proxy, filter, control, f.timers.factory());
    writeFile(control.controlPath, R"({"action":"enable"})", 0644);
    watcher.start();
    ASSERT_TRUE(f.waitLog("Watching control file: " + control.controlPath));
    std::filesystem::rename(etc, f.dir / "etc.old");
    std::filesystem::create_directory(etc);
    ASSERT_TRUE(f.waitLog("Control dir " + etc + " replaced — re-arming watches"));
    // The new folder is empty: the file is retried; once it appears, the retry re-arms both.
    ASSERT_TRUE(f.waitLog("Control file not found at " + control.controlPath + " — will retry"));
    writeFile(control.controlPath, R"({"action":"enable"})", 0644);
    ManualTimers::Entry* retry = nullptr;
    for (int i = 0; i < 6000 && !(retry = f.timers.armed(true)); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_NE(retry, nullptr);
    auto work = retry->fire;
    watcher.queue().sync(work);
    bool watching = false;
    watcher.queue().sync([&] { watching = watcher.watchingFile() && watcher.watchingDirectory(); });
    EXPECT_TRUE(watching);
    writeFile(control.teardownPath, "", 0644);
    ASSERT_TRUE(ActivatorFixture::waitForLine(filter.diagPath(), "teardown complete, sentinel cleared"));
}
