// What a close's "modified" is told from: the files each process wrote and has not yet closed,
// driven directly with a small bound, and on the real kernel where a path cannot be rebuilt.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "FileEvents.hpp"
#include "WrittenFiles.hpp"
#include "velko/test/Tmpfs.hpp"

namespace velko::platform::es::linuxkernel {
namespace {

// Waits at most until `deadline` for the group to have events ready.
void waitReady(const FileEventSource& events, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{events.pollFd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
}

TEST(WrittenFiles, ACloseIsModifiedOnlyAfterAWriteOfTheSameProcessSinceTheLastClose) {
    WrittenFiles files;
    files.written(10, "a");
    files.written(10, "a");  // a second write of an open file changes nothing
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.closed(10, "a"));
    EXPECT_FALSE(files.closed(10, "a")) << "opened for writing again and closed unwritten";
    EXPECT_FALSE(files.closed(10, "never written"));
    EXPECT_FALSE(files.closed(11, "a"));
    EXPECT_EQ(files.size(), 0u);
}

TEST(WrittenFiles, AFileWrittenThroughASharedDescriptorIsModifiedAtWhicheverProcessClosesIt) {
    // A shell's `{ a; b; } > out`: a and b write through the shell's descriptor, the shell closes
    // it. While a still lives the shell's close is modified and a's own write stays a's.
    WrittenFiles files;
    files.written(21, "out");
    EXPECT_TRUE(files.closed(20, "out"));
    EXPECT_TRUE(files.holds(21, "out"));
    EXPECT_TRUE(files.closed(21, "out"));
    EXPECT_FALSE(files.closed(20, "out"));

    // a and b exit before the shell closes: what they wrote is left to the next close, once, in
    // the later one's place.
    files.written(21, "out");
    files.written(22, "out");
    files.exited(21);
    files.exited(22);
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.holds(WrittenFiles::kExited, "out"));
    EXPECT_TRUE(files.closed(20, "out"));
    EXPECT_FALSE(files.closed(20, "out"));
    EXPECT_EQ(files.size(), 0u);
}

TEST(WrittenFiles, AClosedFileLeavesNoStalePlaceThatLaterForgetsItsNextWrite) {
    // A file written, closed and written again after others: the oldest held write is the one
    // forgotten at the bound, never the file's newer write through a place its close left.
    WrittenFiles files(4);
    files.written(10, "a");
    EXPECT_TRUE(files.closed(10, "a"));
    files.written(20, "b1");
    files.written(20, "b2");
    files.written(20, "b3");
    files.written(10, "a");
    EXPECT_EQ(files.size(), 4u);
    files.written(20, "b4");
    EXPECT_EQ(files.forgotten(), 1u);
    EXPECT_FALSE(files.holds(20, "b1"));
    EXPECT_TRUE(files.holds(10, "a"));
    EXPECT_FALSE(files.marked(10));
    EXPECT_TRUE(files.marked(20));
    EXPECT_FALSE(files.closed(10, "opened for writing, never written"));
    EXPECT_TRUE(files.closed(10, "a"));
}

TEST(WrittenFiles, PastTheBoundAForgottenProcessesClosesAreModifiedUntilItExits) {
    WrittenFiles files(2);
    EXPECT_FALSE(files.written(1, "f1"));
    EXPECT_FALSE(files.written(1, "f2"));
    EXPECT_TRUE(files.written(1, "f3")) << "the first forgetting of a streak is told, to be logged";
    EXPECT_FALSE(files.written(1, "f4")) << "once per streak";
    EXPECT_EQ(files.forgotten(), 2u);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_FALSE(files.holds(1, "f1"));
    // The forgotten file's close is still modified; so is an unwritten one of that process
    // (a record too many, never one too few); other processes are exact.
    EXPECT_TRUE(files.closed(1, "f1"));
    EXPECT_TRUE(files.closed(1, "opened for writing, never written"));
    EXPECT_FALSE(files.closed(2, "f1"));
    EXPECT_TRUE(files.closed(1, "f3"));
    files.exited(1);
    EXPECT_FALSE(files.marked(1));
    EXPECT_FALSE(files.closed(1, "f1")) << "a later process with the pid starts afresh";
    EXPECT_TRUE(files.closed(1, "f4")) << "a file the exited process left is the next closer's";
    EXPECT_EQ(files.size(), 0u);
}

TEST(WrittenFiles, AStreakEndsOnceTheFilesHeldFellToThreeQuartersOfTheBound) {
    WrittenFiles files(4);
    for (const char* f : {"a", "b", "c", "d"}) EXPECT_FALSE(files.written(1, f));
    EXPECT_TRUE(files.written(1, "e"));
    EXPECT_TRUE(files.closed(1, "e"));
    EXPECT_FALSE(files.written(1, "f")) << "back at the bound without falling: the same streak";
    EXPECT_TRUE(files.closed(1, "c"));
    EXPECT_TRUE(files.closed(1, "d"));
    EXPECT_FALSE(files.written(2, "g"));  // three held: the streak is over
    EXPECT_FALSE(files.written(2, "h"));
    EXPECT_TRUE(files.written(2, "i"));
}

TEST(WrittenFiles, FilesAnExitedProcessLeftKeepTheirPlaceAndAreForgottenWithoutAMark) {
    WrittenFiles files(3);
    files.written(1, "a");
    files.written(2, "b");
    files.exited(1);
    files.written(2, "c");
    files.written(2, "d");
    EXPECT_EQ(files.forgotten(), 1u);
    EXPECT_FALSE(files.holds(WrittenFiles::kExited, "a")) << "the oldest, where its writer put it";
    EXPECT_TRUE(files.holds(2, "b"));
    EXPECT_FALSE(files.marked(WrittenFiles::kExited));
    EXPECT_FALSE(files.closed(3, "unwritten"));
}

// A close whose folder is gone before its path can be rebuilt is lost (and counted), and
// leaves nothing of its file's write behind.
TEST(FanotifyFileEvents, ALostCloseLeavesNoWrittenFileBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: fanotify is root's";
    test::TmpfsDir tmpfs;
    if (tmpfs.skipReason()) GTEST_SKIP() << *tmpfs.skipReason();
    const std::string dir = tmpfs.path().string();
    std::string why;
    auto events = openFileEvents(std::vector<std::string>{dir}, ::getpid(), why);
    ASSERT_NE(events, nullptr) << why;

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t shell = ::fork();
    if (shell == 0) {
        ::dup2(go[0], 0);
        ::close(go[1]);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        // Written, then (once the test has read the write) the folder removed while the file is
        // still open: the close's folder is gone when the close is read.
        ::execl("/bin/sh", "sh", "-c", "mkdir d; exec 3>d/f; echo x >&3; read go; rm d/f; rmdir d; exec 3>&-",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(go[0]);
    const std::string file = dir + "/d/f";
    bool wrote = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!wrote && std::chrono::steady_clock::now() < deadline) {
        waitReady(*events, deadline);
        events->drain([&](FileEvent&& e) {
            if (e.type == ES_EVENT_TYPE_NOTIFY_WRITE && e.pid == shell && e.path() == file) wrote = true;
        });
    }
    EXPECT_TRUE(wrote);
    EXPECT_EQ(events->writtenNotClosed(), 1u);
    ASSERT_EQ(::write(go[1], "go\n", 3), 3);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    ASSERT_EQ(status, 0);
    bool closed = false;
    const auto closeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events->lost() == 0 && !closed && std::chrono::steady_clock::now() < closeDeadline) {
        waitReady(*events, closeDeadline);
        events->drain([&](FileEvent&& e) {
            if (e.type == ES_EVENT_TYPE_NOTIFY_CLOSE && e.pid == shell) closed = true;
        });
    }
    ASSERT_FALSE(closed) << "the close's folder could still be named: nothing was lost";
    EXPECT_EQ(events->lost(), 1u);
    EXPECT_EQ(events->writtenNotClosed(), 0u);
}

}  // namespace
}  // namespace velko::platform::es::linuxkernel
