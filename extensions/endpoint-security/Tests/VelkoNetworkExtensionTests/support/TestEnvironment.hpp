#pragma once
// A private environment for provider tests: temporary files, a manual clock, a frame daemon on a
// Unix socket, and the daemon pid file.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Fixtures.hpp"
#include "NEEnvironment.hpp"
#include "TestPeers.hpp"
#include "TransparentProxyProvider.hpp"
#include "velko/platform/Json.hpp"
#include "velko/test/TempDir.hpp"

namespace velko::network::test {

struct TestEnvironment {
    velko::test::TempDir tempDir{"velko-ne-test"};  // removed last, after the daemon
    std::string dir = tempDir.str();
    velko::platform::clock::ManualClock clock;
    NEEnvironment env;
    std::unique_ptr<FrameDaemon> daemon;

    explicit TestEnvironment(bool withDaemon = true) {
        env.socket.socketPathFile = dir + "/es-socket-path";
        env.socket.secretFile = dir + "/es-auth-secret";
        env.socket.defaultSocketPath = dir + "/none.sock";
        env.socket.requiredPeerUid = ::getuid();
        env.socket.clock = &clock;
        env.relay.requiredListenerUid = ::getuid();
        env.relay.clock = &clock;
        env.relay.daemonPort = 1;  // nothing listens there
        env.daemonPidPath = dir + "/daemon.pid";
        env.diagPath = dir + "/log/ne-diag.log";
        env.clock = &clock;
        env.heartbeatFirst = std::chrono::hours(1);
        env.heartbeatInterval = std::chrono::hours(1);
        std::ofstream(env.socket.socketPathFile) << dir + "/d.sock";
        TransparentProxyProvider::configureDaemonPIDSource(env.daemonPidPath, &clock);
        TransparentProxyProvider::publishSocketClient(nullptr);
        if (withDaemon) daemon = std::make_unique<FrameDaemon>(dir + "/d.sock");
    }
    ~TestEnvironment() {
        TransparentProxyProvider::publishSocketClient(nullptr);
        daemon.reset();
    }
    void setDaemonPid(const std::string& text) { std::ofstream(env.daemonPidPath) << text; }

    // Records of one type that the daemon has received so far (after waiting for at least n).
    std::vector<velko::platform::json::Json> records(const std::string& type, std::size_t atLeastFrames = 0) {
        std::vector<velko::platform::json::Json> out;
        for (const auto& f : daemon->waitFrames(atLeastFrames)) {
            auto j = velko::platform::json::parse(f);
            if (j && j->is_object() && j->value("type", "") == type) out.push_back(*j);
        }
        return out;
    }
};

}  // namespace velko::network::test
