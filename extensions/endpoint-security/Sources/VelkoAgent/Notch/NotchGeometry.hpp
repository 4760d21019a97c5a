#pragma once
// Where the notch panel hangs: the screen with a camera notch and the notch's rectangle, or on a
// screen without one (every screen on Linux) a pseudo-notch of fixed width under the middle of
// the menu bar (the top panel).
//
// Coordinates are the screen space of the platform the panel was designed for: points, origin at
// the bottom-left of the primary screen, y growing upwards. Screen::all() converts Qt's screens
// (origin top-left, y downwards) into it; toTopLeft() converts a rectangle back for placing a
// window.
#include "velko/platform/Graphics.hpp"

#include <optional>
#include <vector>

namespace velko::agent {

// What the geometry reads of one screen.
struct Screen {
    platform::graphics::Rect frame;
    double safeAreaTopInset = 0;                                    // the camera housing's height; 0 without a notch
    std::optional<platform::graphics::Rect> auxiliaryTopLeftArea;   // menu bar left of the notch
    std::optional<platform::graphics::Rect> auxiliaryTopRightArea;  // menu bar right of it
    platform::graphics::Rect visibleFrame;                          // the frame without the menu bar and docks

    // Qt's screens in Qt's order (the primary screen first). None of them has a notch.
    // Needs a QGuiApplication; without one the list is empty.
    static std::vector<Screen> all();
    // The height of the primary screen, against which y is flipped (0 without screens).
    static double primaryHeight();
};

// A rectangle of this screen space in Qt's global coordinates (origin top-left, y down).
platform::graphics::Rect toTopLeft(const platform::graphics::Rect& rect, double primaryHeight);

struct NotchGeometry {
    platform::graphics::Rect notch;
    bool hasNotch = false;
    bool operator==(const NotchGeometry&) const = default;

    static constexpr double pseudoNotchWidth = 160;
    static constexpr double fallbackMenuBarHeight = 24;

    static NotchGeometry of(const Screen& screen);
    // The first screen with a real notch, else the first screen; nothing without screens.
    static std::optional<Screen> preferredScreen(const std::vector<Screen>& screens);
    static std::optional<Screen> preferredScreen();
};

}  // namespace velko::agent
