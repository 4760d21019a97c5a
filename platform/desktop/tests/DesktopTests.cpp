#include "velko/platform/Desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace velko::platform::desktop;

namespace {

// A private folder under the working directory (the build tree), removed at the end.
struct Scratch {
    fs::path dir;
    Scratch() {
        dir = fs::absolute("desktop-scratch-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
    }
    ~Scratch() { fs::remove_all(dir); }
    fs::path file(const std::string& name, const std::string& body, mode_t mode) const {
        const fs::path p = dir / name;
        std::ofstream(p) << body;
        ::chmod(p.c_str(), mode);
        return p;
    }
};

std::string slurpWhenThere(const fs::path& p) {
    // Safety net only: the child writes the file at once; this never measures speed.
    for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(p);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!s.empty() && s.back() == '\n') return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

}  // namespace

TEST(RootOwnedCheck, AcceptsARootOwnedToolAndRefusesWhatOthersCouldChange) {
    if (!rootOwnedProblem("/usr/bin/env"))
        SUCCEED();
    else
        GTEST_SKIP() << "this machine's /usr/bin/env is not root-owned: " << *rootOwnedProblem("/usr/bin/env");

    EXPECT_TRUE(rootOwnedProblem("usr/bin/env"));
    EXPECT_TRUE(rootOwnedProblem("/nonexistent/velko"));
    EXPECT_TRUE(rootOwnedProblem("/usr/bin"));  // a folder is not a tool

    Scratch s;
    const auto safe = s.file("velko", "#!/bin/sh\n", 0755);
    if (auto base = rootOwnedProblem(safe.string()))
        GTEST_SKIP() << "the build tree is not a root-only place: " << *base;

    struct Case {
        std::string name;
        std::function<fs::path()> make;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {"group-writable tool", [&] { return s.file("g", "x", 0775); }, "writable"},
        {"world-writable tool", [&] { return s.file("o", "x", 0757); }, "writable"},
        {"tool owned by another user",
         [&] {
             auto p = s.file("n", "x", 0755);
             (void)::chown(p.c_str(), 65534, 65534);
             return p;
         },
         "does not belong to root"},
        {"folder writable by others",
         [&] {
             fs::create_directories(s.dir / "open");
             ::chmod((s.dir / "open").c_str(), 0777);
             return s.file("open/velko", "x", 0755);
         },
         (s.dir / "open").string()},
        {"safe link to an unsafe tool",
         [&] {
             auto target = s.file("planted", "x", 0777);
             fs::create_symlink(target, s.dir / "link");
             return s.dir / "link";
         },
         "planted"},
    };
    for (const auto& c : cases) {
        const auto problem = rootOwnedProblem(c.make().string());
        ASSERT_TRUE(problem) << c.name;
        EXPECT_NE(problem->find(c.mentions), std::string::npos) << c.name << ": " << *problem;
    }
}

TEST(XdgUrlOpener, PassesTheAddressAsOneArgumentWithoutAShell) {
    Scratch s;
    const auto out = s.dir / "args";
    const auto opener = s.file("opener", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > '" + out.string() + "'\n", 0755);
    XdgUrlOpener xdg(opener.string());
    EXPECT_TRUE(xdg.open("http://127.0.0.1:8080/viewer?a=1;touch${IFS}pwned"));
    EXPECT_EQ(slurpWhenThere(out), "1|http://127.0.0.1:8080/viewer?a=1;touch${IFS}pwned\n");
    EXPECT_FALSE(fs::exists(s.dir / "pwned"));
    XdgUrlOpener missing((s.dir / "no-such-opener").string());
    EXPECT_FALSE(missing.open("http://127.0.0.1:8080/viewer"));
}

TEST(PkexecAdminRunner, StatusesBecomeOutcomes) {
    Scratch s;
    const auto out = s.dir / "argv";
    struct Case {
        int status;
        bool ok;
        const char* error;
    };
    for (const Case& c :
         {Case{0, true, ""}, Case{126, false, "Authentication was cancelled or not granted"},
          Case{127, false, "The command could not be run"}, Case{3, false, "The command failed with status 3"}}) {
        const auto fake = s.file(
            "pkexec" + std::to_string(c.status),
            "#!/bin/sh\nprintf '%s ' \"$@\" > '" + out.string() + "'\nexit " + std::to_string(c.status) + "\n", 0755);
        PkexecAdminRunner runner(fake.string());
        const auto result = runner.run({"/usr/local/bin/velko", "off"});
        EXPECT_EQ(result.ok, c.ok) << c.status;
        EXPECT_EQ(result.error, c.error);
        std::ifstream in(out);
        std::string argv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(argv, "/usr/local/bin/velko off ");
    }
    PkexecAdminRunner absent((s.dir / "no-pkexec").string());
    EXPECT_FALSE(absent.run({"/bin/true"}).ok);
}
