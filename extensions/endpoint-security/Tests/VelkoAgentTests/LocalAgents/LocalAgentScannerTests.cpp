// The scanner over a simulated process table and workspace: the main-thread part runs on a
// manual main queue, the scan itself on the scanner's real scan threads.
#include "LocalAgents/LocalAgents.hpp"
#include "support/PumpUntil.hpp"
#include "support/SimulatedProcesses.hpp"

#include "velko/platform/Clock.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/Workspace.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

using velko::agent::LocalAgent;
using velko::agent::LocalAgentScanner;
using velko::agent::SessionHost;
using velko::agent::testing::SimulatedProcesses;
namespace ws = velko::platform::workspace;
using namespace std::chrono_literals;

namespace {

class Scanner : public ::testing::Test {
protected:
    velko::platform::dispatch::ManualMainQueue main;
    // Shared with the scanner's scans.
    std::shared_ptr<ws::SimulatedWorkspace> sharedWorkspace = std::make_shared<ws::SimulatedWorkspace>();
    ws::SimulatedWorkspace& workspace = *sharedWorkspace;
    velko::platform::clock::ManualClock clock;
    std::shared_ptr<SimulatedProcesses> sharedTable = std::make_shared<SimulatedProcesses>();
    SimulatedProcesses& table = *sharedTable;
    std::unique_ptr<LocalAgentScanner> scanner =
        std::make_unique<LocalAgentScanner>(main, sharedWorkspace, clock, sharedTable);
    int publications = 0;
    velko::platform::Subscription sub = scanner->agents.subscribe([this](const auto&) { ++publications; });

    // Runs the main queue until the scans handed to the scan threads have come back.
    void settle(std::size_t expectedResults = 1) {
        std::size_t ran = 0;
        // A safety net only: a loaded machine (or a sanitizer build) can take seconds.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (ran < expectedResults && std::chrono::steady_clock::now() < deadline) {
            ran += main.runUntilIdle();
            if (ran < expectedResults) std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(ran, expectedResults) << "the scan did not come back";
    }
    const LocalAgent* find(std::int32_t pid) {
        for (const auto& a : scanner->agents.get())
            if (a.pid == pid) return &a;
        return nullptr;
    }
};

TEST_F(Scanner, FirstScanIsIdleAndTheNextHasCpuFigures) {
    table.add(10, 1, 100, "/usr/bin/claude").usage = {{1'000'000'000, 0}};
    scanner->start(3.0);
    settle();
    ASSERT_NE(find(10), nullptr);
    EXPECT_FALSE(find(10)->busy);
    EXPECT_EQ(find(10)->cpuPercent, 0);

    table.processes[10].usage->cpuNanos += 1'500'000'000;
    clock.advance(3s);
    // The timer fires and hands the next scan out. Its result can come back while advance() is
    // still running the queue (a loaded machine pauses this thread that long): only a result
    // advance() did not run is waited for.
    if (main.advance(3s) < 2) settle();
    EXPECT_TRUE(find(10)->busy);
    EXPECT_DOUBLE_EQ(find(10)->cpuPercent, 50.0);
    EXPECT_EQ(publications, 2);
}

TEST_F(Scanner, IntervalComesFromTheMonotonicClock) {
    table.add(10, 1, 100, "/usr/bin/claude").usage = {{0, 0}};
    scanner->scan();
    settle();
    table.processes[10].usage->cpuNanos = 500'000'000;
    clock.setWall(velko::platform::clock::WallTime(std::chrono::seconds(1)));  // the wall clock jumps back
    clock.advance(1s);
    scanner->scan();
    settle();
    EXPECT_DOUBLE_EQ(find(10)->cpuPercent, 50.0);
    // No time passed on the monotonic clock: no percentage, however much CPU was used.
    table.processes[10].usage->cpuNanos = 900'000'000;
    scanner->scan();
    settle();
    EXPECT_TRUE(find(10)->busy);
    EXPECT_EQ(find(10)->cpuPercent, 0);
}

TEST_F(Scanner, SecondStartDoesNothing) {
    scanner->start(3.0);
    settle();
    scanner->start(0.5);
    EXPECT_EQ(main.pending(), 1u);       // the one timer
    EXPECT_EQ(main.runUntilIdle(), 0u);  // and no second scan
    EXPECT_TRUE(scanner->started());
}

TEST_F(Scanner, PublishesOnlyChanges) {
    table.add(10, 1, 100, "/usr/bin/claude");
    scanner->scan();
    settle();
    scanner->scan();
    settle();
    EXPECT_EQ(publications, 1);  // the same list twice
    table.processes[10].usage->residentBytes = 8192;
    scanner->scan();
    settle();
    EXPECT_EQ(publications, 2);  // one field of one session
    EXPECT_EQ(find(10)->memoryBytes, 8192u);
}

TEST_F(Scanner, ApplicationsAndHostsFromTheWorkspace) {
    table.add(30, 1, 50, "/usr/bin/gnome-terminal-server");
    table.add(31, 30, 51, "/usr/bin/bash");
    table.add(32, 31, 52, "/usr/bin/claude");
    table.add(40, 1, 60, "/opt/cursor/cursor");
    workspace.set({
        {30, std::nullopt, ws::ActivationPolicy::regular, std::nullopt, std::nullopt},  // no identifier, no name
        {40, "com.todesktop.230313mzl4w4u92", ws::ActivationPolicy::regular, "Cursor",
         "/usr/share/applications/cursor.desktop"},
        {41, "com.exafunction.windsurf", ws::ActivationPolicy::accessory, "Windsurf", std::nullopt},
        {42, "org.example.editor", ws::ActivationPolicy::regular, "Editor", std::nullopt},
    });
    scanner->scan();
    settle();
    ASSERT_NE(find(32), nullptr);
    EXPECT_EQ(find(32)->host, (SessionHost{30, "App", std::nullopt}));
    ASSERT_NE(find(40), nullptr);
    EXPECT_EQ(find(40)->harness, "cursor");
    EXPECT_EQ(find(40)->kind, LocalAgent::Kind::app);
    ASSERT_NE(find(41), nullptr);  // an agent application need not be a regular one
    EXPECT_EQ(find(42), nullptr);
    EXPECT_EQ(scanner->agents->size(), 3u);

    workspace.set({});  // the applications quit
    table.processes.erase(40);
    scanner->scan();
    settle();
    EXPECT_EQ(find(40), nullptr);
    EXPECT_EQ(find(41), nullptr);
    EXPECT_EQ(find(32)->host, std::nullopt);
}

// Reading the running applications walks /proc on Linux: it is part of the scan's work on its
// thread, never of the main thread's turn.
TEST(LocalAgentScannerThreads, RunningApplicationsAreReadOnTheScanThread) {
    class RecordingWorkspace final : public ws::Workspace {
    public:
        std::vector<ws::RunningApplication> runningApplications() const override {
            std::lock_guard lock(mutex);
            threads.push_back(std::this_thread::get_id());
            return {{40, "com.todesktop.230313mzl4w4u92", ws::ActivationPolicy::regular, "Cursor", std::nullopt}};
        }
        bool activate(pid_t) override { return false; }
        mutable std::mutex mutex;
        mutable std::vector<std::thread::id> threads;
    };
    const auto workspace = std::make_shared<RecordingWorkspace>();
    velko::platform::dispatch::ManualMainQueue main;
    velko::platform::clock::ManualClock clock;
    const auto table = std::make_shared<SimulatedProcesses>();
    table->add(40, 1, 60, "/opt/cursor/cursor");
    LocalAgentScanner scanner(main, workspace, clock, table);
    scanner.start(3.0);
    ASSERT_TRUE(velko::agent::testing::pumpUntil(main, [&] { return scanner.agents->size() == 1; }));
    main.advance(3s);  // the timer's scan, once the first has come back
    ASSERT_TRUE(velko::agent::testing::pumpUntil(main, [&] {
        std::lock_guard lock(workspace->mutex);
        return workspace->threads.size() == 2 && scanner.agents->size() == 1;
    }));
    std::lock_guard lock(workspace->mutex);
    for (const auto& thread : workspace->threads) EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(scanner.agents->front().harness, "cursor");
}

// A scan that does not come back (a /proc read blocked, as reading the command line of a process
// in uninterruptible sleep can be) makes the scans asked for meanwhile skipped, not queued: one
// scan runs, the skipped ones leave its start as the start of the next interval, so the CPU
// figures keep their meaning, and each streak of skipped scans is logged once.
TEST(LocalAgentScannerBackPressure, AScanIsSkippedWhileThePreviousOneRuns) {
    // The running applications are read first in each scan: this workspace holds the scan there
    // until the test opens it.
    class BlockingWorkspace final : public ws::Workspace {
    public:
        std::vector<ws::RunningApplication> runningApplications() const override {
            std::unique_lock lock(mutex);
            ++reads;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            return {};
        }
        bool activate(pid_t) override { return false; }
        void setOpen(bool value) {
            std::lock_guard lock(mutex);
            open = value;
            changed.notify_all();
        }
        // Until `count` scans have reached the workspace (a safety net only).
        bool waitForReads(int count) const {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 30s, [&] { return reads >= count; });
        }
        int readCount() const {
            std::lock_guard lock(mutex);
            return reads;
        }
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        mutable int reads = 0;
        bool open = false;
    };
    const auto sharedWorkspace = std::make_shared<BlockingWorkspace>();
    BlockingWorkspace& workspace = *sharedWorkspace;
    velko::platform::log::CaptureSink log;
    velko::platform::dispatch::ManualMainQueue main;
    velko::platform::clock::ManualClock clock;
    const auto sharedTable = std::make_shared<SimulatedProcesses>();
    SimulatedProcesses& table = *sharedTable;
    table.add(10, 1, 100, "/usr/bin/claude").usage = {{0, 0}};
    LocalAgentScanner scanner(main, sharedWorkspace, clock, sharedTable);
    const std::string skipped = "agent scan skipped: the previous scan is still running";
    const auto skips = [&] {
        int n = 0;
        for (const auto& e : log.entries())
            if (e.subsystem == "com.velko.security" && e.category == "local-agents" && e.message == skipped) ++n;
        return n;
    };

    scanner.start(3.0);  // the first scan, held in the workspace
    ASSERT_TRUE(workspace.waitForReads(1));
    for (int i = 0; i < 3; ++i) {
        clock.advance(3s);
        main.advance(3s);  // the timer asks for a scan while the first one runs
    }
    EXPECT_EQ(skips(), 1) << "one line for the streak";
    workspace.setOpen(true);
    ASSERT_TRUE(velko::agent::testing::pumpUntil(main, [&] { return scanner.agents->size() == 1; }));
    EXPECT_EQ(workspace.readCount(), 1) << "the skipped scans were queued";
    table.processes[10].usage->cpuNanos = 4'500'000'000;

    // The next scan measures its interval from the first one's start, 12 s before: 4.5 s of CPU
    // in 12 s is 37.5 per cent (from a skipped scan's start, 3 s before, it would read 150).
    clock.advance(3s);
    main.advance(3s);
    ASSERT_TRUE(velko::agent::testing::pumpUntil(main, [&] { return scanner.agents->front().cpuPercent > 0; }));
    EXPECT_DOUBLE_EQ(scanner.agents->front().cpuPercent, 37.5);
    EXPECT_EQ(workspace.readCount(), 2);

    // A scan that runs ends the streak: the next one that blocks is logged again.
    workspace.setOpen(false);
    clock.advance(3s);
    main.advance(3s);
    ASSERT_TRUE(workspace.waitForReads(3));
    clock.advance(3s);
    main.advance(3s);
    EXPECT_EQ(skips(), 2);
    workspace.setOpen(true);  // so that the held scan comes back (the scanner does not wait for it)
}

// The real workspace over a process table of the test's own, where one process's command line
// blocks its reader (a FIFO): the scan that reads it is held on its thread, and "Show in"
// (the workspace's activate, on the main thread) still returns at once from what the previous
// scan found, while the main queue goes on turning.
TEST(LocalAgentScannerBackPressure, ShowInDoesNotWaitOnAScanBlockedInProc) {
    char tmpl[] = "/tmp/velko-showin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const auto apps = dir / "applications";
    const auto proc = dir / "proc";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / "xterm.desktop") << "[Desktop Entry]\nType=Application\nName=XTerm\nExec=xterm\n";
    const auto process = [&](int pid, const std::string& exe) {
        const auto folder = proc / std::to_string(pid);
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(exe, folder / "exe");
        std::ofstream(folder / "stat") << pid << " (x) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n";
        return folder;
    };
    std::ofstream(process(40, "/usr/bin/xterm") / "cmdline") << "xterm" << '\0';
    std::vector<pid_t> raised;
    ws::LinuxWorkspace::Options options{{apps.string()}, {}};
    options.procRoot = proc.string();
    options.raiseWindows = [&](pid_t pid) {
        raised.push_back(pid);  // main thread only
        return true;
    };
    const auto sharedWorkspace = std::make_shared<ws::LinuxWorkspace>(std::move(options));
    ws::LinuxWorkspace& workspace = *sharedWorkspace;
    velko::platform::dispatch::ManualMainQueue main;
    velko::platform::clock::ManualClock clock;
    LocalAgentScanner scanner(main, sharedWorkspace, clock, std::make_shared<SimulatedProcesses>());
    scanner.start(3.0);
    // The first scan's listing has XTerm: activating it works.
    ASSERT_TRUE(velko::agent::testing::pumpUntil(main, [&] { return workspace.activate(40); }));
    raised.clear();

    // An interpreter's process, whose command line is read for its script: a FIFO.
    const auto blocked = process(41, "/usr/bin/python3");
    ASSERT_EQ(::mkfifo((blocked / "cmdline").c_str(), 0600), 0);
    clock.advance(3s);
    main.advance(3s);  // the next scan, which blocks in the FIFO
    int writer = -1;
    for (int i = 0; i < 30000 && writer < 0; ++i) {
        writer = ::open((blocked / "cmdline").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(writer, 0) << "the scan never reached the blocking command line";

    // "Show in" on the main thread, bounded by a watchdog that lets the scan go if it hangs.
    std::atomic<bool> returned = false;
    std::atomic<bool> released = false;
    std::thread watchdog([&] {
        for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(10ms);
        if (!returned) released = ::close(writer) == 0;
    });
    const bool activated = workspace.activate(40);
    returned = true;
    watchdog.join();
    EXPECT_FALSE(released) << "activate waited on the scan";
    EXPECT_TRUE(activated);
    EXPECT_EQ(raised, std::vector<pid_t>{40});
    // The main queue keeps turning: the scanner's next timer fires (and is skipped, as the scan
    // still runs).
    bool turned = false;
    main.async([&] { turned = true; });
    main.runUntilIdle();
    EXPECT_TRUE(turned);
    if (!released) ::close(writer);  // the scan reads the end of the file and comes back
    std::filesystem::remove_all(dir);
}

TEST_F(Scanner, AResultArrivingAfterTheScannerIsGoneIsDropped) {
    table.add(10, 1, 100, "/usr/bin/claude");
    scanner->start(3.0);
    scanner.reset();  // its running scan's result finds no scanner
    EXPECT_NO_FATAL_FAILURE(main.runUntilIdle());
    EXPECT_NO_FATAL_FAILURE(main.advance(10s));
}

TEST_F(Scanner, StoppingWithNoScanRunningLeavesNoneAndEndsTheTimer) {
    table.add(10, 1, 100, "/usr/bin/claude");
    scanner->start(3.0);
    settle();
    EXPECT_TRUE(scanner->stop()) << "no scan was left running";
    EXPECT_TRUE(scanner->stop()) << "a second stop says the same";
    ASSERT_EQ(main.pending(), 1u);  // the timer
    main.advance(3s);
    EXPECT_EQ(main.pending(), 0u) << "the timer went on after the stop";
    ASSERT_EQ(scanner->agents->size(), 1u);
    EXPECT_EQ(scanner->agents->front().pid, 10);
}

// Quitting does not wait on a scan held in a read of /proc (a process's command line cannot be
// read while its memory map is locked: a core dump, a page fault on a FUSE mount that does not
// answer). The scanner goes while the read is still held; once the read comes back the scan
// touches nothing of the scanner's (AddressSanitizer would see it), publishes nothing, and lets
// go of what it shared.
TEST(LocalAgentScannerQuit, QuittingDoesNotWaitOnAScanBlockedInProc) {
    // Holds every command-line read until the test opens it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool open = false;
        void pass() {
            std::unique_lock lock(mutex);
            ++held;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
        }
        bool waitForHeld() {  // a safety net's bound only
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 30s, [&] { return held > 0; });
        }
        void setOpen() {
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        }
    };
    const auto gate = std::make_shared<Gate>();
    auto table = std::make_shared<SimulatedProcesses>();
    table->add(10, 1, 100, "/usr/bin/node", {"node", "/x/@google/gemini-cli/index.js"});  // read for its script
    table->onArgumentRead = [gate](std::int32_t) { gate->pass(); };
    const std::weak_ptr<SimulatedProcesses> tableInUse = table;
    velko::platform::log::CaptureSink log;
    velko::platform::dispatch::ManualMainQueue main;
    velko::platform::clock::ManualClock clock;
    auto scanner =
        std::make_unique<LocalAgentScanner>(main, std::make_shared<ws::SimulatedWorkspace>(), clock, std::move(table));
    scanner->start(3.0);
    ASSERT_TRUE(gate->waitForHeld()) << "the scan never read a command line";

    // Quit, with a watchdog that lets the read go if quitting hangs on it.
    std::atomic<bool> returned = false;
    std::atomic<bool> released = false;
    std::thread watchdog([&] {
        for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(10ms);
        if (!returned) {
            released = true;
            gate->setOpen();
        }
    });
    const bool noneLeft = scanner->stop();
    scanner.reset();
    returned = true;
    watchdog.join();
    EXPECT_FALSE(released) << "quitting waited on the blocked scan";
    EXPECT_FALSE(noneLeft) << "the held scan is reported as left running";
    EXPECT_TRUE(log.contains("agent scan left running at quit: a read of the process table has not come back"));

    // The read comes back: the scan ends on its own and lets go of the table.
    gate->setOpen();
    for (int i = 0; i < 30000 && !tableInUse.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(tableInUse.expired()) << "the scan never came back";
    EXPECT_EQ(main.runUntilIdle(), 0u) << "the dropped result reached the main queue";
    EXPECT_NO_FATAL_FAILURE(main.advance(10s));  // the timer finds no scanner
}

TEST(LocalAgentScannerTable, DesktopIdentifiersMapToAppBundles) {
    for (const auto& [entry, identifier] : LocalAgentScanner::linuxDesktopIdentifiers()) {
        EXPECT_TRUE(velko::agent::LocalAgentMatcher::appBundles().contains(identifier)) << entry;
        EXPECT_TRUE(entry.ends_with(".desktop")) << entry;
    }
}

}  // namespace
