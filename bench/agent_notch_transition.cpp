// One animation frame of the notch panel opening and closing, drawn offscreen: the frame clock
// moves on, the springs' values reach the surface (sizes, radii, shadow, the strip's fade and the
// open content's blur-fade), and the 800 × 520 panel is painted at twice its size, as on a
// high-density screen. The baseline fills the same area. A display frame lasts 16.7 ms; the
// absolute times show how far below it a frame stays.
#include <QApplication>
#include <QImage>
#include <QPainter>

#include <memory>

#include "BenchRatio.hpp"
#include "LocalAgents/LocalAgents.hpp"
#include "Notch/NotchModel.hpp"
#include "Notch/NotchSurface.hpp"
#include "Status/StatusPoller.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/Preferences.hpp"
#include "velko/platform/Workspace.hpp"
#include "velko/viewkit/TestApp.hpp"

using namespace velko;

namespace {

class NoSession final : public platform::url::Session {
public:
    void dataTask(platform::url::Request, Completion) override {}
};

class Ticker final : public agent::ApprovalTicker {
public:
    agent::ApprovalTimePoint now() const override { return agent::ApprovalTimePoint(std::chrono::seconds(1'800'000'000)); }
};

struct Scene {
    QApplication& app = viewkit::testing::app();  // before the first widget
    platform::dispatch::ManualMainQueue queue;
    platform::clock::ManualClock clock;
    viewkit::ManualFrameClock frames;
    Ticker ticker;
    platform::preferences::InMemoryPreferences defaults;
    agent::StatusPoller poller{queue, std::make_shared<NoSession>(), clock};
    agent::LocalAgentScanner scanner{queue, std::make_shared<platform::workspace::SimulatedWorkspace>(), clock};
    agent::ApprovalStore store;
    agent::NotchModel model{queue, defaults, clock};
    std::unique_ptr<agent::NotchRootView> root;
    QImage canvas{QSize(1600, 1040), QImage::Format_ARGB32_Premultiplied};

    Scene() {
        canvas.setDevicePixelRatio(2.0);
        model.geometry = agent::NotchGeometry{{656, 950, 200, 32}, true};
        std::vector<agent::LocalAgent> agents;
        const char* tools[][2] = {{"claude-code", "Claude Code"}, {"codex", "Codex"}, {"cursor", "Cursor"}};
        for (int i = 0; i < 3; ++i) {
            agent::LocalAgent a;
            a.pid = 100 + i;
            a.harness = tools[i][0];
            a.name = tools[i][1];
            agents.push_back(a);
        }
        scanner.agents = agents;
        root = std::make_unique<agent::NotchRootView>(model, poller, scanner, store, std::nullopt,
                                                      agent::NotchViewEnvironment{queue, frames, clock, ticker});
        root->setAttribute(Qt::WA_DontShowOnScreen, true);
        root->resize(800, 520);
        root->show();
        settle();
    }
    void settle() {
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
            frames.runUntilIdle();
        }
    }
    void paint() {
        canvas.fill(Qt::transparent);
        root->render(&canvas);
    }
};

Scene& scene() {
    static Scene* s = new Scene;  // lives for the program; Qt is not torn down in exit handlers
    return *s;
}

// Frames of one transition, 60 a second; the next transition starts (untimed) once it is over.
void transitionFrames(benchmark::State& state, bool opening) {
    auto& s = scene();
    const auto start = [&] {
        if (opening) {
            s.model.collapse();
            s.settle();
            s.model.open(agent::NotchModel::Tab::agents);
        } else {
            s.model.open(agent::NotchModel::Tab::agents);
            s.settle();
            s.model.collapse();
        }
        QApplication::processEvents();
    };
    start();
    for (auto _ : state) {
        if (!s.root->surface().animating()) {
            state.PauseTiming();
            start();
            state.ResumeTiming();
        }
        s.frames.advance(1.0 / 60);
        s.paint();
        benchmark::DoNotOptimize(s.canvas.constBits());
    }
}

void notch_open_frame(benchmark::State& state) { transitionFrames(state, true); }
void notch_close_frame(benchmark::State& state) { transitionFrames(state, false); }

void fill_same_area(benchmark::State& state) {
    auto& s = scene();
    for (auto _ : state) {
        s.canvas.fill(Qt::transparent);
        QPainter p(&s.canvas);
        p.fillRect(QRectF(0, 0, 800, 520), Qt::black);
        p.end();
        benchmark::DoNotOptimize(s.canvas.constBits());
    }
}

}  // namespace

BENCHMARK(notch_open_frame)->Unit(benchmark::kMillisecond);
BENCHMARK(notch_close_frame)->Unit(benchmark::kMillisecond);
BENCHMARK(fill_same_area)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv,
                                {{"notch_open_frame", "fill_same_area"}, {"notch_close_frame", "fill_same_area"}});
}
