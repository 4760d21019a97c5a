#include "velko/platform/Workspace.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "velko/platform/Log.hpp"
#include "velko/test/DebianLayout.hpp"
#include "velko/test/Golden.hpp"
#include "velko/test/Numbered.hpp"
#include "velko/test/Shell.hpp"
#include "velko/test/TempDir.hpp"
#include "velko/test/Tmpfs.hpp"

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
    auto hidden =
        ws::parseDesktopEntry("d.desktop", "", "[Desktop Entry]\nType=Application\nExec=daemon\nNoDisplay=true\n");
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
    EXPECT_FALSE(activating.activate(app.pid));  // nothing listed yet: no pid is known
    activating.runningApplications();
    EXPECT_TRUE(activating.activate(app.pid));
    EXPECT_FALSE(activating.activate(::getpid()));  // a process that is no installed application
    EXPECT_FALSE(activating.activate(0));
    EXPECT_EQ(raised, std::vector<pid_t>{app.pid});
    fs::remove_all(dir);
}

// A process table of its own: each process a folder with its executable's link, its stat line
// and its command line, as /proc has them.
class ProcFixture {
public:
    explicit ProcFixture(const fs::path& root) : root_(root) { fs::create_directories(root_); }
    void add(pid_t pid, pid_t parent, const std::string& exe, const std::vector<std::string>& argv) {
        const fs::path folder = root_ / std::to_string(pid);
        fs::create_directories(folder);
        fs::create_symlink(exe, folder / "exe");
        std::ofstream(folder / "stat") << pid << " (" << fs::path(exe).filename().string().substr(0, 15) << ") S "
                                       << parent << " 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n";
        std::ofstream cmdline(folder / "cmdline");
        for (const auto& a : argv) cmdline << a << '\0';
    }
    std::string path() const { return root_.string(); }

private:
    fs::path root_;
};

struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/velko-ws-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        fs::create_directories(apps());
        fs::create_directories(dir / "share" / "dbus-1" / "services");
    }
    ~Fixture() { fs::remove_all(dir); }
    fs::path apps() const { return dir / "share" / "applications"; }
    void entry(const std::string& file, const std::string& body) const {
        std::ofstream(apps() / file) << "[Desktop Entry]\nType=Application\n" << body;
    }
    fs::path dir;
};

std::map<pid_t, std::string> listed(const ws::LinuxWorkspace& workspace) {
    std::map<pid_t, std::string> out;
    for (const auto& a : workspace.runningApplications()) out[a.pid] = a.bundleIdentifier.value_or("");
    return out;
}

// Terminals whose process is not named as their entry's program, and interpreters named by
// entries, over desktop-entry fixtures and a simulated process table.
TEST(LinuxWorkspace, TerminalsUnderOtherNamesAndInterpretersByTheirScripts) {
    Fixture f;
    // GNOME Terminal: the entry runs gnome-terminal, the session bus starts gnome-terminal-server.
    f.entry("org.gnome.Terminal.desktop",
            "Name=Terminal\nTryExec=gnome-terminal\nExec=gnome-terminal --window\nDBusActivatable=true\n");
    std::ofstream(f.dir / "share" / "dbus-1" / "services" / "org.gnome.Terminal.service")
        << "[D-BUS Service]\nName=org.gnome.Terminal\nSystemdService=gnome-terminal-server.service\n"
        << "Exec=/usr/libexec/gnome-terminal-server\n";
    f.entry("terminator.desktop", "Name=Terminator\nExec=terminator\n");  // a Python script
    f.entry("foo.desktop", "Name=Foo\nExec=python3 /opt/foo/foo.py %U\n");
    f.entry("bar.desktop", "Name=Bar\nExec=env NODE_ENV=production node /opt/bar/main.js\n");
    f.entry("signal.desktop", "Name=Signal\nExec=/usr/lib/electron25/electron /usr/lib/signal/app.asar %U\n");
    f.entry("python3.11.desktop", "Name=Python (v3.11)\nExec=/usr/bin/python3.11\nTerminal=true\nNoDisplay=true\n");

    ProcFixture proc(f.dir / "proc");
    struct Process {
        pid_t pid, parent;
        std::string exe;
        std::vector<std::string> argv;
        const char* listedAs;  // nullptr: not an application
    };
    const std::vector<Process> table = {
        {100, 1, "/usr/libexec/gnome-terminal-server", {"/usr/libexec/gnome-terminal-server"}, "org.gnome.Terminal"},
        {101, 100, "/usr/bin/bash", {"bash"}, nullptr},
        {102, 1, "/usr/bin/python3.11", {"/usr/bin/python3", "/usr/bin/terminator"}, "terminator"},
        {103, 102, "/usr/bin/python3.11", {"python3", "/srv/tool.py"}, nullptr},
        {104, 1, "/usr/bin/python3.11", {"python3", "-u", "/opt/foo/foo.py"}, "foo"},
        {105, 1, "/usr/bin/python3.11", {"python3"}, nullptr},
        {106, 101, "/usr/bin/node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, nullptr},
        {107, 1, "/usr/bin/node", {"node", "/opt/bar/main.js"}, "bar"},
        {108, 1, "/usr/lib/electron25/electron", {"electron", "/usr/lib/signal/app.asar"}, "signal"},
        {109, 108, "/usr/lib/electron25/electron", {"electron", "--type=renderer"}, nullptr},
        {110, 1, "/usr/lib/electron25/electron", {"electron", "/usr/lib/other/app.asar"}, nullptr},
    };
    std::map<pid_t, std::string> expected;
    for (const auto& p : table) {
        proc.add(p.pid, p.parent, p.exe, p.argv);
        if (p.listedAs) expected[p.pid] = p.listedAs;
    }
    ws::LinuxWorkspace::Options options{{f.apps().string()}, {}};
    options.procRoot = proc.path();
    const ws::LinuxWorkspace workspace(std::move(options));
    const auto apps = listed(workspace);
    for (const auto& p : table) {
        SCOPED_TRACE(std::to_string(p.pid) + " " + p.exe);
        const auto found = apps.find(p.pid);
        if (p.listedAs) {
            ASSERT_NE(found, apps.end());
            EXPECT_EQ(found->second, p.listedAs);
        } else {
            EXPECT_EQ(found, apps.end()) << found->second;
        }
    }
}

TEST(DesktopEntry, AnInterpreterIsIdentifiedByItsScript) {
    struct Case {
        const char* exec;
        std::vector<std::string> executables, scripts;
    };
    const Case cases[] = {
        {"python3 /opt/foo/foo.py %U", {}, {"/opt/foo/foo.py"}},
        {"python3 -m tool", {}, {"tool"}},
        {"/usr/bin/node --no-warnings ./main.js", {}, {"main.js"}},
        {"electron25 /usr/lib/app/app.asar", {}, {"/usr/lib/app/app.asar"}},
        {"xterm -e top", {"xterm"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exec);
        const auto e = ws::parseDesktopEntry("x.desktop", "",
                                             std::string("[Desktop Entry]\nType=Application\nExec=") + c.exec + "\n");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->executables, c.executables);
        EXPECT_EQ(e->scripts, c.scripts);
    }
    // An interpreter run alone names no application.
    EXPECT_FALSE(ws::parseDesktopEntry("p.desktop", "", "[Desktop Entry]\nType=Application\nExec=/usr/bin/python3\n"));
    EXPECT_FALSE(ws::parseDesktopEntry("n.desktop", "", "[Desktop Entry]\nType=Application\nExec=node %F\n"));
}

// Real processes: a terminal written in Python runs as python3 with its script; it is that
// entry's application, and another python3 process is no application although an entry runs
// python3 too.
TEST(LinuxWorkspace, ATerminalRunByAnInterpreterIsListedUnderItsEntry) {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    Fixture f;
    fs::create_directories(f.dir / "bin");
    const fs::path term = f.dir / "bin" / "velko-test-term";
    std::ofstream(term) << "#!/usr/bin/python3\nimport time\ntime.sleep(100)\n";
    fs::permissions(term, fs::perms::owner_all);
    f.entry("velko-test-term.desktop", "Name=Test Terminal\nExec=" + term.string() + "\n");
    f.entry("tool.desktop", "Name=Tool\nExec=python3 " + (f.dir / "bin" / "tool.py").string() + "\n");

    Group terminal({term.string()});
    Group other({"/usr/bin/python3", "-c", "import time; time.sleep(100)"});
    ASSERT_GT(terminal.pid, 0);
    ASSERT_GT(other.pid, 0);
    const ws::LinuxWorkspace workspace({{f.apps().string()}, {}});
    std::map<pid_t, std::string> apps;
    // Until the interpreter has replaced the script's exec (a safety net only).
    for (int i = 0; i < 500; ++i) {
        apps = listed(workspace);
        if (apps.count(terminal.pid)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(apps[terminal.pid], "velko-test-term");
    EXPECT_FALSE(apps.count(other.pid));
}

// Desktop entries as the packages ship them, kept beside these tests.
std::string shipped(const std::string& relative) {
    const std::string path = velko::test::sourceFile("platform/workspace/tests/fixtures/" + relative);
    if (!fs::is_regular_file(path)) throw std::runtime_error("no fixture " + path);
    return velko::test::readFile(path);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("fixture has no " + from);
    return text.replace(at, from.size(), to);
}

std::map<pid_t, ws::RunningApplication> byPid(const ws::LinuxWorkspace& workspace) {
    std::map<pid_t, ws::RunningApplication> out;
    for (auto& a : workspace.runningApplications()) out[a.pid] = std::move(a);
    return out;
}

// An environment variable set for one test and put back after it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Editors install a shown entry and a hidden URL handler that run one program (Exec=... %F and
// Exec=... --open-url %U). The shown entry is the application whichever the folder lists first
// (a tmpfs lists files by when they were made, so both orders are made), and a user's copy of it
// in the folder of higher priority stands in for it.
TEST(LinuxWorkspace, AnEditorIsItsShownEntryNotItsHiddenUrlHandler) {
    velko::test::TmpfsDir tmpfs;
    if (const auto& skip = tmpfs.skipReason()) GTEST_SKIP() << *skip;
    ProcFixture proc(tmpfs.path() / "proc");
    proc.add(200, 1, "/usr/share/code/code", {"/usr/share/code/code"});
    proc.add(201, 200, "/usr/share/code/code", {"/usr/share/code/code", "--type=zygote"});  // its helper
    proc.add(300, 1, "/usr/share/cursor/cursor", {"/usr/share/cursor/cursor"});

    struct Case {
        const char* what;
        std::vector<std::string> made;  // the system's entries, in the order they are made
        bool userCopies;                // the user's own copies of code.desktop and cursor.desktop
    };
    const Case cases[] = {
        {"each editor's entry made before its URL handler",
         {"code.desktop", "code-url-handler.desktop", "cursor.desktop", "cursor-url-handler.desktop"},
         false},
        {"each URL handler made before its editor's entry",
         {"code-url-handler.desktop", "code.desktop", "cursor-url-handler.desktop", "cursor.desktop"},
         false},
        {"the user's copies of the editors' entries",
         {"code-url-handler.desktop", "code.desktop", "cursor-url-handler.desktop", "cursor.desktop"},
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = tmpfs.path() / std::to_string(++n);
        const fs::path user = root / "home" / ".local" / "share" / "applications";
        const fs::path system = root / "usr" / "share" / "applications";
        fs::create_directories(user);
        fs::create_directories(system);
        for (const auto& file : c.made)
            velko::test::writeFile((system / file).string(), shipped("applications/" + file));
        if (c.userCopies) {
            // As a user edits an entry to run the editor on Wayland.
            const std::string flags = "--enable-features=UseOzonePlatform --ozone-platform=wayland ";
            velko::test::writeFile((user / "code.desktop").string(),
                                   replaced(shipped("applications/code.desktop"), "/usr/share/code/code %F",
                                            "/usr/share/code/code " + flags + "%F"));
            velko::test::writeFile((user / "cursor.desktop").string(),
                                   replaced(shipped("applications/cursor.desktop"), "/usr/share/cursor/cursor %F",
                                            "/usr/share/cursor/cursor " + flags + "%F"));
        }
        const fs::path claimedBy = c.userCopies ? user : system;

        ws::LinuxWorkspace::Options options{{user.string(), system.string()},
                                            {{"cursor.desktop", "com.todesktop.230313mzl4w4u92"}}};
        options.procRoot = proc.path();
        const auto apps = byPid(ws::LinuxWorkspace(std::move(options)));
        ASSERT_EQ(apps.size(), 2u);
        ASSERT_TRUE(apps.count(200));
        const auto& code = apps.at(200);
        EXPECT_EQ(code.bundleIdentifier, "code");
        EXPECT_EQ(code.localizedName, "Visual Studio Code");
        EXPECT_EQ(code.activationPolicy, ws::ActivationPolicy::regular);
        EXPECT_EQ(code.bundlePath, (claimedBy / "code.desktop").string());
        ASSERT_TRUE(apps.count(300));
        const auto& cursor = apps.at(300);
        EXPECT_EQ(cursor.bundleIdentifier, "com.todesktop.230313mzl4w4u92");
        EXPECT_EQ(cursor.localizedName, "Cursor");
        EXPECT_EQ(cursor.activationPolicy, ws::ActivationPolicy::regular);
        EXPECT_EQ(cursor.bundlePath, (claimedBy / "cursor.desktop").string());
    }
}

// Where shown entries of one folder run one program, the program's own entry claims it: the one
// with the fewest arguments after the program (field codes not counted), so that a terminal's
// settings or server entry does not name every session in it; then the lower id read without
// ".desktop" ("code" before "code-url-handler", though "-" sorts before "."). Whichever entry the
// folder lists first (a tmpfs lists by when files were made, so both orders are made). A hidden
// entry alone still claims its program, as an accessory.
TEST(LinuxWorkspace, AmongShownSiblingsTheFewestArgumentsThenTheLowerIdClaim) {
    velko::test::TmpfsDir tmpfs;
    if (const auto& skip = tmpfs.skipReason()) GTEST_SKIP() << *skip;
    ProcFixture proc(tmpfs.path() / "proc");
    proc.add(200, 1, "/usr/share/code/code", {"/usr/share/code/code"});
    proc.add(300, 1, "/usr/bin/xfce4-terminal", {"xfce4-terminal"});
    proc.add(400, 1, "/usr/bin/foot", {"foot"});
    proc.add(401, 1, "/usr/bin/footclient", {"footclient"});
    const std::string shownHandler = replaced(shipped("applications/code-url-handler.desktop"), "NoDisplay=true\n", "");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries;  // file and text, in the order made
        std::map<pid_t, std::string> listed;
    };
    const std::vector<Case> cases = {
        {"Xfce Terminal and its settings entry (xfce4-terminal --preferences)",
         {{"xfce4-terminal-settings.desktop", shipped("applications/xfce4-terminal-settings.desktop")},
          {"xfce4-terminal.desktop", shipped("applications/xfce4-terminal.desktop")}},
         {{300, "xfce4-terminal"}}},
        {"foot and its server entry (foot --server), footclient beside them",
         {{"foot-server.desktop", shipped("applications/foot-server.desktop")},
          {"footclient.desktop", shipped("applications/footclient.desktop")},
          {"foot.desktop", shipped("applications/foot.desktop")}},
         {{400, "foot"}, {401, "footclient"}}},
        {"an editor's URL handler shown, with one argument more",
         {{"code-url-handler.desktop", shownHandler}, {"code.desktop", shipped("applications/code.desktop")}},
         {{200, "code"}}},
        {"an editor's URL handler shown, with as many arguments",
         {{"code-url-handler.desktop", replaced(shownHandler, "--open-url %U", "%U")},
          {"code.desktop", shipped("applications/code.desktop")}},
         {{200, "code"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (reversed ? ", made in reverse" : ""));
            const fs::path apps = tmpfs.path() / std::to_string(++n);
            fs::create_directories(apps);
            auto made = c.entries;
            if (reversed) std::reverse(made.begin(), made.end());
            for (const auto& [file, text] : made) velko::test::writeFile((apps / file).string(), text);
            ws::LinuxWorkspace::Options options{{apps.string()}, {}};
            options.procRoot = proc.path();
            options.programSearchPath = {(tmpfs.path() / "bin").string()};
            const auto listedApps = byPid(ws::LinuxWorkspace(std::move(options)));
            std::map<pid_t, std::string> ids;
            for (const auto& [pid, app] : listedApps) {
                ids[pid] = app.bundleIdentifier.value_or("");
                EXPECT_EQ(app.activationPolicy, ws::ActivationPolicy::regular);
            }
            EXPECT_EQ(ids, c.listed);
        }
    }
    const fs::path alone = tmpfs.path() / "alone";
    fs::create_directories(alone);
    velko::test::writeFile((alone / "code-url-handler.desktop").string(),
                           shipped("applications/code-url-handler.desktop"));
    ws::LinuxWorkspace::Options options{{alone.string()}, {}};
    options.procRoot = proc.path();
    const auto listed = byPid(ws::LinuxWorkspace(std::move(options)));
    ASSERT_TRUE(listed.count(200));
    EXPECT_EQ(listed.at(200).activationPolicy, ws::ActivationPolicy::accessory);
}

// An entry that starts its program through a shell (Emacs 28's shown client entry runs
// sh -c "... exec emacsclient ..." sh %F) claims nothing: not the shell, whatever Debian's
// /usr/bin/sh links to (dash), which every npm script, Makefile and wrapper runs under, and not
// what its -c text starts. Other entries beside it are read as before.
TEST(LinuxWorkspace, AnEntryThatStartsItsProgramThroughAShellClaimsNothing) {
    velko::test::TempDir dir("velko-ws");
    const velko::test::DebianLayout debian(dir.path() / "root");
    debian.program("usr/bin/dash", "/usr/bin/true");
    debian.link("sh", "dash");
    debian.program("usr/bin/bash", "/usr/bin/true");
    debian.program("usr/bin/emacs-gtk", "/usr/bin/true");
    debian.alternative("emacs", "emacs-gtk");
    debian.program("usr/bin/emacsclient.emacs", "/usr/bin/true");
    debian.alternative("emacsclient", "emacsclient.emacs");
    const ws::ProgramSearch search{{debian.bin().string()}};

    struct Entry {
        const char* what;
        std::string exec;
    };
    const Entry launched[] = {
        {"Emacs's client entry as shipped", shipped("applications/emacsclient.desktop")},
        {"bash -c", "[Desktop Entry]\nType=Application\nExec=bash -c \"exec emacsclient -c\"\n"},
        {"zsh -c after env", "[Desktop Entry]\nType=Application\nExec=env LANG=C zsh -c \"emacsclient -c\"\n"},
        {"sh by its path", "[Desktop Entry]\nType=Application\nExec=/bin/sh -c emacsclient\n"},
        {"dash -c", "[Desktop Entry]\nType=Application\nExec=dash -c emacsclient\n"},
    };
    for (const Entry& e : launched) {
        SCOPED_TRACE(e.what);
        EXPECT_FALSE(ws::parseDesktopEntry("x.desktop", "", e.exec, search));
    }

    debian.install(debian.applications(), "emacsclient.desktop", shipped("applications/emacsclient.desktop"));
    debian.install(debian.applications(), "emacs.desktop", shipped("applications/emacs.desktop"));
    ProcFixture proc(dir.path() / "proc");
    const std::string bin = debian.bin().string();
    proc.add(100, 1, bin + "/dash", {"sh", "-c", "node scripts/build.js"});  // npm run build
    proc.add(101, 1, bin + "/dash", {bin + "/sh", "-c", "make test"});
    proc.add(102, 1, bin + "/emacsclient.emacs", {"emacsclient", "--alternate-editor=", "--create-frame"});
    proc.add(103, 1, bin + "/emacs-gtk", {bin + "/emacs"});
    ws::LinuxWorkspace::Options options{{debian.applications().string()}, {}};
    options.procRoot = proc.path();
    options.programSearchPath = {bin};
    EXPECT_EQ(listed(ws::LinuxWorkspace(std::move(options))), (std::map<pid_t, std::string>{{103, "emacs"}}));
}

// Debian's alternatives: with vim-gtk3 installed, /usr/bin/vim and /usr/bin/gvim both lead through
// /etc/alternatives to vim.gtk3. GVim's entry (Exec=gvim -f %F) claims a vim.gtk3 process only
// when it was started under a name the entry writes (argv[0] gvim), so vim in a terminal stays
// part of the terminal's session; an argv[0] that cannot be read claims nothing by the linked
// name. When an alternative is switched (update-alternatives renames a new link over the old),
// the names are worked out again at the next listing.
TEST(LinuxWorkspace, AProgramReachedThroughAlternativesIsTheEntrysOnlyUnderANameItWrites) {
    velko::test::TempDir dir("velko-ws");
    const velko::test::DebianLayout debian(dir.path() / "root");
    debian.program("usr/bin/vim.gtk3", "/usr/bin/true");
    for (const char* name : {"vim", "gvim", "vi"}) debian.alternative(name, "vim.gtk3");
    debian.program("usr/bin/emacs-gtk", "/usr/bin/true");
    debian.program("usr/bin/emacs-lucid", "/usr/bin/true");
    debian.alternative("emacs", "emacs-gtk");
    for (const char* file : {"gvim.desktop", "vim.desktop", "emacs.desktop"})
        debian.install(debian.applications(), file, shipped(std::string("applications/") + file));

    ProcFixture proc(dir.path() / "proc");
    const std::string bin = debian.bin().string();
    struct Process {
        pid_t pid;
        std::string exe;
        std::vector<std::string> argv;
    };
    const Process table[] = {
        {200, bin + "/vim.gtk3", {"vim", "notes.md"}},  // vim in a terminal
        {201, bin + "/vim.gtk3", {"gvim", "-f"}},       // GVim from its entry
        {202, bin + "/vim.gtk3", {bin + "/gvim"}},      // GVim by its path
        {203, bin + "/vim.gtk3", {"vi"}},               // vi in a terminal
        {204, bin + "/vim.gtk3", {}},                   // arguments unreadable
        {205, bin + "/vim.gtk3", {"vim.gtk3", "-g"}},   // started under the linked name itself
        {210, bin + "/emacs-gtk", {bin + "/emacs"}},    // Emacs from its entry
        {211, bin + "/emacs-lucid", {bin + "/emacs"}},  // the other build, not the alternative yet
    };
    for (const auto& p : table) proc.add(p.pid, 1, p.exe, p.argv);
    ws::LinuxWorkspace::Options options{{debian.applications().string()}, {}};
    options.procRoot = proc.path();
    options.programSearchPath = {bin};
    const ws::LinuxWorkspace workspace(std::move(options));
    EXPECT_EQ(listed(workspace), (std::map<pid_t, std::string>{{201, "gvim"}, {202, "gvim"}, {210, "emacs"}}));

    debian.switchAlternative("emacs", "emacs-lucid");
    EXPECT_EQ(listed(workspace), (std::map<pid_t, std::string>{{201, "gvim"}, {202, "gvim"}, {211, "emacs"}}));
}

// A program several entries name across folders goes to a shown entry before a hidden one: the
// hidden entry the desktop saves in the user's folder when a person picks a custom "Open With"
// command (written here by GLib itself: userapp-code-IT9W03.desktop, Exec=code %f,
// NoDisplay=true) does not take the editor from the editor's own entry, and claims only a
// program no shown entry names. An entry of the user's with the id of the system's replaces it
// wholly, hidden or not.
TEST(LinuxWorkspace, AHiddenEntryClaimsOnlyWhatNoShownEntryClaims) {
    velko::test::TempDir dir("velko-ws");
    const velko::test::DebianLayout debian(dir.path() / "root");
    debian.program("usr/bin/vim.gtk3", "/usr/bin/true");
    debian.alternative("gvim", "vim.gtk3");
    debian.program("usr/share/code/code", "/usr/bin/true");
    debian.link("code", "../share/code/code");  // as the editor's package links it
    const std::string bin = debian.bin().string();
    ProcFixture proc(dir.path() / "proc");
    proc.add(200, 1, debian.root().string() + "/usr/share/code/code",
             {debian.root().string() + "/usr/share/code/code"});
    proc.add(300, 1, bin + "/vim.gtk3", {"gvim", "-f"});

    struct Installed {
        bool user;
        std::string file, text;
    };
    struct Case {
        const char* what;
        std::vector<Installed> entries;
        std::map<pid_t, std::pair<std::string, ws::ActivationPolicy>> listed;
    };
    const auto regular = ws::ActivationPolicy::regular, accessory = ws::ActivationPolicy::accessory;
    const std::string userCode = "userapp-code-IT9W03.desktop", userGvim = "userapp-gvim-EHHX03.desktop";
    const Case cases[] = {
        {"custom Open With commands beside the editors' entries",
         {{true, userCode, shipped("applications/" + userCode)},
          {true, userGvim, shipped("applications/" + userGvim)},
          {false, "code.desktop", shipped("applications/code.desktop")},
          {false, "code-url-handler.desktop", shipped("applications/code-url-handler.desktop")},
          {false, "gvim.desktop", shipped("applications/gvim.desktop")}},
         {{200, {"code", regular}}, {300, {"gvim", regular}}}},
        {"a custom Open With command alone",
         {{true, userCode, shipped("applications/" + userCode)}},
         {{200, {"userapp-code-IT9W03", accessory}}}},
        {"the user's hidden copy of the editor's entry",
         {{true, "code.desktop",
           replaced(shipped("applications/code.desktop"), "Type=Application\n", "Type=Application\nNoDisplay=true\n")},
          {false, "code.desktop", shipped("applications/code.desktop")}},
         {{200, {"code", accessory}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& folder : {debian.userApplications(), debian.applications()}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        for (const auto& e : c.entries)
            debian.install(e.user ? debian.userApplications() : debian.applications(), e.file, e.text);
        ws::LinuxWorkspace::Options options{{debian.userApplications().string(), debian.applications().string()}, {}};
        options.procRoot = proc.path();
        options.programSearchPath = {bin};
        std::map<pid_t, std::pair<std::string, ws::ActivationPolicy>> apps;
        for (const auto& [pid, app] : byPid(ws::LinuxWorkspace(std::move(options))))
            apps[pid] = {app.bundleIdentifier.value_or(""), app.activationPolicy};
        EXPECT_EQ(apps, c.listed);
    }
}

// Programs run in a terminal (Terminal=true) have no windows of their own: their entries name no
// application, so their processes are left to the terminal around them. The same entries without
// that line are applications.
TEST(DesktopEntry, AProgramRunInATerminalIsNoApplication) {
    for (const char* file : {"nvim.desktop", "htop.desktop", "mc.desktop", "ranger.desktop"}) {
        SCOPED_TRACE(file);
        const std::string text = shipped(std::string("applications/") + file);
        EXPECT_FALSE(ws::parseDesktopEntry(file, "/usr/share/applications/" + std::string(file), text));
        const auto windowed = ws::parseDesktopEntry(file, "", replaced(text, "Terminal=true\n", "Terminal=false\n"));
        ASSERT_TRUE(windowed);
        EXPECT_FALSE(windowed->executables.empty());
    }
}

TEST(LinuxWorkspace, AProgramInATerminalIsPartOfTheTerminalsSession) {
    Fixture f;
    for (const char* file : {"nvim.desktop", "htop.desktop", "mc.desktop", "ranger.desktop"})
        velko::test::writeFile((f.apps() / file).string(), shipped(std::string("applications/") + file));
    f.entry("xterm.desktop", "Name=XTerm\nExec=xterm\nTerminal=false\n");
    ProcFixture proc(f.dir / "proc");
    proc.add(100, 1, "/usr/bin/xterm", {"xterm"});
    proc.add(101, 100, "/usr/bin/bash", {"bash"});
    proc.add(102, 101, "/usr/bin/nvim", {"nvim", "notes.md"});
    proc.add(103, 101, "/usr/bin/htop", {"htop"});
    proc.add(104, 101, "/usr/bin/mc", {"mc"});
    proc.add(105, 101, "/usr/bin/python3.11", {"/usr/bin/python3", "/usr/bin/ranger"});
    ws::LinuxWorkspace::Options options{{f.apps().string()}, {}};
    options.procRoot = proc.path();
    EXPECT_EQ(listed(ws::LinuxWorkspace(std::move(options))), (std::map<pid_t, std::string>{{100, "xterm"}}));
}

// A user's copy of a D-Bus activatable entry (GNOME Terminal's, under ~/.local/share/applications)
// still finds the service file of the system's data folder; a service file in a folder of higher
// priority wins over it. The XDG folders come from XDG_DATA_HOME and XDG_DATA_DIRS, and the real
// session bus, given the same folders, starts the same program.
TEST(LinuxWorkspace, AnActivatableEntryFindsItsServiceInEveryDataFolder) {
    velko::test::TempDir dir("velko-ws");
    const fs::path home = dir.path() / "home" / ".local" / "share";
    const fs::path local = dir.path() / "usr" / "local" / "share";
    const fs::path system = dir.path() / "usr" / "share";
    const fs::path bin = dir.path() / "bin";
    for (const auto& p : {home / "applications", local, system / "applications", system / "dbus-1" / "services", bin})
        fs::create_directories(p);
    // Programs that say the bus started them, standing in for the terminal's server; each fails
    // at once, so that the bus answers the activation at once.
    const fs::path record = dir.path() / "started";
    for (const char* program : {"gnome-terminal-server", "gnome-terminal-server-devel"}) {
        velko::test::writeFile((bin / program).string(),
                               "#!/bin/sh\necho \"$0\" >> '" + record.string() + "'\nexit 1\n");
        fs::permissions(bin / program, fs::perms::owner_all);
    }
    const std::string systemProgram = (bin / "gnome-terminal-server").string();
    const std::string userProgram = (bin / "gnome-terminal-server-devel").string();
    const std::string service = shipped("dbus-1/services/org.gnome.Terminal.service");
    velko::test::writeFile((system / "applications" / "org.gnome.Terminal.desktop").string(),
                           shipped("applications/org.gnome.Terminal.desktop"));
    velko::test::writeFile((system / "dbus-1" / "services" / "org.gnome.Terminal.service").string(),
                           replaced(service, "/usr/libexec/gnome-terminal-server", systemProgram));
    // The user's copy, edited to open maximised.
    const std::string userEntry = (home / "applications" / "org.gnome.Terminal.desktop").string();
    velko::test::writeFile(
        userEntry, replaced(shipped("applications/org.gnome.Terminal.desktop"), "Exec=gnome-terminal --window\n",
                            "Exec=gnome-terminal --window --maximize\n"));
    ProcFixture proc(dir.path() / "proc");
    proc.add(100, 1, systemProgram, {systemProgram});
    proc.add(110, 1, userProgram, {userProgram});

    const ScopedEnv dataHome("XDG_DATA_HOME", home.string());
    const ScopedEnv dataDirs("XDG_DATA_DIRS", local.string() + ":" + system.string());
    const ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);  // the bus would look there first
    // The program the session bus starts for the name, given these folders.
    const auto busStarts = [&]() -> std::optional<std::string> {
        if (!fs::exists("/usr/bin/dbus-run-session") || !fs::exists("/usr/bin/dbus-send")) return std::nullopt;
        fs::remove(record);
        velko::test::commandOutput(
            "dbus-run-session -- dbus-send --session --print-reply --dest=org.gnome.Terminal / "
            "org.freedesktop.DBus.Peer.Ping 2>&1");
        std::string started = velko::test::readFile(record.string());
        while (!started.empty() && started.back() == '\n') started.pop_back();
        return started;
    };

    struct Case {
        const char* what;
        bool userService;  // a service file of the user's own, naming the other program
        const std::string& program;
    };
    const Case cases[] = {
        {"the system's service only", false, systemProgram},
        {"the user's service as well", true, userProgram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.userService) {
            fs::create_directories(home / "dbus-1" / "services");
            velko::test::writeFile((home / "dbus-1" / "services" / "org.gnome.Terminal.service").string(),
                                   replaced(service, "/usr/libexec/gnome-terminal-server", userProgram));
        }
        ws::LinuxWorkspace::Options options;  // the XDG folders
        options.procRoot = proc.path();
        const auto apps = byPid(ws::LinuxWorkspace(std::move(options)));
        const pid_t running = c.program == systemProgram ? 100 : 110;
        ASSERT_EQ(apps.size(), 1u);
        ASSERT_TRUE(apps.count(running));
        EXPECT_EQ(apps.at(running).bundleIdentifier, "org.gnome.Terminal");
        EXPECT_EQ(apps.at(running).bundlePath, userEntry);
        EXPECT_EQ(apps.at(running).activationPolicy, ws::ActivationPolicy::regular);
        if (const auto started = busStarts()) {
            EXPECT_EQ(*started, c.program) << "the session bus started another program";
        }
    }
}

// Entries are read again when a file changes, comes or goes, not only when a folder does: an
// upgrade that rewrites an entry in place, an entry added to a vendor subfolder, a service file
// rewritten in place.
TEST(LinuxWorkspace, SeesEntriesChangedInPlace) {
    Fixture f;
    fs::create_directories(f.apps() / "vendor");
    f.entry("tool.desktop", "Name=Tool\nExec=/opt/tool/tool-old %F\n");
    velko::test::writeFile((f.apps() / "org.gnome.Terminal.desktop").string(),
                           shipped("applications/org.gnome.Terminal.desktop"));
    const fs::path service = f.dir / "share" / "dbus-1" / "services" / "org.gnome.Terminal.service";
    velko::test::writeFile(service.string(), shipped("dbus-1/services/org.gnome.Terminal.service"));
    ProcFixture proc(f.dir / "proc");
    proc.add(10, 1, "/opt/tool/tool-old", {"tool-old"});
    proc.add(11, 1, "/opt/tool/tool-upgraded", {"tool-upgraded"});
    proc.add(12, 1, "/opt/other/other", {"other"});
    proc.add(13, 1, "/usr/libexec/gnome-terminal-server", {"gnome-terminal-server"});
    proc.add(14, 1, "/usr/libexec/gnome-terminal-server-next", {"gnome-terminal-server-next"});
    ws::LinuxWorkspace::Options options{{f.apps().string()}, {}};
    options.procRoot = proc.path();
    const ws::LinuxWorkspace workspace(std::move(options));
    ASSERT_EQ(listed(workspace), (std::map<pid_t, std::string>{{10, "tool"}, {13, "org.gnome.Terminal"}}));

    // Each step is written the way it happens (the same file rewritten, not replaced), then listed.
    const auto rewrite = [](const fs::path& path, const std::string& text) {
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::trunc);
        out << text;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::map<pid_t, std::string> listed;
    };
    const Step steps[] = {
        {"an upgrade rewrites the entry's Exec in place",
         [&] {
             rewrite(f.apps() / "tool.desktop",
                     "[Desktop Entry]\nType=Application\nName=Tool\n"
                     "Exec=/opt/tool/tool-upgraded %F\n");
         },
         {{11, "tool"}, {13, "org.gnome.Terminal"}}},
        {"an entry added to an existing subfolder",
         [&] {
             velko::test::writeFile((f.apps() / "vendor" / "other.desktop").string(),
                                    "[Desktop Entry]\nType=Application\nName=Other\nExec=/opt/other/other\n");
         },
         {{11, "tool"}, {12, "vendor-other"}, {13, "org.gnome.Terminal"}}},
        {"the service file rewritten in place",
         [&] {
             rewrite(service, replaced(shipped("dbus-1/services/org.gnome.Terminal.service"), "gnome-terminal-server\n",
                                       "gnome-terminal-server-next\n"));
         },
         {{11, "tool"}, {12, "vendor-other"}, {14, "org.gnome.Terminal"}}},
        {"an entry removed from the subfolder",
         [&] { fs::remove(f.apps() / "vendor" / "other.desktop"); },
         {{11, "tool"}, {14, "org.gnome.Terminal"}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(listed(workspace), step.listed);
    }
}

// A process whose cmdline blocks its reader (a FIFO here; on a real computer a process whose
// memory is locked by a stuck file system) holds the listing that reads it, but never holds an
// activation: that goes by what the last listing found.
TEST(LinuxWorkspace, ActivationDoesNotWaitOnAListingThatIsBlockedOnAProcess) {
    Fixture f;
    f.entry("alpha.desktop", "Name=Alpha\nExec=alpha\n");
    ProcFixture proc(f.dir / "proc");
    proc.add(100, 1, "/opt/alpha/alpha", {"alpha"});
    std::vector<pid_t> raised;
    std::mutex raisedMutex;
    ws::LinuxWorkspace::Options options{{f.apps().string()}, {}};
    options.procRoot = proc.path();
    options.raiseWindows = [&](pid_t pid) {
        std::lock_guard lock(raisedMutex);
        raised.push_back(pid);
        return true;
    };
    ws::LinuxWorkspace workspace(std::move(options));
    ASSERT_EQ(listed(workspace), (std::map<pid_t, std::string>{{100, "alpha"}}));

    // An interpreter's process, whose cmdline is read for its script, with a FIFO for a cmdline.
    const fs::path blocked = f.dir / "proc" / "200";
    fs::create_directories(blocked);
    fs::create_symlink("/usr/bin/python3", blocked / "exe");
    std::ofstream(blocked / "stat") << "200 (python3) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n";
    ASSERT_EQ(::mkfifo((blocked / "cmdline").c_str(), 0600), 0);
    auto scan = std::async(std::launch::async, [&] { return workspace.runningApplications(); });
    // The listing is inside the FIFO once a writer can open it without waiting; the writer holds
    // it open without writing, so the listing stays blocked in its read.
    int writer = -1;
    for (int i = 0; i < 10000 && writer < 0; ++i) {
        writer = ::open((blocked / "cmdline").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(writer, 0) << "the listing never reached the blocking cmdline";
    auto activation = std::async(std::launch::async, [&] { return workspace.activate(100); });
    const bool returned = activation.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::close(writer);  // the listing reads the end of the file and goes on
    EXPECT_TRUE(returned) << "activate waited on the blocked listing";
    EXPECT_TRUE(activation.get());
    EXPECT_FALSE(workspace.activate(200));  // not in the last listing
    ASSERT_EQ(scan.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    scan.get();
    std::lock_guard lock(raisedMutex);
    EXPECT_EQ(raised, std::vector<pid_t>{100});
}

// Links that lead back into the applications folders ("." beside an entry, a subfolder's link to
// the folder above it) list each folder once per listing: the entry is found once, under its own
// id, and the walk stays as small as the folders are.
TEST(LinuxWorkspace, AFolderReachedAgainThroughLinksIsListedOnce) {
    Fixture f;
    f.entry("alpha.desktop", "Name=Alpha\nExec=alpha\n");
    for (const char* link : {"a", "b", "c", "d"}) fs::create_directory_symlink(".", f.apps() / link);
    fs::create_directories(f.apps() / "vendor");
    std::ofstream(f.apps() / "vendor" / "beta.desktop") << "[Desktop Entry]\nType=Application\nExec=beta\n";
    fs::create_directory_symlink("..", f.apps() / "vendor" / "up");
    ProcFixture proc(f.dir / "proc");
    proc.add(100, 1, "/opt/alpha/alpha", {"alpha"});
    proc.add(101, 1, "/opt/beta/beta", {"beta"});
    ws::LinuxWorkspace::Options options{{f.apps().string()}, {}};
    options.procRoot = proc.path();
    const ws::LinuxWorkspace workspace(std::move(options));
    velko::platform::log::CaptureSink logs;
    for (int scan = 0; scan < 2; ++scan) {
        SCOPED_TRACE(scan);
        EXPECT_EQ(listed(workspace), (std::map<pid_t, std::string>{{100, "alpha"}, {101, "vendor-beta"}}));
        // The folder and its subfolder; the four links, the entry and the subfolder's two names.
        EXPECT_EQ(workspace.listingCounts(), (ws::LinuxWorkspace::ListingCounts{2, 8, 0}));
    }
    EXPECT_TRUE(logs.entries().empty());
}

// A tree of more names than a listing reads is read up to the bound, counted at every listing
// and logged once for a run of such listings.
TEST(LinuxWorkspace, AListingReadsNoMoreNamesThanItsBound) {
    Fixture f;
    for (int i = 0; i < 12; ++i) f.entry("app" + std::to_string(10 + i) + ".desktop", "Exec=app\n");
    ProcFixture proc(f.dir / "proc");
    ws::LinuxWorkspace::Options options{{f.apps().string()}, {}};
    options.procRoot = proc.path();
    options.maxNamesPerListing = 10;
    const ws::LinuxWorkspace workspace(std::move(options));
    velko::platform::log::CaptureSink logs;
    workspace.runningApplications();
    workspace.runningApplications();
    EXPECT_EQ(workspace.listingCounts(), (ws::LinuxWorkspace::ListingCounts{1, 10, 2}));
    const auto cutShort = [&] {
        const auto all = logs.messages("workspace");
        return std::count_if(all.begin(), all.end(),
                             [](const std::string& m) { return m.find("more than 10 names") != std::string::npos; });
    };
    EXPECT_EQ(cutShort(), 1);
    // Within the bound again, then over it again: logged once more.
    for (int i = 0; i < 4; ++i) fs::remove(f.apps() / ("app" + std::to_string(10 + i) + ".desktop"));
    workspace.runningApplications();
    EXPECT_EQ(workspace.listingCounts(), (ws::LinuxWorkspace::ListingCounts{1, 8, 2}));
    for (int i = 0; i < 4; ++i) f.entry("app" + std::to_string(10 + i) + ".desktop", "Exec=app\n");
    workspace.runningApplications();
    EXPECT_EQ(workspace.listingCounts().cutListings, 3u);
    EXPECT_EQ(cutShort(), 2);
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

// A real X server (Xvfb) with this test as its window manager: the manager lists two windows
// of two processes; activation asks it, through the root window, to activate those of one.
class X11Manager {
public:
    X11Manager() {
        // Far above the numbers the end-to-end tests' servers pick, and checked by the screen's
        // size: other X servers on the machine may sit in other mount namespaces whose lock
        // files this one cannot see.
        for (int display = 4000 + ::getpid() % 2000, tries = 0; tries < 20 && !ready; ++display, ++tries)
            start(display);
    }
    void start(int number) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string name = velko::test::numbered(":", number);
        server_ = std::make_unique<Group>(std::vector<std::string>{"/usr/bin/Xvfb", name, "-displayfd",
                                                                   std::to_string(fds[1]), "-nolisten", "tcp",
                                                                   "-screen", "0", "641x479x24"});
        ::close(fds[1]);
        std::string written;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') written += c;  // once the server is ready
        ::close(fds[0]);
        if (written != std::to_string(number)) return;  // the number was taken: the server ended
        display = ":" + written;
        if (c_) xcb_disconnect(c_);
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        if (screen->width_in_pixels != 641 || screen->height_in_pixels != 479) return;  // someone else's server
        root_ = screen->root;
        const std::uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        if (xcb_request_check(c_, xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &redirect)))
            return;
        // A manager that takes activation requests says so in _NET_SUPPORTED.
        const xcb_atom_t supported = atom("_NET_ACTIVE_WINDOW");
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 1, &supported);
        ready = true;
    }
    ~X11Manager() {
        if (c_) xcb_disconnect(c_);
    }
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }
    xcb_window_t window(std::uint32_t pid) {
        const xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        return w;
    }
    void list(const std::vector<xcb_window_t>& windows) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                            static_cast<std::uint32_t>(windows.size()), windows.data());
        xcb_aux_sync();
    }
    // The next activation request the manager receives (the wait is a safety net only).
    std::optional<std::pair<xcb_window_t, std::uint32_t>> nextActivation() {
        const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
        for (;;) {
            xcb_generic_event_t* e = xcb_poll_for_event(c_);
            if (!e) {
                pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
                if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
                continue;
            }
            std::optional<std::pair<xcb_window_t, std::uint32_t>> found;
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
                if (m->type == active) found = std::make_pair(m->window, m->data.data32[0]);
            }
            std::free(e);
            if (found) return found;
        }
    }

    std::string display;
    bool ready = false;

private:
    void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    std::unique_ptr<Group> server_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

TEST(X11Activation, AsksTheWindowManagerToActivateTheWindowsOfTheProcess) {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    X11Manager wm;
    ASSERT_TRUE(wm.ready) << "no X server";
    // Without a managed window list there is nothing to activate.
    EXPECT_FALSE(ws::activateX11Windows(4242, wm.display));
    const xcb_window_t editor = wm.window(4242), terminal = wm.window(777);
    wm.list({editor, terminal});

    EXPECT_TRUE(ws::activateX11Windows(4242, wm.display));
    EXPECT_EQ(wm.nextActivation(), std::make_pair(editor, std::uint32_t{2}));  // as a pager asks, for the user
    EXPECT_FALSE(ws::activateX11Windows(999, wm.display));  // no window of that process: nothing is sent
    EXPECT_TRUE(ws::activateX11Windows(777, wm.display));
    EXPECT_EQ(wm.nextActivation(), std::make_pair(terminal, std::uint32_t{2}));
    EXPECT_FALSE(ws::activateX11Windows(777, ":98765"));  // no such display
}

}  // namespace
