#include "Notch/NotchGeometry.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace velko::agent {
namespace {

namespace g = platform::graphics;

g::Rect flipped(const QRect& r, double primaryHeight) {
    return {static_cast<double>(r.x()), primaryHeight - static_cast<double>(r.y()) - static_cast<double>(r.height()),
            static_cast<double>(r.width()), static_cast<double>(r.height())};
}

}  // namespace

double Screen::primaryHeight() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 0;
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? static_cast<double>(primary->geometry().height()) : 0;
}

std::vector<Screen> Screen::all() {
    std::vector<Screen> screens;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return screens;
    const double height = primaryHeight();
    QList<QScreen*> list = QGuiApplication::screens();
    // The primary screen first, as the platform lists its screens.
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        list.removeAll(primary);
        list.prepend(primary);
    }
    for (const QScreen* s : list) {
        Screen screen;
        screen.frame = flipped(s->geometry(), height);
        screen.visibleFrame = flipped(s->availableGeometry(), height);
        screens.push_back(screen);
    }
    return screens;
}

g::Rect toTopLeft(const g::Rect& rect, double primaryHeight) {
    const g::Rect r = rect.standardized();
    return {r.x, primaryHeight - r.y - r.height, r.width, r.height};
}

NotchGeometry NotchGeometry::of(const Screen& screen) {
    const g::Rect& frame = screen.frame;
    const auto& left = screen.auxiliaryTopLeftArea;
    const auto& right = screen.auxiliaryTopRightArea;
    const double inset = screen.safeAreaTopInset;
    if (inset > 0 && left && right && left->maxX() < right->minX()) {
        return {{left->maxX(), frame.maxY() - inset, right->minX() - left->maxX(), inset}, true};
    }
    double menuBar = frame.maxY() - screen.visibleFrame.maxY();
    if (!(menuBar > 0)) menuBar = fallbackMenuBarHeight;
    return {{frame.midX() - pseudoNotchWidth / 2, frame.maxY() - menuBar, pseudoNotchWidth, menuBar}, false};
}

std::optional<Screen> NotchGeometry::preferredScreen(const std::vector<Screen>& screens) {
    for (const auto& s : screens) {
        if (of(s).hasNotch) return s;
    }
    if (screens.empty()) return std::nullopt;
    return screens.front();
}

std::optional<Screen> NotchGeometry::preferredScreen() { return preferredScreen(Screen::all()); }

}  // namespace velko::agent
