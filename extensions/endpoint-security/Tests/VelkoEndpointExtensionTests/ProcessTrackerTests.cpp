// The process tracker: roots and descendants with platform inheritance, removal, the sweep of dead
// processes against real child processes, and the mirror into the tracked process-tree table.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ProcessTracker.hpp"
#include "TrackedPIDSet.hpp"

using namespace velko::endpoint;

namespace {

struct Fixture {
    std::shared_ptr<TrackedPIDSet> table = std::make_shared<TrackedPIDSet>(TrackedPIDSet::kMinimumCapacity);
    ProcessTracker tracker;
    Fixture() { tracker.setMirror(table); }

    bool inTable(std::int32_t pid) {
        return table->withLock([&](TrackedPIDSet::State& s) { return s.table.get(pid) != nullptr; });
    }
};

// A child process that stays alive until released; reaped on release.
class Child {
public:
    Child() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[1]);
            char c;
            (void)!read(fds[0], &c, 1);  // returns when the parent closes the pipe
            _exit(0);
        }
        close(fds[0]);
        release_ = fds[1];
    }
    ~Child() { reap(); }
    pid_t pid() const { return pid_; }
    void reap() {
        if (release_ < 0) return;
        close(release_);
        release_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

}  // namespace

TEST(ProcessTracker, KeyComesFromTheAuditToken) {
    const auto token = velko::platform::es::makeAuditToken(4321, 77);
    EXPECT_EQ(ProcessKey::from(token), (ProcessKey{4321, 77}));
    std::unordered_set<ProcessKey> keys{{1, 2}, {2, 1}, {1, 2}};
    EXPECT_EQ(keys.size(), 2u);
}

TEST(ProcessTracker, RootsAndForkChildrenInheritThePlatform) {
    Fixture f;
    const ProcessKey root{100, 5}, child{101, 1}, grandchild{102, 1}, own{103, 2};
    f.tracker.add(root, {1, 0}, "claude-code");
    f.tracker.add(child, root, "");
    f.tracker.add(grandchild, child, "");
    f.tracker.add(own, child, "codex");  // a given platform wins over the parent's
    EXPECT_EQ(f.tracker.platform(child), "claude-code");
    EXPECT_EQ(f.tracker.platform(grandchild), "claude-code");
    EXPECT_EQ(f.tracker.platform(own), "codex");
    EXPECT_EQ(f.tracker.info(grandchild)->parentKey, child);
    EXPECT_EQ(f.tracker.count(), 4u);

    // Unknown parent and no platform: empty, but watched.
    f.tracker.add({200, 1}, {199, 1}, "");
    EXPECT_EQ(f.tracker.platform(ProcessKey{200, 1}), "");
    EXPECT_TRUE(f.tracker.isWatched(200));
    EXPECT_EQ(f.tracker.platform(ProcessKey{200, 2}), std::nullopt);
    EXPECT_EQ(f.tracker.platform(std::int32_t(999)), std::nullopt);

    // A start-up scan registration is its own parent; its fork children inherit from it.
    const ProcessKey scanned{300, 0};
    f.tracker.add(scanned, scanned, "cursor");
    EXPECT_EQ(f.tracker.platform(scanned), "cursor");
    f.tracker.add({301, 0}, scanned, "");
    EXPECT_EQ(f.tracker.platform(ProcessKey{301, 0}), "cursor");

    // Re-adding a key overwrites its record.
    f.tracker.add(child, root, "gemini");
    EXPECT_EQ(f.tracker.platform(child), "gemini");
    EXPECT_EQ(f.tracker.count(), 7u);
}

TEST(ProcessTracker, SeveralImagesOfOnePidAndTheirRemoval) {
    Fixture f;
    f.tracker.add({700, 3}, {1, 0}, "amp");
    f.tracker.add({700, 4}, {700, 3}, "");
    EXPECT_TRUE(f.tracker.isWatched(700));
    EXPECT_EQ(f.tracker.platform(std::int32_t(700)), "amp");  // the first recorded key
    EXPECT_EQ(f.tracker.count(), 2u);
    EXPECT_TRUE(f.table->contains(700));

    f.tracker.removeAll(700);
    EXPECT_FALSE(f.tracker.isWatched(700));
    EXPECT_EQ(f.tracker.count(), 0u);
    EXPECT_FALSE(f.table->contains(700));
    EXPECT_FALSE(f.inTable(700));
}

TEST(ProcessTracker, RemovingAnUnknownPidStillTellsTheMirror) {
    Fixture f;
    f.table->insert(800);  // a pid the table knows but the tracker does not
    f.tracker.removeAll(800);
    EXPECT_FALSE(f.table->contains(800));
}

TEST(ProcessTracker, MirrorMakesWatchedProcessesTracked) {
    Fixture f;
    f.tracker.add({900, 1}, {1, 0}, "windsurf");
    const auto hit = f.table->lookup(900, 1, 0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rootIndex, 0);
    EXPECT_EQ(hit->tier, TrackTier::legacy);
    // An exit seen by the kernel side keeps a watched pid until the tracker lets go.
    f.table->noteExit(900, 0);
    EXPECT_TRUE(f.table->lookup(900, 0, 0));
    f.tracker.removeAll(900);
    EXPECT_FALSE(f.table->lookup(900, 0, 0));

    // No mirror: the tracker works alone.
    ProcessTracker alone;
    alone.add({5, 1}, {1, 0}, "x");
    EXPECT_TRUE(alone.isWatched(5));
    alone.removeAll(5);
    EXPECT_FALSE(alone.isWatched(5));
}

TEST(ProcessTracker, SweepDropsExactlyTheDeadProcesses) {
    Fixture f;
    Child living, dying;
    f.tracker.add({living.pid(), 1}, {getpid(), 0}, "claude-code");
    f.tracker.add({dying.pid(), 1}, {getpid(), 0}, "claude-code");
    f.tracker.add({dying.pid(), 2}, {dying.pid(), 1}, "");

    // Nobody dead: nothing dropped, the mirror untouched.
    EXPECT_EQ(f.tracker.sweepDead(ProcessTracker::isAliveBySignalProbe), 0u);
    EXPECT_EQ(f.tracker.count(), 3u);
    EXPECT_TRUE(f.table->contains(dying.pid()));

    dying.reap();
    EXPECT_EQ(f.tracker.sweepDead(ProcessTracker::isAliveBySignalProbe), 2u);
    EXPECT_FALSE(f.tracker.isWatched(dying.pid()));
    EXPECT_FALSE(f.table->contains(dying.pid()));
    EXPECT_TRUE(f.tracker.isWatched(living.pid()));
    EXPECT_TRUE(f.table->contains(living.pid()));
    EXPECT_EQ(f.tracker.count(), 1u);
}

TEST(ProcessTracker, SignalProbe) {
    EXPECT_TRUE(ProcessTracker::isAliveBySignalProbe(getpid()));
    EXPECT_FALSE(ProcessTracker::isAliveBySignalProbe(0));   // would address a process group
    EXPECT_FALSE(ProcessTracker::isAliveBySignalProbe(-1));  // would address every process
    Child child;
    const pid_t pid = child.pid();
    EXPECT_TRUE(ProcessTracker::isAliveBySignalProbe(pid));
    child.reap();
    EXPECT_FALSE(ProcessTracker::isAliveBySignalProbe(pid));
}

TEST(ProcessTracker, ConcurrentCallersKeepTrackerAndMirrorConsistent) {
    Fixture f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::int32_t pid = 10000 + t * 1000 + i % 500;
                f.tracker.add({pid, i}, {pid - 1, 0}, "");
                if (i % 3 == 0) f.tracker.removeAll(pid);
                if (i % 100 == 0) f.tracker.sweepDead([](std::int32_t p) { return p % 7 != 0; });
            }
        });
    for (auto& t : threads) t.join();
    for (std::int32_t pid = 10000; pid < 14000; ++pid)
        ASSERT_EQ(f.tracker.isWatched(pid), f.table->contains(pid)) << pid;
}
