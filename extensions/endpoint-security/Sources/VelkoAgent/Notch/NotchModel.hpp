#pragma once
// What the whole notch panel shares: the user's display settings (kept in the preferences), the
// panel's observable state with the hover rule that opens and closes it, the springs that
// animate its changes, and its design tokens. Main thread only.
#include "Notch/NotchGeometry.hpp"

#include "velko/platform/Clock.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/Observable.hpp"
#include "velko/platform/Preferences.hpp"

#include <velko/viewkit/Motion.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace velko::agent {

class NotchSettings {
public:
    static constexpr const char* showAgentsKey = "notch.showAgents";
    static constexpr const char* highlightWorkingKey = "notch.highlightWorking";
    static constexpr const char* openOnHoverKey = "notch.openOnHover";

    // Reads the three keys; a key that is missing or holds no Boolean gives the default. Every
    // later assignment is written back under its key.
    explicit NotchSettings(platform::preferences::Preferences& defaults);
    NotchSettings(const NotchSettings&) = delete;
    NotchSettings& operator=(const NotchSettings&) = delete;

    platform::preferences::Preferences& defaults;
    platform::Observable<bool> showAgents;        // default true
    platform::Observable<bool> highlightWorking;  // default true
    platform::Observable<bool> openOnHover;       // default false

private:
    platform::Subscription writeShowAgents_, writeHighlightWorking_, writeOpenOnHover_;
};

// The springs every change of the notch panel is animated with.
struct NotchMotion {
    static const viewkit::Spring& open();    // 0.46, 0.8
    static const viewkit::Spring& close();   // 0.4, 1.0
    static const viewkit::Spring& slide();   // 0.38, 0.9
    static const viewkit::Spring& peek();    // 0.3, 0.7
    static const viewkit::Spring& settle();  // 0.3, 0.86
};

// Design tokens shared by the notch views.
struct NTok {
    struct Color {
        double red, green, blue, opacity;
        bool operator==(const Color&) const = default;
    };
    static constexpr double approvalWidth = 504;
    static constexpr Color accent{1.0, 0.235, 0.133, 1.0};
    static constexpr Color tile{1.0, 1.0, 1.0, 0.06};
};

class NotchModel {
public:
    enum class Tab { agents, health };
    static std::optional<Tab> tabFromRawValue(std::string_view raw);
    static const char* rawValue(Tab tab);

    static constexpr auto hoverOpenDelay = std::chrono::milliseconds(200);
    static constexpr auto hoverCloseDelay = std::chrono::milliseconds(450);

    // Without settings the model makes its own over `defaults`.
    NotchModel(platform::dispatch::MainQueue& main, platform::preferences::Preferences& defaults,
               const platform::clock::Clock& clock = platform::clock::systemClock(),
               std::shared_ptr<NotchSettings> settings = nullptr);
    ~NotchModel();
    NotchModel(const NotchModel&) = delete;
    NotchModel& operator=(const NotchModel&) = delete;

    platform::Observable<bool> expanded{false};
    platform::Observable<Tab> tab{Tab::agents};
    platform::Observable<NotchGeometry> geometry;
    platform::Observable<bool> showingSettings{false};
    platform::Observable<bool> hovering{false};
    std::optional<platform::clock::WallTime> hoverStarted;
    std::function<void()> exitToMenuBar = [] {};
    const std::shared_ptr<NotchSettings> settings;
    bool openedByHover = false;

    // The animation of the change being announced: set while listeners run for a change made
    // inside an animation transaction, nothing otherwise. Views pass it to their animated values.
    const std::optional<viewkit::Spring>& animation() const { return animation_; }

    void hover(bool inside);
    void setExpanded(bool open);
    void open(Tab tab);
    void collapse();
    // Cancels the pending delayed open or close of the hover rule, if any.
    void cancelHoverWork();
    bool hoverWorkPending() const { return hoverWork_ && !*hoverWork_; }

    // Runs `change` as one animation transaction: listeners of the changes it makes see
    // `spring` as animation().
    template <typename F>
    void withAnimation(const viewkit::Spring& spring, F&& change) {
        auto previous = std::exchange(animation_, spring);
        std::forward<F>(change)();
        animation_ = previous;
    }

private:
    platform::dispatch::MainQueue& main_;
    const platform::clock::Clock& clock_;
    std::optional<viewkit::Spring> animation_;
    std::shared_ptr<bool> hoverWork_;  // its flag: true once cancelled
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velko::agent
