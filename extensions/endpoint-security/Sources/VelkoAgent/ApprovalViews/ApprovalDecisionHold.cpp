#include "ApprovalViews/ApprovalDecisionHold.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QTimer>

#include <cmath>
#include <utility>

namespace velko::agent {

ApprovalDecisionHold::ApprovalDecisionHold(ApprovalTicker& ticker, QWidget* area, std::function<void()> ended)
    : QObject(area), ticker_(ticker), area_(area), ended_(std::move(ended)) {
    beat_ = ticker_.onTick([this] { check(); });
}

ApprovalDecisionHold::~ApprovalDecisionHold() {
    if (filtering_ && qApp) qApp->removeEventFilter(this);
}

void ApprovalDecisionHold::start() {
    since_ = ticker_.now();
    if (!filtering_) {
        // On the application: the controls inside the area come and go while it holds.
        qApp->installEventFilter(this);
        filtering_ = true;
    }
    // The end is looked for on a timer of the real clock and on every beat of the ticker.
    const int ms = static_cast<int>(std::lround(kSeconds * 1000.0)) + 10;
    QTimer::singleShot(ms, Qt::PreciseTimer, this, [this] { check(); });
}

void ApprovalDecisionHold::exempt(QWidget* part) {
    std::erase_if(exempt_, [](const QPointer<QWidget>& p) { return p.isNull(); });
    exempt_.emplace_back(part);
}

bool ApprovalDecisionHold::holding() const {
    if (!since_) return false;
    const double elapsed = (ticker_.now() - *since_).count();
    return elapsed >= 0.0 && elapsed < kSeconds;
}

void ApprovalDecisionHold::check() {
    if (!since_ || holding()) return;
    since_.reset();
    if (filtering_) {
        qApp->removeEventFilter(this);
        filtering_ = false;
    }
    if (ended_) ended_();
}

bool ApprovalDecisionHold::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    const bool mouse =
        type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick;
    const bool key = type == QEvent::KeyPress || type == QEvent::KeyRelease;
    if ((!mouse && !key) || !watched->isWidgetType() || !area_) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget != area_ && !area_->isAncestorOf(widget)) return false;
    if (!holding()) {
        check();
        return false;
    }
    for (const auto& part : exempt_)
        if (part && (part == widget || part->isAncestorOf(widget))) return false;
    const bool button = qobject_cast<QAbstractButton*>(widget) != nullptr;
    if (mouse) return button;
    const int k = static_cast<QKeyEvent*>(event)->key();
    if (k == Qt::Key_Return || k == Qt::Key_Enter) return true;
    return button && (k == Qt::Key_Space || k == Qt::Key_Select);
}

}  // namespace velko::agent
