#include "Shell/SafeDiagLog.hpp"
#include "velko/test/TempDir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using velko::agent::SafeDiagLog;
namespace fs = std::filesystem;

namespace {
class SafeDiagLogTest : public ::testing::Test {
protected:
    void SetUp() override { dir = tmp.str(); }
    std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void write(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    velko::test::TempDir tmp{"velko-diag"};
    std::string dir;
};
}  // namespace

TEST_F(SafeDiagLogTest, CreatesMissingParentsOwnerOnlyAndAppendsInOrder) {
    std::string p = dir + "/a/b/diag.log";
    ::umask(022);
    ASSERT_TRUE(SafeDiagLog::append("one\n", p));
    ASSERT_TRUE(SafeDiagLog::append("two\n", p));
    EXPECT_EQ(read(p), "one\ntwo\n");
    EXPECT_EQ(fs::status(dir + "/a").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir + "/a/b").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SafeDiagLogTest, ExistingDirectoryKeepsItsMode) {
    fs::create_directory(dir + "/open");
    fs::permissions(dir + "/open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(SafeDiagLog::append("x\n", dir + "/open/d.log"));
    EXPECT_EQ(fs::status(dir + "/open").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
}

TEST_F(SafeDiagLogTest, EmptyLineCreatesTheFileAndWritesNothing) {
    std::string p = dir + "/empty.log";
    EXPECT_TRUE(SafeDiagLog::append("", p));
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(SafeDiagLogTest, RefusesLinksDirectoriesPipesAndSecondHardLinks) {
    std::string target = dir + "/target";
    write(target, "keep");
    std::string link = dir + "/link.log";
    fs::create_symlink(target, link);
    EXPECT_FALSE(SafeDiagLog::append("bad\n", link));
    EXPECT_EQ(read(target), "keep");

    fs::create_directory(dir + "/adir");
    EXPECT_FALSE(SafeDiagLog::append("bad\n", dir + "/adir"));

    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(SafeDiagLog::append("bad\n", fifo));  // returns at once: non-blocking open

    std::string hard = dir + "/hard.log";
    write(hard, "orig");
    fs::create_hard_link(hard, dir + "/second");
    EXPECT_FALSE(SafeDiagLog::append("bad\n", hard));
    EXPECT_EQ(read(hard), "orig");
    EXPECT_EQ(read(dir + "/second"), "orig");
}

TEST_F(SafeDiagLogTest, RefusesAFileOfAnotherOwner) {
    std::string p = dir + "/foreign.log";
    write(p, "theirs");
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    } else {
        GTEST_SKIP() << "needs root to give a file away";
    }
    EXPECT_FALSE(SafeDiagLog::append("mine\n", p));
    EXPECT_EQ(read(p), "theirs");
}
