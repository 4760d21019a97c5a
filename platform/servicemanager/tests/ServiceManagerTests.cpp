#include "velko/platform/ServiceManager.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace svc = velko::platform::service;

namespace {

// A datagram socket bound at a path or an abstract name ('@...'), standing in for the manager.
struct Listener {
    int fd = -1;
    explicit Listener(const std::string& name) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        else ::unlink(name.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Listener() { ::close(fd); }
    std::string next() {
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
    }
};

}  // namespace

TEST(ServiceManager, SendsToAPathAndToAnAbstractName) {
    const std::string path = "/tmp/velko-notify-test-" + std::to_string(::getpid());
    const std::string abstract = "@velko-notify-test-" + std::to_string(::getpid());
    for (const std::string& name : {path, abstract}) {
        Listener l(name);
        ASSERT_TRUE(svc::notifyTo(name, "READY=1")) << name;
        EXPECT_EQ(l.next(), "READY=1") << name;
    }
    ::unlink(path.c_str());
}

TEST(ServiceManager, RefusesWhatIsNoSocketAddress) {
    for (const char* bad : {"", "relative/path", "x"}) EXPECT_FALSE(svc::notifyTo(bad, "READY=1")) << bad;
    EXPECT_FALSE(svc::notifyTo("/" + std::string(200, 'a'), "READY=1"));
}

TEST(ServiceManager, WatchdogPeriodIsForThisProcessOnly) {
    ::setenv("WATCHDOG_USEC", "3000000", 1);
    ::unsetenv("WATCHDOG_PID");
    EXPECT_EQ(svc::watchdogPeriod(), std::chrono::microseconds(3000000));
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    EXPECT_EQ(svc::watchdogPeriod(), std::chrono::microseconds(3000000));
    ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
    EXPECT_EQ(svc::watchdogPeriod(), std::nullopt);
    ::unsetenv("WATCHDOG_PID");
    for (const char* bad : {"0", "-5", "12x", ""}) {
        ::setenv("WATCHDOG_USEC", bad, 1);
        EXPECT_EQ(svc::watchdogPeriod(), std::nullopt) << bad;
    }
    ::unsetenv("WATCHDOG_USEC");
    EXPECT_EQ(svc::watchdogPeriod(), std::nullopt);
}

TEST(ServiceManager, WatchdogPingsOnlyWhileTheThreadsProgress) {
    // Each ping must follow a "progressing" answer; a stall answered "not progressing" is never
    // followed by one.
    std::atomic<int> answers{0}, pings{0}, pingsAfterNo{0};
    std::atomic<bool> lastAnswer{false};
    {
        svc::Watchdog dog(
            [&] {
                const bool yes = ++answers <= 3;
                lastAnswer = yes;
                return yes;
            },
            std::chrono::microseconds(10000), [&](std::string_view s) {
                EXPECT_EQ(s, "WATCHDOG=1");
                ++pings;
                if (!lastAnswer) ++pingsAfterNo;
                return true;
            });
        dog.start();
        while (answers < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pings, 3);
    EXPECT_EQ(pingsAfterNo, 0);
}

TEST(ServiceManager, NoWatchdogWithoutAPeriod) {
    std::atomic<int> pings{0};
    svc::Watchdog dog([] { return true; }, std::nullopt, [&](std::string_view) { return ++pings, true; });
    dog.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(pings, 0);
}
