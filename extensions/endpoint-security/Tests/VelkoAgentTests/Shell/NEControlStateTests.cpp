#include "Shell/NEControlState.hpp"

#include "support/AgentTestSupport.hpp"
#include "velko/platform/Log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

using namespace velko::agent;
using velko::agent::testing::TempDir;
using velko::agent::testing::writeFile;
using Verdict = NEControlState::Verdict;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
const WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
}

TEST(NEControlState, ActionFromBytes) {
    struct Case {
        const char* bytes;
        std::optional<std::string> action;
    };
    for (const auto& c :
         {Case{R"({"action":"disable"})", "disable"}, Case{R"({"action":"Disable","by":"cli"})", "Disable"},
          Case{R"({"action":""})", ""}, Case{R"({"action":1})", std::nullopt},
          Case{R"({"other":"disable"})", std::nullopt}, Case{R"(["disable"])", std::nullopt},
          Case{R"("disable")", std::nullopt}, Case{R"({"action":"disable")", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(NEControlState::action(c.bytes), c.action) << c.bytes;
    }
}

TEST(NEControlState, EvaluateTable) {
    struct Case {
        const char* name;
        std::optional<std::string> action;
        std::optional<std::chrono::seconds> age;  // absent: no mtime
        Verdict verdict;
    };
    const Case cases[] = {
        {"no action", std::nullopt, 0s,
         Verdict::enabled("control file absent or unparseable — treating as ENABLED (fail-safe)")},
        {"enable", "enable", 0s, Verdict::enabled("control file action is 'enable'")},
        {"case differs", "DISABLE", 0s, Verdict::enabled("control file action is 'DISABLE'")},
        {"no mtime", "disable", std::nullopt,
         Verdict::disabled("control file says disable but mtime is unreadable — HONORING it")},
        {"future", "disable", -30s,
         Verdict::disabled("panic button mtime is in the future by 30s (clock skew or a restored file) — HONORING "
                           "the disable; expiry cannot be evaluated")},
        {"400 days", "disable", 400 * 86400s,
         Verdict::disabled("panic button mtime is 400 days old, which is not a real press age — treating as a clock "
                           "problem, not staleness, and HONORING it")},
        {"exactly 365 days", "disable", 365 * 86400s,
         Verdict::enabled("panic button expired after 8760h (max 24h) — resuming; run 'sudo velko off' again to "
                          "re-disable")},
        {"just expired", "disable", 86401s,
         Verdict::enabled("panic button expired after 24h (max 24h) — resuming; run 'sudo velko off' again to "
                          "re-disable")},
        {"exactly 24 h", "disable", 86400s, Verdict::disabled("panic button engaged 1440m ago")},
        {"23 h 59 min", "disable", 86340s, Verdict::disabled("panic button engaged 1439m ago")},
        {"just pressed", "disable", 0s, Verdict::disabled("panic button engaged 0m ago")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<WallTime> mtime;
        if (c.age) mtime = now - *c.age;
        EXPECT_EQ(NEControlState::evaluate(c.action, mtime, now), c.verdict);
    }
    // Fractions of a second in the future still count as the future.
    EXPECT_EQ(NEControlState::evaluate("disable", now + 500ms, now).kind, Verdict::Case::disabled);
}

TEST(NEControlState, TextForm) {
    EXPECT_EQ(Verdict::disabled("panic button engaged 3m ago").describe(),
              "disabled(reason: \"panic button engaged 3m ago\")");
    EXPECT_EQ(Verdict::enabled("x").describe(), "enabled(reason: \"x\")");
}

TEST(NEControlState, VerdictReadsOnlyTrustedFiles) {
    const FileTrust trust{::geteuid()};
    const std::string disable = R"({"action":"disable"})";
    struct Case {
        const char* name;
        void (*prepare)(const std::string& path, const std::string& dir, const std::string& contents);
        bool trusted;
    };
    const Case cases[] = {
        {"regular, owner only",
         [](const std::string& p, const std::string&, const std::string& c) { writeFile(p, c, 0644); }, true},
        {"missing", [](const std::string&, const std::string&, const std::string&) {}, false},
        {"group writable",
         [](const std::string& p, const std::string&, const std::string& c) { writeFile(p, c, 0664); }, false},
        {"world writable",
         [](const std::string& p, const std::string&, const std::string& c) { writeFile(p, c, 0646); }, false},
        {"symlink to a trusted file",
         [](const std::string& p, const std::string& d, const std::string& c) {
             writeFile(d + "/real", c, 0644);
             fs::create_symlink(d + "/real", p);
         },
         false},
        {"second hard link",
         [](const std::string& p, const std::string& d, const std::string& c) {
             writeFile(p, c, 0644);
             fs::create_hard_link(p, d + "/other");
         },
         false},
        {"directory", [](const std::string& p, const std::string&, const std::string&) { fs::create_directory(p); },
         false},
        {"fifo", [](const std::string& p, const std::string&, const std::string&) { ::mkfifo(p.c_str(), 0644); },
         false},
        {"too large",
         [](const std::string& p, const std::string&, const std::string&) {
             writeFile(p, R"({"action":"disable","pad":")" + std::string(70000, 'x') + "\"}", 0644);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "ne-control";
        c.prepare(path, dir.path.string(), disable);
        const Verdict v = NEControlState::verdict(path, WallTime(std::chrono::system_clock::now()), trust);
        if (c.trusted) {
            EXPECT_EQ(v, Verdict::disabled("panic button engaged 0m ago"));
        } else {
            EXPECT_EQ(v, Verdict::enabled("control file absent — enabled"));
        }
        // Presence does not read the contents: only the size case differs.
        EXPECT_EQ(NEControlState::trustedFileExists(path, trust), c.trusted || std::string(c.name) == "too large");
    }
}

TEST(NEControlState, ForeignOwnerIsAbsentAndLoggedOncePerChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    velko::platform::log::CaptureSink sink;
    TempDir dir;
    const std::string path = dir / "ne-teardown";
    writeFile(path, "", 0644);
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    const FileTrust root{0};
    EXPECT_FALSE(NEControlState::trustedFileExists(path, root));
    EXPECT_FALSE(NEControlState::trustedFileExists(path, root));
    EXPECT_EQ(sink.messages("ne-control").size(), 1u);
    EXPECT_NE(sink.messages("ne-control")[0].find("owned by uid 4242"), std::string::npos);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);  // a change: logged again
    EXPECT_FALSE(NEControlState::trustedFileExists(path, root));
    EXPECT_EQ(sink.messages("ne-control").size(), 2u);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_TRUE(NEControlState::trustedFileExists(path, root));
}

TEST(NEControlState, TeardownFlagOnlyRises) {
    TeardownFlag flag;
    EXPECT_FALSE(flag.seen());
    flag.markSeen();
    flag.markSeen();
    EXPECT_TRUE(flag.seen());
    EXPECT_EQ(&NEControlState::teardown(), &NEControlState::teardown());
}
