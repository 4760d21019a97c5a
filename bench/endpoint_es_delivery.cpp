// The simulated kernel's costs that every scenario and end-to-end run pays: handing a message to
// a client's own thread and back, deciding that a message is muted, and cutting channel frames.
// Baselines: the bare minimum for each (a mutex/condition hand-off to a worker thread, a loop of
// string prefix compares, a copy of the same bytes).
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.hpp"
#include "velko/platform/EsChannel.hpp"
#include "velko/platform/EsSimulation.hpp"

namespace es = velko::platform::es;

namespace {

// Worker thread that runs one job at a time and signals completion: the floor for delivery.
class HandOff {
public:
    HandOff() : worker_([this] { run(); }) {}
    ~HandOff() {
        {
            std::lock_guard l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    void roundTrip() {
        std::unique_lock l(mu_);
        ++posted_;
        cv_.notify_all();
        cv_.wait(l, [&] { return done_ == posted_; });
    }

private:
    void run() {
        std::unique_lock l(mu_);
        for (;;) {
            cv_.wait(l, [&] { return stop_ || done_ < posted_; });
            if (stop_) return;
            benchmark::DoNotOptimize(done_);
            ++done_;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t posted_ = 0, done_ = 0;
    bool stop_ = false;
    std::thread worker_;
};

void baseline_handoff(benchmark::State& state) {
    HandOff h;
    for (auto _ : state) h.roundTrip();
}

es::ProcessSpec agent() { return es::ProcessSpec::make(4242, 9).exe("/usr/local/bin/node"); }

void sim_deliver_notify(benchmark::State& state) {
    es::SimKernel kernel;
    es::es_client_t* client = nullptr;
    es::es_new_client(&client, [](es::es_client_t*, const es::es_message_t* m) { benchmark::DoNotOptimize(m); });
    es::es_event_type_t t = es::ES_EVENT_TYPE_NOTIFY_OPEN;
    es::es_subscribe(client, &t, 1);
    const auto message = es::msg::open(agent(), "/Users/u/p/src/main.ts", 1);
    for (auto _ : state) benchmark::DoNotOptimize(kernel.deliver(message));
    es::es_delete_client(client);
}

const std::vector<std::string> kPrefixes = {
    "/System/", "/usr/lib/", "/usr/share/", "/Library/Caches/", "/private/var/db/", "/private/var/folders/",
    "/dev/", "/Library/Preferences/", "/usr/libexec/", "/opt/homebrew/Cellar/", "/private/tmp/com.apple",
    "/Library/Apple/", "/usr/local/Cellar/", "/Applications/Xcode.app/", "/private/var/log/",
};

void baseline_prefix_scan(benchmark::State& state) {
    const std::string path = "/private/var/log/system.log";
    for (auto _ : state) {
        bool muted = false;
        for (const auto& p : kPrefixes) muted = muted || path.compare(0, p.size(), p) == 0;
        benchmark::DoNotOptimize(muted);
    }
}

// A muted message never reaches the client's thread: the cost is building it and deciding.
void sim_offer_muted(benchmark::State& state) {
    es::SimKernel kernel;
    es::es_client_t* client = nullptr;
    es::es_new_client(&client, [](es::es_client_t*, const es::es_message_t*) {});
    es::es_event_type_t t = es::ES_EVENT_TYPE_NOTIFY_OPEN;
    es::es_subscribe(client, &t, 1);
    for (const auto& p : kPrefixes) es::es_mute_path_events(client, p.c_str(), es::ES_MUTE_PATH_TYPE_TARGET_PREFIX, &t, 1);
    const auto message = es::msg::open(agent(), "/private/var/log/system.log", 1);
    for (auto _ : state) benchmark::DoNotOptimize(kernel.deliver(message));
    es::es_delete_client(client);
}

std::string framedStream(std::size_t frames) {
    std::string out;
    const auto body = es::messageSpecToJson(es::msg::open(agent(), "/Users/u/p/src/main.ts", 1));
    for (std::size_t i = 0; i < frames; ++i) out += es::encodeChannelFrame(body);
    return out;
}

void baseline_copy_stream(benchmark::State& state) {
    const std::string stream = framedStream(64);
    for (auto _ : state) {
        std::string copy(stream);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

void channel_cut_frames(benchmark::State& state) {
    const std::string stream = framedStream(64);
    for (auto _ : state) {
        es::ChannelFrameBuffer buffer;
        buffer.append(stream.data(), stream.size());
        while (auto body = buffer.next()) benchmark::DoNotOptimize(body->data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

}  // namespace

BENCHMARK(baseline_handoff);
BENCHMARK(sim_deliver_notify);
BENCHMARK(baseline_prefix_scan);
BENCHMARK(sim_offer_muted);
BENCHMARK(baseline_copy_stream);
BENCHMARK(channel_cut_frames);

int main(int argc, char** argv) {
    return velko::bench::runWithRatios(argc, argv,
                                       {{"sim_deliver_notify", "baseline_handoff"},
                                        {"sim_offer_muted", "baseline_prefix_scan"},
                                        {"channel_cut_frames", "baseline_copy_stream"}});
}
