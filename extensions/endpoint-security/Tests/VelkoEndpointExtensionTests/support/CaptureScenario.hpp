#pragma once
// A Recorder and a Scout on the simulated kernel, with a manual clock and a small ring, for
// scenario tests of the capture pipeline.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Buffer.hpp"
#include "ProcessTracker.hpp"
#include "Recorder.hpp"
#include "Scout.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/EsSimulation.hpp"
#include "velko/platform/Json.hpp"

namespace velko::testsupport {

struct CaptureScenario {
    platform::es::SimKernel kernel;
    platform::clock::ManualClock clock;
    endpoint::ProcessTracker tracker;
    endpoint::Buffer ring{1000};
    std::unique_ptr<endpoint::Recorder> recorder;
    std::unique_ptr<endpoint::Scout> scout;

    explicit CaptureScenario(bool withScout = true) {
        recorder = endpoint::Recorder::create(tracker, ring, [] { return std::optional<std::string>("dev"); }, clock);
        if (withScout) {
            scout = endpoint::Scout::create(tracker, *recorder, ring, [] { return std::optional<std::string>("dev"); },
                                            clock);
        }
    }

    std::uint64_t recorderClientId() const { return kernel.liveClients().at(0).id; }

    // Every record in the ring, oldest first; leaves it empty.
    std::vector<platform::json::OrderedJson> drain() {
        std::vector<platform::json::OrderedJson> out;
        for (const auto& frame : ring.drainLocked().frames) {
            out.push_back(platform::json::OrderedJson::parse(std::string(frame.begin(), frame.end())));
        }
        return out;
    }

    // The Recorder's fate for one delivered message.
    platform::es::HandledReport::Fate recorderFate(const platform::es::Delivery& d) const {
        const auto* report = d.forClient(recorderClientId());
        return report ? report->fate : platform::es::HandledReport::Fate::notSubscribed;
    }

    void advance(double seconds) { clock.advance(std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9))); }
};

}  // namespace velko::testsupport
