#pragma once
// A real X server for the tests that need one: Xvfb on a display number it chooses itself
// (-displayfd, so parallel runs never collide), started once per test program and ended with it;
// DISPLAY and QT_QPA_PLATFORM point the program's Qt application at it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velko::agent::test {

// Every wait is for a condition; this only ends a broken run.
inline constexpr std::chrono::seconds safetyNet{30};

inline std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

// Xvfb on a display number it chooses itself, for the whole test program; it ends with the program.
class XServer {
public:
    static XServer& shared() {
        static XServer server;
        return server;
    }
    const std::optional<std::string>& skipReason() const { return skip_; }
    ~XServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    XServer() {
        const auto xvfb = onPath("Xvfb");
        if (!xvfb) {
            skip_ = "Xvfb is not installed (scripts/setup installs it)";
            return;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            skip_ = "no pipe for Xvfb's display number";
            return;
        }
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {xvfb->c_str(), "-displayfd", fd.c_str(), "-screen", "0",
                              "1024x768x24", "-nolisten",  "tcp",      nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb keeps
            if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd in{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&in, 1, int(std::chrono::milliseconds(safetyNet).count())) == 1 && ::read(fds[0], &c, 1) == 1 &&
               c != '\n')
            number.push_back(c);
        ::close(fds[0]);
        if (number.empty()) {
            skip_ = "Xvfb did not start";
            return;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }

    pid_t pid_ = -1;
    std::optional<std::string> skip_;
};

// The Qt application on the X server, for the whole program (never destroyed, as Qt wants).
inline QApplication& xApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    static int argc = 1;
    static char name[] = "velko-x11-test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// Runs the event loop until `done` holds (false when the safety net ran out first).
template <class Done>
bool runUntil(Done done) {
    QTimer wake;  // so that the wait for more events returns now and then to look
    wake.start(20);
    const auto deadline = std::chrono::steady_clock::now() + safetyNet;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace velko::agent::test
