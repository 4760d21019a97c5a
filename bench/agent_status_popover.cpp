// Repainting the status popover on one poll's change (the health document applied, the queued
// rebuild run, the popover painted) against painting a widget of the same size that only fills
// its background. Offscreen; the ratio says what a poll costs the popover beyond a bare paint.
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <memory>
#include <string>

#include "BenchRatio.hpp"
#include "Status/StatusPoller.hpp"
#include "Status/StatusPopoverView.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/Desktop.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/viewkit/TestApp.hpp"

using namespace velko;

namespace {

class NoSession final : public platform::url::Session {
public:
    void dataTask(platform::url::Request, Completion) override {}
};

std::string healthDoc(long events) {
    const std::string n = std::to_string(events);
    return R"({"version":"2.4.1","uptime_seconds":)" + n + R"(,"ca":{"trusted":true},"proxy":{"listening":true,"port":9090},)"
           R"("cloud":{"connected":true},"stats":{"events_total":)" + n + R"(,"events_blocked":0},)"
           R"("forwarder":{"buffer_len":12,"push_errors_total":0,"overflow_file_bytes":0,"seconds_since_last_push":3},)"
           R"("agents_detected":["claude","codex"],"capture":{"status":"healthy","checks":{)"
           R"("es":{"status":"healthy","events_total":)" + n + R"(,"last_event_at":"2023-11-14T22:13:15Z","events_dropped":12},)"
           R"("proxy_llm":{"status":"healthy","events_total":311,"last_event_at":"2023-11-14T22:12:20Z"},)"
           R"("agent_hook":{"status":"idle","events_total":0},)"
           R"("ne_flow":{"status":"healthy","events_total":3400,"last_event_at":"2023-11-14T22:13:18Z"},)"
           R"("otel":{"status":"healthy","events_total":0,"events_suppressed":1500},)"
           R"("cloud_delivery":{"status":"healthy","events_total":5000})"
           R"(},"issues":[]}})";
}

struct Scene {
    QApplication& app = viewkit::testing::app();  // before the first widget
    platform::dispatch::ManualMainQueue queue;
    platform::clock::ManualClock clock;
    platform::desktop::RecordingUrlOpener urls;
    platform::desktop::RecordingAdminRunner admin;
    agent::StatusPoller poller{queue, std::make_shared<NoSession>(), clock};
    agent::StatusPopoverView view{poller, {}, [] {}, platform::log::Logger("com.velko.security", "status-popover"),
                                  agent::StatusPopoverEnvironment{urls, admin, clock, "/usr/local/bin/velko", [] {}}};
};

Scene& scene() {
    static Scene* s = new Scene;  // lives for the program; Qt is not torn down in exit handlers
    return *s;
}

QImage& canvas(QSize size) {
    static QImage image;
    if (image.size() != size * 2) {
        image = QImage(size * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2.0);
    }
    return image;
}

void popover_repaint_on_poll(benchmark::State& state) {
    auto& s = scene();
    s.poller.applyHealth(healthDoc(1000));
    QCoreApplication::processEvents();
    const std::string docs[2] = {healthDoc(12'840), healthDoc(12'960)};
    long i = 0;
    for (auto _ : state) {
        s.poller.applyHealth(docs[i++ & 1]);
        QCoreApplication::processEvents();  // the one coalesced rebuild
        QImage& img = canvas(s.view.size());
        s.view.render(&img);
        benchmark::DoNotOptimize(img.constBits());
    }
}

// The paint alone, without a change: how much of a poll's cost is drawing.
void popover_paint_only(benchmark::State& state) {
    auto& s = scene();
    for (auto _ : state) {
        QImage& img = canvas(s.view.size());
        s.view.render(&img);
        benchmark::DoNotOptimize(img.constBits());
    }
}

void background_fill_repaint(benchmark::State& state) {
    auto& s = scene();
    QWidget plain;
    plain.resize(s.view.size());
    plain.setAutoFillBackground(true);
    for (auto _ : state) {
        QCoreApplication::processEvents();
        QImage& img = canvas(plain.size());
        plain.render(&img);
        benchmark::DoNotOptimize(img.constBits());
    }
}

}  // namespace

BENCHMARK(popover_repaint_on_poll);
BENCHMARK(popover_paint_only);
BENCHMARK(background_fill_repaint);

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv, {{"popover_repaint_on_poll", "background_fill_repaint"}, {"popover_paint_only", "background_fill_repaint"}});
}
