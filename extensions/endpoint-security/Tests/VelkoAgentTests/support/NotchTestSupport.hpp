#pragma once
// Equipment of the notch surface's tests: the objects the panel shows (poller, approval store,
// agent scanner over an empty simulated process table), hand-stepped queue, clocks and frames,
// agent sessions and tool groups built from a few fields, an outside-click monitor that clicks
// when told, and mouse events sent to a widget.
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <memory>
#include <string>
#include <vector>

#include <velko/viewkit/Motion.hpp>
#include <velko/viewkit/Render.hpp>
#include <velko/viewkit/TestApp.hpp>

#include "LocalAgents/LocalAgents.hpp"
#include "Notch/NotchController.hpp"
#include "Notch/NotchSurface.hpp"
#include "support/ApprovalViewTestSupport.hpp"
#include "support/SimulatedProcesses.hpp"
#include "support/StatusFixtures.hpp"
#include "velko/platform/Preferences.hpp"
#include "velko/platform/Workspace.hpp"

namespace velko::agent::test {

inline LocalAgent session(std::int32_t pid, const std::string& harness, const std::string& name, bool busy = false) {
    LocalAgent a;
    a.pid = pid;
    a.harness = harness;
    a.name = name;
    a.busy = busy;
    a.project = "velko";
    return a;
}

// `tools` tools of one session each (the first `busyTools` of them working), then `extra`
// more sessions of the first tool.
inline std::vector<LocalAgent> sessions(int tools, int busyTools = 0, int extra = 0) {
    static const std::vector<std::pair<std::string, std::string>> known = {
        {"claude-code", "Claude Code"}, {"codex", "Codex"},       {"cursor", "Cursor"}, {"gemini-cli", "Gemini CLI"},
        {"copilot", "Copilot"},         {"windsurf", "Windsurf"}, {"amp", "Amp"},       {"aider", "Aider"},
        {"opencode", "OpenCode"}};
    std::vector<LocalAgent> out;
    std::int32_t pid = 100;
    for (int i = 0; i < tools; ++i) {
        const auto& [harness, name] = known[static_cast<std::size_t>(i) % known.size()];
        out.push_back(session(pid++, harness + (i >= int(known.size()) ? std::to_string(i) : ""), name, i < busyTools));
    }
    for (int i = 0; i < extra && tools > 0; ++i) out.push_back(session(pid++, out.front().harness, out.front().name));
    return out;
}

class InjectedClicks final : public OutsideClickMonitor {
public:
    void setHandler(std::function<void()> onClick) override { handler_ = std::move(onClick); }
    void click() const {
        if (handler_) handler_();
    }
    bool hasHandler() const { return static_cast<bool>(handler_); }

private:
    std::function<void()> handler_;
};

// Preferences that keep nothing written to them.
class RefusingPreferences final : public platform::preferences::Preferences {
public:
    std::optional<platform::preferences::Value> value(std::string_view key) const override { return kept.value(key); }
    void setValue(std::string_view, platform::preferences::Value) override { ++refused; }
    void remove(std::string_view) override {}
    platform::preferences::InMemoryPreferences kept;
    int refused = 0;
};

// A screen of the panel's space (origin bottom-left) with a menu bar `menuBar` high and, when
// `notchWidth` > 0, a camera notch of that width and `notchHeight` high in the middle.
inline Screen screen(double x, double y, double width, double height, double menuBar, double notchWidth = 0,
                     double notchHeight = 32) {
    Screen s;
    s.frame = {x, y, width, height};
    s.visibleFrame = {x, y, width, height - menuBar};
    if (notchWidth > 0) {
        s.safeAreaTopInset = notchHeight;
        const double left = x + (width - notchWidth) / 2;
        s.auxiliaryTopLeftArea = platform::graphics::Rect{x, y + height - notchHeight, left - x, notchHeight};
        s.auxiliaryTopRightArea = platform::graphics::Rect{left + notchWidth, y + height - notchHeight,
                                                           x + width - left - notchWidth, notchHeight};
    }
    return s;
}

inline void sendMouse(QWidget& w, QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::NoButton) {
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonPress || type == QEvent::MouseMove ? Qt::MouseButtons(button) : Qt::MouseButtons();
    QMouseEvent event(type, at, w.mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

inline void clickAt(QWidget& w, QPointF at) {
    sendMouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton);
    sendMouse(w, QEvent::MouseButtonRelease, at, Qt::LeftButton);
}

inline void leave(QWidget& w) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&w, &event);
}

// The image on the panel's black background is what a person sees; saved as such.
inline QImage onDesktop(const QImage& image) {
    QImage out(image.size(), QImage::Format_ARGB32);
    out.setDevicePixelRatio(image.devicePixelRatio());
    out.fill(QColor(70, 90, 120));
    QPainter p(&out);
    p.drawImage(QPoint(0, 0), image);
    return out;
}

// The offscreen platform keeps no window masks and raises no windows, and says so on every call.
inline void quietOffscreenPlatform() {
    static const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (message.contains(QLatin1String("does not support setting window masks")) ||
                message.contains(QLatin1String("does not support raise()")))
                return;
            if (previous) previous(type, context, message);
        });
}

struct NotchFixture {
    NotchFixture() {
        viewkit::testing::app();
        quietOffscreenPlatform();
    }

    statusfixtures::StatusFixture status;  // its queue and clock are the main queue and clock of the notch
    platform::dispatch::ManualMainQueue& queue = status.queue;
    platform::clock::ManualClock& clock = status.clock;
    viewkit::ManualFrameClock frames;
    ManualTicker ticker;
    platform::preferences::InMemoryPreferences defaults;
    // Shared with the scanner's scans.
    std::shared_ptr<platform::workspace::SimulatedWorkspace> sharedWorkspace =
        std::make_shared<platform::workspace::SimulatedWorkspace>();
    platform::workspace::SimulatedWorkspace& workspace = *sharedWorkspace;
    std::shared_ptr<testing::SimulatedProcesses> sharedProcesses = std::make_shared<testing::SimulatedProcesses>();
    testing::SimulatedProcesses& processes = *sharedProcesses;
    LocalAgentScanner scanner{queue, sharedWorkspace, clock, sharedProcesses};
    ApprovalStore store;

    NotchViewEnvironment environment() { return {queue, frames, clock, ticker}; }

    // Moves the main queue and the clock on together.
    void advance(double seconds) {
        const auto by = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
        clock.advance(by);
        queue.advance(by);
    }
    // Lets the layouts settle and runs the animations they start to their end.
    void settle() {
        // A new widget's own layout asks for room a turn or two after it was shown.
        for (int round = 0; round < 6; ++round) {
            QApplication::processEvents();
            frames.runUntilIdle();
        }
    }
};

}  // namespace velko::agent::test
