#pragma once
// Helpers of the notch view tests: clicks delivered as the window system would deliver them.
#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

namespace velko::agent::test {

// A left click (press and release) at a point of the widget.
inline void click(QWidget& w, QPoint at) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), w.mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), w.mapToGlobal(QPointF(at)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &press);
    QApplication::sendEvent(&w, &release);
}

// A click at a point of `root`, delivered to the widget that takes mouse events there.
inline void clickAt(QWidget& root, QPoint at) {
    QWidget* target = root.childAt(at);
    if (!target) target = &root;
    click(*target, target->mapFrom(&root, at));
}

}  // namespace velko::agent::test
