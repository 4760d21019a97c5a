#pragma once
// Both authorisation guards on the simulated kernel, with their engines, a manual clock that
// drives mach time, a kill-switch file in a temporary folder and a frame decoder whose secret
// lies in a key file (so Python can sign frames with the same key).
#include <fcntl.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ExecWarden.hpp"
#include "ExecWardenCore.hpp"
#include "KernelPolicyEngine.hpp"
#include "KernelRuleSet.hpp"
#include "TrackControl.hpp"
#include "TrackedPIDSet.hpp"
#include "Warden.hpp"
#include "velko/test/TempDir.hpp"
#include "support/SignedControlFrames.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/EsSimulation.hpp"

namespace velko::testsupport {

struct GuardScenario {
    platform::clock::ManualClock clock;  // outlives the kernel, whose mach time it is
    platform::es::SimKernel kernel;
    test::TempDir dir;
    std::string keyFile = dir.file("es-auth-secret");
    std::string killFile = dir.file("es-auth-kill");
    endpoint::TrackedPIDSet tracked{8192};
    endpoint::KernelPolicyEngine engine{tracked, {}};
    endpoint::DenyRing ring{256};
    endpoint::ExecPolicyEngine execEngine{engine, tracked, ring};
    endpoint::SecretProvider secret = [this] { return readKeyFile(keyFile); };
    endpoint::KernelPolicyFrameDecoder decoder{secret};
    endpoint::TrackControlApplier tracking{secret, tracked};
    std::shared_ptr<endpoint::Warden> warden;
    std::shared_ptr<endpoint::ExecWarden> execWarden;

    // The product's programs as this scenario installs them: every path of ours is one root-owned
    // file with one link, device kInstalledDev and inode kInstalledIno.
    static constexpr std::uint64_t kInstalledDev = 2049, kInstalledIno = 7001;
    static std::optional<endpoint::ExecutableFileFacts> installedHere(const char*, std::size_t) {
        return endpoint::ExecutableFileFacts{0, S_IFREG | 0755, 1, kInstalledDev, kInstalledIno};
    }
    // A process image that runs the installed file itself.
    static void runsInstalledFile(platform::es::ProcessSpec& p) {
        p.executable.stat.st_dev = kInstalledDev;
        p.executable.stat.st_ino = kInstalledIno;
    }

    GuardScenario() {
        engine.setInstalledFileLookup(installedHere);
        kernel.setMachClock(clock, {125, 3});
        test::writeFile(keyFile, "guard-scenario-key\n");
        warden = endpoint::Warden::create(engine, killFile, clock);
        execWarden = endpoint::ExecWarden::create(execEngine, engine, tracked, clock);
        warden->killSwitch().publish(warden->killSwitch().isPresent());
    }
    ~GuardScenario() {
        warden->drain();
        execWarden->drain();
        warden.reset();
        execWarden.reset();
    }

    // What the control-frame action does with an accepted policy: install, then both guards.
    endpoint::KernelPolicyFrameDecoder::Result installFrame(const std::string& frame) {
        auto result = decoder.decode(frame, clock.monotonicRawNanos());
        if (result.ok() && result.value()) {
            engine.install(result.value());
            warden->apply(result.value());
            execWarden->apply(result.value());
            settle();
        }
        return result;
    }
    void settle() {
        warden->killSwitch().drain();
        warden->drain();
        execWarden->drain();
    }
    // Heartbeat duties that concern the guards.
    void heartbeat() {
        warden->killSwitch().poll();
        warden->killSwitch().drain();
        warden->expireStalePolicy();
        execWarden->reconcile();
        settle();
    }

    std::uint64_t fileClientId() const { return kernel.subscribersOf(platform::es::ES_EVENT_TYPE_AUTH_OPEN).at(0).id; }
    std::uint64_t execClientId() const { return kernel.subscribersOf(platform::es::ES_EVENT_TYPE_AUTH_EXEC).at(0).id; }
    void advance(double seconds) { clock.advance(std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9))); }
};

}  // namespace velko::testsupport
