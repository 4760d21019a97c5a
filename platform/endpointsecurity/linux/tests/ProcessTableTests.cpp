// The backend's table of live processes against the real /proc: an entry left by an earlier
// process of a pid (its exit lost) is never taken for the process that runs as the pid now.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProcessTable.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::platform::es::linuxkernel {
namespace {

// A child that waits until its pipe closes; ended and reaped with the object.
class Child {
public:
    Child() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            char c;
            while (::read(fds[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        hold_ = fds[1];
    }
    ~Child() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

TEST(ProcessTable, AnEntryOfAnEarlierProcessOfThePidGivesWayToTheProcessRunningNow) {
    Child child;
    ASSERT_GT(child.pid(), 0);
    const auto info = proc::stat(child.pid());
    ASSERT_TRUE(info);
    ASSERT_GT(info->startTicks, 1000u);

    struct Case {
        const char* what;
        std::uint64_t forkStartTicks;  // the start the table learnt at the pid's fork
        bool current;                  // the entry is of the process running now
    };
    const Case cases[] = {
        {"the fork of the process running now", info->startTicks, true},
        {"an earlier process whose exit was lost", info->startTicks - 1000, false},
        {"a later start than the running one", info->startTicks + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessTable table;
        ForkEvent fork;
        fork.parent = ::getpid();
        fork.child = child.pid();
        fork.childPpid = 4242;  // only the fork says so: /proc names this test as the parent
        fork.childStartTicks = c.forkStartTicks;
        table.fork(fork);
        const ProcessFacts* entry = table.known(child.pid());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(table.isCurrent(*entry), c.current);

        const ProcessFacts* now = table.current(child.pid());
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->startTicks, info->startTicks);
        EXPECT_EQ(now->version, proc::pidVersionFromStartTicks(info->startTicks));
        // The entry of the process itself is kept with what its fork told; another is read anew.
        EXPECT_EQ(now->originalPpid, c.current ? 4242 : ::getpid());
        EXPECT_EQ(table.known(child.pid()), now);
        EXPECT_TRUE(table.isCurrent(*now));
    }
}

}  // namespace
}  // namespace velko::platform::es::linuxkernel
