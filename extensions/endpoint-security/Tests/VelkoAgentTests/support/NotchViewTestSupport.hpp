#pragma once
// Helpers of the notch view tests: clicks delivered as the window system would deliver them.
#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <utility>

namespace velko::agent::test {

// The halves of a left click at a point of the widget.
inline void press(QWidget& w, QPoint at) {
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(at), w.mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}
inline void release(QWidget& w, QPoint at) {
    QMouseEvent event(QEvent::MouseButtonRelease, QPointF(at), w.mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

// A left click (press and release) at a point of the widget.
inline void click(QWidget& w, QPoint at) {
    press(w, at);
    release(w, at);
}

// The widget that takes mouse events at a point of `root` (root itself when none), and the
// point in its coordinates.
inline std::pair<QWidget*, QPoint> under(QWidget& root, QPoint at) {
    QWidget* target = root.childAt(at);
    if (!target) target = &root;
    return {target, target->mapFrom(&root, at)};
}

// A click at a point of `root`, delivered to the widget that takes mouse events there.
inline void clickAt(QWidget& root, QPoint at) {
    const auto [target, local] = under(root, at);
    click(*target, local);
}

}  // namespace velko::agent::test
