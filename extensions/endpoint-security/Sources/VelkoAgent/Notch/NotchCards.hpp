#pragma once
// The agents tab's cards: one card per agent tool (its mark, a working badge, name and summary,
// one cell per session and the main project; a click opens the tool's detail page), the detail
// page (back button, header and up to six session cards), and one card per session (working
// state, project and age, current command, host application with its icon, CPU and memory, and
// the button that brings the host forward). The texts come from CardText (NotchContent.hpp).
// Main thread.
#include "LocalAgents/LocalAgents.hpp"
#include "Notch/NotchContent.hpp"
#include "Notch/NotchPieces.hpp"

#include "velko/platform/Clock.hpp"

#include <velko/viewkit/Motion.hpp>

#include <QImage>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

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
    const std::string& harness() const { return harness_; }

private:
    std::string harness_;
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

private:
    CardText::Session text_;
    std::int32_t pid_;
};

class RuntimeDetail : public QWidget {
    Q_OBJECT
public:
    RuntimeDetail(const AgentRuntime& runtime, std::function<void()> back, FocusHost focus,
                  const NotchCardEnvironment& env, QWidget* parent = nullptr);
    const std::string& harness() const { return harness_; }

private:
    std::string harness_;
};

}  // namespace velko::agent
