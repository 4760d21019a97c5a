#include "velko/platform/Preferences.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include "velko/test/TempDir.hpp"

namespace fs = std::filesystem;
using namespace velko::platform::preferences;

namespace {

using velko::test::TempDir;

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

}  // namespace

// The typed accessors behave the same over both stores.
class PreferencesContract : public ::testing::TestWithParam<bool> {
protected:
    TempDir dir;
    std::unique_ptr<Preferences> make() {
        if (GetParam()) return std::make_unique<FilePreferences>((dir.path() / "sub" / "prefs.json").string());
        return std::make_unique<InMemoryPreferences>();
    }
};

TEST_P(PreferencesContract, MissingKeysAndOtherTypesReadAsAbsent) {
    auto prefs = make();
    EXPECT_EQ(prefs->boolean("notch.enabled"), std::nullopt);
    EXPECT_FALSE(prefs->booleanOr("notch.enabled"));
    prefs->setString("notch.enabled", "true");
    EXPECT_EQ(prefs->boolean("notch.enabled"), std::nullopt);
    EXPECT_EQ(prefs->string("notch.enabled"), "true");
    prefs->setInteger("n", 1);
    EXPECT_EQ(prefs->boolean("n"), std::nullopt);  // a number is not a boolean
    prefs->setBoolean("b", true);
    EXPECT_EQ(prefs->number("b"), std::nullopt);   // nor a boolean a number
    EXPECT_EQ(prefs->string("b"), std::nullopt);
}

TEST_P(PreferencesContract, ValuesRoundTripAndRemove) {
    auto prefs = make();
    prefs->setBoolean("flag", true);
    prefs->setInteger("big", 9007199254740993);  // not exact as a double
    prefs->setNumber("ratio", 0.25);
    prefs->setNumber("whole", 3.0);
    prefs->setString("name", "caf\xc3\xa9 \"quoted\"");
    EXPECT_EQ(prefs->boolean("flag"), true);
    EXPECT_EQ(prefs->integer("big"), 9007199254740993);
    EXPECT_EQ(prefs->number("ratio"), 0.25);
    EXPECT_EQ(prefs->integer("ratio"), std::nullopt);
    EXPECT_EQ(prefs->integer("whole"), 3);
    EXPECT_EQ(prefs->number("big"), 9007199254740992.0);
    EXPECT_EQ(prefs->string("name"), "caf\xc3\xa9 \"quoted\"");
    prefs->setBoolean("flag", false);
    EXPECT_EQ(prefs->boolean("flag"), false);
    prefs->remove("flag");
    prefs->remove("never-set");
    EXPECT_EQ(prefs->boolean("flag"), std::nullopt);
    EXPECT_EQ(prefs->string("name"), "caf\xc3\xa9 \"quoted\"");
}

INSTANTIATE_TEST_SUITE_P(Stores, PreferencesContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "InMemory"; });

TEST(FilePreferences, PersistsAcrossInstancesWithPrivateModes) {
    TempDir dir;
    const fs::path file = dir.path() / "config" / "velko" / "preferences.json";
    {
        FilePreferences prefs(file.string());
        prefs.setBoolean("notch.enabled", true);
        prefs.setString("s", "x");
        EXPECT_TRUE(prefs.lastWriteSucceeded());
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    FilePreferences again(file.string());
    EXPECT_EQ(again.boolean("notch.enabled"), true);
    EXPECT_EQ(again.string("s"), "x");
}

TEST(FilePreferences, SeesAnotherWritersChangesAndKeepsUnknownMembers) {
    TempDir dir;
    const fs::path file = dir.path() / "prefs.json";
    writeFile(file, R"({"list":[1,2],"a":true})");
    ::chmod(file.c_str(), 0600);
    FilePreferences first(file.string());
    FilePreferences second(file.string());
    EXPECT_EQ(first.boolean("a"), true);
    EXPECT_EQ(first.value("list"), std::nullopt);  // of no type we hold
    second.setBoolean("a", false);
    EXPECT_EQ(first.boolean("a"), false);
    first.setInteger("n", 7);
    EXPECT_EQ(second.integer("n"), 7);
    EXPECT_EQ(second.boolean("a"), false);
    EXPECT_NE(readFile(file).find("\"list\""), std::string::npos);
}

TEST(FilePreferences, UntrustedOrMalformedFilesReadEmptyAndAreKeptAside) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& file, const fs::path& dir);
    };
    const Case cases[] = {
        {"malformed", [](const fs::path& f, const fs::path&) { writeFile(f, R"({"a": tru)"); }},
        {"not an object", [](const fs::path& f, const fs::path&) { writeFile(f, R"([true])"); }},
        {"two links",
         [](const fs::path& f, const fs::path& d) {
             writeFile(f, R"({"a":true})");
             fs::create_hard_link(f, d / "other");
         }},
        {"symlink",
         [](const fs::path& f, const fs::path& d) {
             writeFile(d / "target", R"({"a":true})");
             fs::create_symlink(d / "target", f);
         }},
        {"directory", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.path() / "prefs.json";
        c.prepare(file, dir.path());
        FilePreferences prefs(file.string());
        EXPECT_EQ(prefs.boolean("a"), std::nullopt);
        prefs.setBoolean("b", true);
        if (fs::is_directory(fs::symlink_status(file))) {
            EXPECT_FALSE(prefs.lastWriteSucceeded());  // a directory in the way cannot be replaced
            EXPECT_EQ(prefs.boolean("b"), true);       // but the change holds in this process
            continue;
        }
        EXPECT_TRUE(prefs.lastWriteSucceeded());
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / "prefs.json.corrupt")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(FilePreferences(file.string()).boolean("b"), true);
    }
}

TEST(FilePreferences, DefaultPathFollowsXdgThenHome) {
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const char* oldHome = std::getenv("HOME");
    std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
    ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(FilePreferences::defaultPath(), "/x/cfg/velko/preferences.json");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(FilePreferences::defaultPath(), "/home/u/.config/velko/preferences.json");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(FilePreferences::defaultPath(), std::nullopt);
    if (oldXdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
    else ::unsetenv("HOME");
}
