#include "velko/platform/Workspace.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ws = velko::platform::workspace;
namespace fs = std::filesystem;
extern char** environ;

namespace {

TEST(DesktopEntry, Parse) {
    auto e = ws::parseDesktopEntry("a.desktop", "/x/a.desktop",
                                   "# comment\n[Desktop Entry]\nType=Application\nName=Alpha\nName[de]=Alfa\n"
                                   "Exec=env GDK_BACKEND=x11 \"/opt/Alpha App/alpha\" %U\n[Desktop Action new]\n"
                                   "Exec=other\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "Alpha");
    EXPECT_EQ(e->executables, (std::vector<std::string>{"alpha"}));
    EXPECT_FALSE(e->noDisplay);
    EXPECT_FALSE(ws::parseDesktopEntry("l.desktop", "", "[Desktop Entry]\nType=Link\nURL=x\n"));
    EXPECT_FALSE(ws::parseDesktopEntry("h.desktop", "", "[Desktop Entry]\nType=Application\nExec=h\nHidden=true\n"));
    EXPECT_FALSE(ws::parseDesktopEntry("f.desktop", "", "[Desktop Entry]\nType=Application\nExec=flatpak run x\n"));
    EXPECT_FALSE(ws::parseDesktopEntry("n.desktop", "", "[Desktop Entry]\nType=Application\n"));
    auto hidden = ws::parseDesktopEntry("d.desktop", "", "[Desktop Entry]\nType=Application\nExec=daemon\nNoDisplay=true\n");
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->noDisplay);
}

class Group {
public:
    explicit Group(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ) != 0) pid = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~Group() {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
};

TEST(LinuxWorkspace, ListsRunningApplicationsOfInstalledEntries) {
    char tmpl[] = "/tmp/velko-ws-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const fs::path dir = tmpl;
    fs::create_directories(dir / "apps" / "vendor");
    fs::create_directories(dir / "bin");
    fs::copy_file("/usr/bin/bash", dir / "bin" / "cursor");
    fs::copy_file("/usr/bin/sleep", dir / "bin" / "term");
    std::ofstream(dir / "apps" / "cursor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Cursor\nExec=" << (dir / "bin" / "cursor").string() << " %F\n";
    std::ofstream(dir / "apps" / "vendor" / "term.desktop")
        << "[Desktop Entry]\nType=Application\nName=Terminal\nExec=" << (dir / "bin" / "term").string()
        << "\nNoDisplay=true\n";

    const std::string cursor = (dir / "bin" / "cursor").string();
    // The application and a helper it starts with the same executable.
    Group app({cursor, "-c", "\"$0\" -c 'sleep 100; :' & sleep 100; :", cursor});
    Group term({(dir / "bin" / "term").string(), "100"});
    ASSERT_GT(app.pid, 0);

    ws::LinuxWorkspace workspace({{(dir / "apps").string()}, {{"cursor.desktop", "com.todesktop.230313mzl4w4u92"}}});
    std::vector<ws::RunningApplication> apps;
    // Wait (safety net only) until the helper runs, so that it is there to be left out.
    for (int i = 0; i < 500; ++i) {
        apps = workspace.runningApplications();
        int cursors = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec).filename() == "cursor") ++cursors;
        }
        if (cursors >= 2 && apps.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(apps.size(), 2u);
    const auto& a = apps[0].pid == app.pid ? apps[0] : apps[1];
    const auto& t = apps[0].pid == app.pid ? apps[1] : apps[0];
    EXPECT_EQ(a.pid, app.pid);
    EXPECT_EQ(a.bundleIdentifier, "com.todesktop.230313mzl4w4u92");
    EXPECT_EQ(a.localizedName, "Cursor");
    EXPECT_EQ(a.activationPolicy, ws::ActivationPolicy::regular);
    EXPECT_EQ(a.bundlePath, (dir / "apps" / "cursor.desktop").string());
    EXPECT_EQ(t.pid, term.pid);
    EXPECT_EQ(t.bundleIdentifier, "vendor-term");
    EXPECT_EQ(t.activationPolicy, ws::ActivationPolicy::accessory);

    // Activation brings a running application's windows forward, and nothing else.
    std::vector<pid_t> raised;
    ws::LinuxWorkspace::Options options{{(dir / "apps").string()}, {}};
    options.raiseWindows = [&](pid_t pid) {
        raised.push_back(pid);
        return true;
    };
    ws::LinuxWorkspace activating(std::move(options));
    EXPECT_TRUE(activating.activate(app.pid));
    EXPECT_FALSE(activating.activate(::getpid()));  // a process that is no installed application
    EXPECT_FALSE(activating.activate(0));
    EXPECT_EQ(raised, std::vector<pid_t>{app.pid});
    fs::remove_all(dir);
}

TEST(SimulatedWorkspace, ReturnsWhatWasSet) {
    ws::SimulatedWorkspace w;
    EXPECT_TRUE(w.runningApplications().empty());
    w.set({{42, "com.exafunction.windsurf", ws::ActivationPolicy::regular, "Windsurf", std::nullopt}});
    ASSERT_EQ(w.runningApplications().size(), 1u);
    EXPECT_EQ(w.runningApplications()[0].pid, 42);
    EXPECT_TRUE(w.activate(42));
    EXPECT_FALSE(w.activate(43));
    EXPECT_EQ(w.activated(), std::vector<pid_t>{42});
}

}  // namespace
