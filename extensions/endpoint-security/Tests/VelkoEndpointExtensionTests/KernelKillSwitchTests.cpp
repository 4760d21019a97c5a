// The kill switch against a real temporary folder: start-up publication, changes seen through the
// folder watch, changes seen only by the poll, folder moves, and what does not count as a change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <velko/platform/Log.hpp>

#include "KernelKillSwitch.hpp"
#include "velko/test/TempDir.hpp"

using namespace velko::endpoint;
namespace fs = std::filesystem;

namespace {

using velko::test::TempDir;

// Records every call of the listener; tests wait for a number of calls with a generous deadline.
struct Listener {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> calls;

    std::function<void(bool)> callback() {
        return [this](bool set) {
            std::lock_guard guard(mutex);
            calls.push_back(set);
            changed.notify_all();
        };
    }
    std::vector<bool> waitForCalls(std::size_t n) {
        std::unique_lock guard(mutex);
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return calls.size() >= n; });
        return calls;
    }
};

void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> killSwitchLines(const velko::platform::log::CaptureSink& sink) {
    return sink.messages("killswitch");
}

}  // namespace

TEST(KernelKillSwitch, FolderIsThePathWithoutItsLastComponent) {
    Listener l;
    EXPECT_EQ(KernelKillSwitch(KernelKillSwitch::kPath, l.callback()).dirPath(), "/etc/velko");
    EXPECT_EQ(KernelKillSwitch("/kill", l.callback()).dirPath(), "/");
    EXPECT_EQ(KernelKillSwitch("kill", l.callback()).dirPath(), ".");
}

TEST(KernelKillSwitch, PresenceIsExistenceOnly) {
    TempDir tmp;
    const fs::path path = tmp.path() / "es-auth-kill";
    struct Case {
        const char* what;
        void (*make)(const fs::path& path, const fs::path& dir);
        bool present;
    };
    const Case cases[] = {
        {"absent", [](const fs::path&, const fs::path&) {}, false},
        {"empty file", [](const fs::path& p, const fs::path&) { writeFile(p, ""); }, true},
        {"file with content", [](const fs::path& p, const fs::path&) { writeFile(p, "off please\n"); }, true},
        {"unreadable file", [](const fs::path& p, const fs::path&) { writeFile(p, "x"); fs::permissions(p, fs::perms::none); }, true},
        {"link to a file", [](const fs::path& p, const fs::path& d) { writeFile(d / "target", ""); fs::create_symlink(d / "target", p); }, true},
        {"dangling link", [](const fs::path& p, const fs::path& d) { fs::create_symlink(d / "nowhere", p); }, false},
        {"folder at the path", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, true},
    };
    for (const Case& c : cases) {
        fs::remove_all(path);
        fs::remove(tmp.path() / "target");
        c.make(path, tmp.path());
        Listener l;
        KernelKillSwitch ks(path.string(), l.callback());
        EXPECT_EQ(ks.isPresent(), c.present) << c.what;
    }
    // A path under something that is not a folder fails the test and counts as absent.
    writeFile(tmp.path() / "plain", "");
    Listener l;
    EXPECT_FALSE(KernelKillSwitch((tmp.path() / "plain" / "es-auth-kill").string(), l.callback()).isPresent());
}

TEST(KernelKillSwitch, StartUpPublishesTheInitialStateOnce) {
    for (bool present : {true, false}) {
        TempDir tmp;
        const fs::path path = tmp.path() / "es-auth-kill";
        if (present) writeFile(path, "");
        velko::platform::log::CaptureSink sink;
        Listener l;
        KernelKillSwitch ks(path.string(), l.callback());
        ks.rearm();
        ks.publish(ks.isPresent());
        // Heard synchronously, before start-up goes on.
        EXPECT_EQ(l.calls, std::vector<bool>{present});
        EXPECT_EQ(killSwitchLines(sink),
                  std::vector<std::string>{present ? "kernel AUTH kill switch: SET" : "kernel AUTH kill switch: clear"});
        EXPECT_TRUE(ks.isWatching());
        ks.publish(present);  // unchanged: nothing
        EXPECT_EQ(l.calls.size(), 1u);
        EXPECT_EQ(killSwitchLines(sink).size(), 1u);
    }
}

TEST(KernelKillSwitch, WatchSeesCreationAndRemovalButNotRewritesOrReplacement) {
    TempDir tmp;
    const fs::path path = tmp.path() / "es-auth-kill";
    velko::platform::log::CaptureSink sink;
    Listener l;
    KernelKillSwitch ks(path.string(), l.callback());
    ks.rearm();
    ks.publish(ks.isPresent());

    writeFile(path, "");  // created
    EXPECT_EQ(l.waitForCalls(2), (std::vector<bool>{false, true}));

    writeFile(path, "new content");  // rewritten in place
    writeFile(tmp.path() / "other", "");
    fs::rename(tmp.path() / "other", path);  // replaced by a rename onto its name
    fs::remove(path);  // removed: the next change of presence
    EXPECT_EQ(l.waitForCalls(3), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(killSwitchLines(sink), (std::vector<std::string>{"kernel AUTH kill switch: clear",
                                                              "kernel AUTH kill switch: SET",
                                                              "kernel AUTH kill switch: clear"}));
}

TEST(KernelKillSwitch, MissingFolderIsCaughtByThePollWhichThenArmsTheWatch) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "velko";
    const fs::path path = dir / "es-auth-kill";
    velko::platform::log::CaptureSink sink;
    Listener l;
    KernelKillSwitch ks(path.string(), l.callback());
    ks.rearm();
    ks.publish(ks.isPresent());
    EXPECT_FALSE(ks.isWatching());
    EXPECT_TRUE(sink.entries().size() == 1u);  // the "clear" line, nothing about the missing folder

    fs::create_directory(dir);
    writeFile(path, "");
    ks.poll();
    EXPECT_EQ(l.waitForCalls(2), (std::vector<bool>{false, true}));
    ks.drain();
    EXPECT_TRUE(ks.isWatching());

    // The poll armed the watch: removal is now seen without another poll.
    fs::remove(path);
    EXPECT_EQ(l.waitForCalls(3), (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(ks.isWatching());
}

TEST(KernelKillSwitch, PollsAndEventsThatFindNothingNewCallNothing) {
    TempDir tmp;
    const fs::path path = tmp.path() / "es-auth-kill";
    velko::platform::log::CaptureSink sink;
    Listener l;
    KernelKillSwitch ks(path.string(), l.callback());
    ks.publish(ks.isPresent());
    ks.poll();  // also arms the watch: from here on polls and events both see every change
    ks.poll();
    writeFile(path, "");
    ks.poll();
    EXPECT_EQ(l.waitForCalls(2), (std::vector<bool>{false, true}));
    ks.poll();
    writeFile(tmp.path() / "unrelated", "");  // an event in the folder that changes nothing
    ks.poll();
    fs::remove(path);
    ks.poll();
    EXPECT_EQ(l.waitForCalls(3), (std::vector<bool>{false, true, false}));
    ks.poll();
    writeFile(path, "");
    EXPECT_EQ(l.waitForCalls(4), (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(killSwitchLines(sink).size(), 4u);
}

TEST(KernelKillSwitch, RacingPublicationsReachTheListenerInOrder) {
    // Start-up and the queue may publish at the same moment. Whatever the interleaving, the
    // listener hears alternating values and its last call is the state the switch holds.
    velko::platform::log::CaptureSink quiet;
    for (int round = 0; round < 20; ++round) {
        std::vector<bool> calls;  // guarded by the publication order itself
        KernelKillSwitch ks("/nonexistent/velko/es-auth-kill", [&](bool set) { calls.push_back(set); });
        std::vector<std::thread> publishers;
        for (int t = 0; t < 4; ++t)
            publishers.emplace_back([&, t] {
                for (int i = 0; i < 500; ++i) ks.publish(((i + t) % 2) == 0);
            });
        for (auto& p : publishers) p.join();
        ASSERT_FALSE(calls.empty());
        for (std::size_t i = 1; i < calls.size(); ++i) ASSERT_NE(calls[i], calls[i - 1]) << "round " << round;
        ASSERT_EQ(calls.back(), ks.lastPublished().value()) << "round " << round;
    }
}

TEST(KernelKillSwitch, FolderMovedWhileWatchedIsWatchedAgainWhereverItStands) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "velko";
    const fs::path path = dir / "es-auth-kill";
    fs::create_directory(dir);
    writeFile(path, "");
    Listener l;
    KernelKillSwitch ks(path.string(), l.callback());
    ks.rearm();
    ks.publish(ks.isPresent());

    fs::rename(dir, tmp.path() / "velko.old");  // the file goes with it
    EXPECT_EQ(l.waitForCalls(2), (std::vector<bool>{true, false}));
    ks.drain();
    EXPECT_FALSE(ks.isWatching());  // the old watch was dropped; nothing stands at the path

    // A new folder at the path, armed by the next poll, then watched.
    fs::create_directory(dir);
    ks.poll();
    ks.drain();
    EXPECT_TRUE(ks.isWatching());
    writeFile(path, "");
    EXPECT_EQ(l.waitForCalls(3), (std::vector<bool>{true, false, true}));
    fs::remove(path);
    EXPECT_EQ(l.waitForCalls(4), (std::vector<bool>{true, false, true, false}));

    // The folder deleted and made again: whichever of the watch and the poll sees the new file
    // first reports it, once.
    fs::remove(dir);
    fs::create_directory(dir);
    writeFile(path, "");
    ks.poll();
    EXPECT_EQ(l.waitForCalls(5), (std::vector<bool>{true, false, true, false, true}));
}
