#pragma once
// The agents tab's cards: one card per agent tool (its mark, a working badge, name and summary,
// one cell per session and the main project; a click opens the tool's detail page), the detail
// page (back button, header and up to six session cards), and one card per session (working
// state, project and age, current command, host application with its icon, CPU and memory, and
// the button that brings the host forward). The texts come from CardText (NotchContent.hpp).
//
// A card keeps its identity across the scanner's republished lists: the tool's card (by its
// harness) and the session's card (by its pid) take the new figures in place, so a pulsing dot
// keeps its phase, and hover, a tool tip or a press on the card survive the scan. Main thread.
#include "LocalAgents/LocalAgents.hpp"
#include "Notch/NotchContent.hpp"
#include "Notch/NotchPieces.hpp"

#include "velko/platform/Clock.hpp"

#include <velko/viewkit/Motion.hpp>

#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QGridLayout;
class QHBoxLayout;

namespace velko::viewkit {
class SymbolView;
class TextView;
}  // namespace velko::viewkit

namespace velko::agent {

using FocusHost = std::function<void(const SessionHost&)>;

// What the cards need of their surroundings: the clock of the working dot's pulse, the clock the
// sessions' ages are measured on, and the icons of host applications.
struct NotchCardEnvironment {
    // The icon of the application at a path (a desktop entry on Linux) for a square of `side`
    // points; a null image when it has none.
    using IconSource = std::function<QImage(const std::string& bundlePath, int side)>;

    viewkit::FrameClock& frames;
    const platform::clock::Clock& clock = platform::clock::systemClock();
    IconSource icons = {};  // default: HostIcon::desktopIcon

    // The source asked once per path and size; later asks are answered from what it gave.
    static IconSource readOnce(IconSource source);
};

// A host application's icon, stretched to the frame its parent gives it; the "macwindow" symbol
// when the host says nothing of where it lives or has no icon.
class HostIcon : public QWidget {
    Q_OBJECT
public:
    HostIcon(const SessionHost& host, const NotchCardEnvironment::IconSource& icons, QWidget* parent = nullptr);
    bool showsSymbol() const { return image_.isNull(); }
    // The Icon key of the desktop entry at the path, looked up in the icon theme (or read from
    // the file it names, when that is an absolute path).
    static QImage desktopIcon(const std::string& entryPath, int side);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage image_;
};

// "idle" on a faint capsule, or "2 working" in the accent colour on an accent capsule.
class RuntimeBadge : public notch::Plate {
    Q_OBJECT
public:
    explicit RuntimeBadge(int working, QWidget* parent = nullptr);
};

// One small square per session (at most twelve, then "+N"), lit while the session works.
class SessionCells : public QWidget {
    Q_OBJECT
public:
    explicit SessionCells(const std::vector<LocalAgent>& sessions, QWidget* parent = nullptr);
    int cellCount() const { return cells_; }

private:
    int cells_ = 0;
};

class RuntimeCard : public notch::PlainButton {
    Q_OBJECT
public:
    RuntimeCard(const AgentRuntime& runtime, std::function<void()> open, QWidget* parent = nullptr);
    const std::string& harness() const { return shown_.harness; }
    // Shows the tool as it is now; the card itself (its hover, a press under way) stays.
    void update(const AgentRuntime& runtime);

private:
    void fill();

    AgentRuntime shown_;
    QWidget* body_ = nullptr;
};

class SessionCard : public notch::Plate {
    Q_OBJECT
public:
    SessionCard(const LocalAgent& session, FocusHost focus, const NotchCardEnvironment& env, QWidget* parent = nullptr);
    // The age of a session started then, measured now: "now", "42m", "3h 5m", "2d 4h".
    static std::string uptime(Date start, Date now) { return CardText::uptime(start, now); }
    // "12% · 340 MB".
    static std::string resources(const LocalAgent& session) { return CardText::resources(session); }
    const CardText::Session& rows() const { return text_; }
    std::int32_t pid() const { return pid_; }
    // Shows the session as it is now, in place: the dot keeps pulsing as long as the session
    // works, and the host's icon and "Show in" button stay while the host does.
    void update(const LocalAgent& session);
    // The working dot (a PulseDot) or the idle one.
    QWidget* dot() const { return dot_; }

private:
    void present();
    void buildHost();

    NotchCardEnvironment env_;
    FocusHost focus_;
    std::int32_t pid_;
    std::optional<SessionHost> host_;
    CardText::Session text_;
    QHBoxLayout* state_ = nullptr;
    QWidget* dot_ = nullptr;
    viewkit::TextView* project_ = nullptr;
    viewkit::TextView* uptime_ = nullptr;
    viewkit::SymbolView* activitySymbol_ = nullptr;
    viewkit::TextView* activity_ = nullptr;
    QWidget* hostRow_ = nullptr;
    viewkit::TextView* resources_ = nullptr;
};

class RuntimeDetail : public QWidget {
    Q_OBJECT
public:
    RuntimeDetail(const AgentRuntime& runtime, std::function<void()> back, FocusHost focus,
                  const NotchCardEnvironment& env, QWidget* parent = nullptr);
    const std::string& harness() const { return harness_; }
    // Shows the tool's sessions as they are now: a session keeps its card (by pid), new ones
    // get theirs, and the cards of sessions gone leave.
    void update(const AgentRuntime& runtime);

private:
    void present(const AgentRuntime& runtime);

    std::string harness_;
    FocusHost focus_;
    NotchCardEnvironment env_;
    QHBoxLayout* head_ = nullptr;
    viewkit::TextView* name_ = nullptr;
    viewkit::TextView* meta_ = nullptr;
    RuntimeBadge* badge_ = nullptr;
    QGridLayout* grid_ = nullptr;
    std::vector<SessionCard*> cards_;
    viewkit::TextView* more_ = nullptr;
};

}  // namespace velko::agent
