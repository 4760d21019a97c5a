// The daemon's health and diagnostics documents on any bytes: the poller's decoders never crash,
// and what it derives from whatever they leave (overall health, reason, lane display values,
// counts) holds its invariants. One poller takes every input, so state carries over as it does
// between polls.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Status/StatusPoller.hpp"

using namespace velko::agent;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Never completes a task: only the decoders run.
struct NoSession final : velko::platform::url::Session {
    void dataTask(velko::platform::url::Request, Completion) override {}
};

StatusPoller& poller() {
    static velko::platform::dispatch::ManualMainQueue queue;
    static StatusPoller instance(queue, std::make_shared<NoSession>());
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velko::platform::log::setOutput(velko::platform::log::Output::none);
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    StatusPoller& p = poller();
    p.applyHealth(body);
    p.applyDiag(body);
    check(p.throughput->size() <= StatusPoller::throughputWindow);
    check(p.pushErrorsDelta.get() >= 0);
    (void)p.overallHealth();
    if (auto reason = p.degradationReason()) check(!reason->empty());
    for (const auto& lane : p.channels.get()) {
        check(!lane.symbol().empty() && !lane.windowSpanLabel().empty());
        (void)lane.displayName();
        (void)lane.tone();
        if (auto caption = lane.caption()) check(!caption->empty());
        if (auto detail = lane.lifetimeDetail()) check(detail->rfind("lifetime: ", 0) == 0);
        check(!formatCount(lane.eventsTotal).empty());
    }
    for (const auto& issue : p.captureIssues.get()) check(!issue.message.empty());
    (void)StatusPoller::parseDate(body);
    return 0;
}
