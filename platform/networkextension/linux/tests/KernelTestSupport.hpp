#pragma once
// What the proxy's tests on the real kernel share: waiting for a condition, a network namespace
// of the test process's own with the addresses the tests stand remote hosts on, and a cgroup of
// the test's own for the opener join.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "OpenerJoin.hpp"

namespace velko::test::kernelnet {

// Whether `done()` holds within the deadline (looked at every 5 ms).
template <typename F>
bool within(std::chrono::milliseconds deadline, F done) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Moves the whole process into a network namespace of its own (call it before any thread starts)
// with loopback up and 10.77.0.2, 10.77.0.3 and fd77::2 on it. Empty when done, else why a test
// is to be skipped.
inline std::string enterAddressedNetworkNamespace() {
    if (::geteuid() != 0) return "needs root (network namespace, nftables, BPF)";
    if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace: ") + std::strerror(errno);
    if (std::system("ip link set lo up && ip addr add 10.77.0.2/32 dev lo && ip addr add 10.77.0.3/32 dev lo && "
                    "ip addr add fd77::2/128 dev lo nodad") != 0)
        return "ip could not set up the namespace's addresses";
    return "";
}

// Makes a cgroup named `<name>-<pid>` at the cgroup2 root into `path`. Empty when done, else why
// a test is to be skipped (and `path` is left empty).
inline std::string makeTestCgroup(const std::string& name, std::string& path) {
    const auto root = velko::platform::ne::linuxnet::cgroup2Mount();
    if (!root) return "no cgroup2 hierarchy mounted";
    path = *root + "/" + name + "-" + std::to_string(::getpid());
    if (::mkdir(path.c_str(), 0755) != 0) {
        const int error = errno;
        path.clear();
        return "no cgroup of the test's own: " + std::string(std::strerror(error));
    }
    return "";
}

}  // namespace velko::test::kernelnet
