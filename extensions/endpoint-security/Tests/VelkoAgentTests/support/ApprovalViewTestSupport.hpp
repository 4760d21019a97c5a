#pragma once
// Helpers of the approval view tests: a countdown ticker stepped by hand, requests and items
// built from a few fields, the texts a view shows, and the calls a view made.
#include <QAbstractButton>
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <string>
#include <vector>

#include <velko/viewkit/Render.hpp>
#include <velko/viewkit/TestApp.hpp>

#include "Approval/ApprovalModel.hpp"
#include "ApprovalViews/ApprovalPromptCard.hpp"

namespace velko::agent::test {

class ManualTicker final : public ApprovalTicker {
public:
    explicit ManualTicker(double seconds = 1'800'000'000.0) : now_(std::chrono::duration<double>(seconds)) {}
    ApprovalTimePoint now() const override { return now_; }
    // Moves time on and beats once.
    void advance(double seconds) {
        now_ += std::chrono::duration<double>(seconds);
        tick();
    }
    // A time `seconds` from now.
    ApprovalTimePoint in(double seconds) const { return now_ + std::chrono::duration<double>(seconds); }

private:
    ApprovalTimePoint now_;
};

inline ApprovalPresentation presentation(const std::string& title, const std::string& command) {
    ApprovalPresentation p;
    p.title = title;
    p.commandText = command;
    p.agent.label = "Claude Code";
    p.agent.tier = "verified";
    return p;
}

inline ApprovalPresentation::Step shellStep(const std::string& text, const std::string& program = "") {
    ApprovalPresentation::Step s;
    s.text = text;
    s.program = program;
    s.count = 1;
    return s;
}

inline ApprovalRequest request(const std::string& id, ApprovalTimePoint expires) {
    ApprovalRequest r;
    r.id = id;
    r.summary = "rm -rf build";
    r.detail = "rm -rf build";
    r.tool = "Bash";
    r.harness = "claude-code";
    r.cwd = "/home/dev/project";
    r.rule = "destructive commands";
    r.expiresAt = expires;
    r.allowOnToast = true;
    return r;
}

inline ApprovalItem item(const ApprovalRequest& r) { return ApprovalItem(r, r.expiresAt); }

// Lays the widget out at the width and its height for that width.
inline void layOut(QWidget& w, int width) {
    w.ensurePolished();
    if (auto* l = w.layout()) l->activate();
    const int h = w.hasHeightForWidth() ? w.heightForWidth(width) : w.sizeHint().height();
    w.resize(width, std::max(h, 1));
    w.setAttribute(Qt::WA_DontShowOnScreen, true);
    w.show();
    QApplication::processEvents();
    // Once shown, every nested layout is live; size again from the settled heights.
    const int settled = w.hasHeightForWidth() ? w.heightForWidth(width) : w.sizeHint().height();
    w.resize(width, std::max(settled, 1));
    QApplication::processEvents();
    if (auto* l = w.layout()) l->activate();
}

inline bool shows(QWidget& root, const QString& text) { return viewkit::render::visibleTexts(root).contains(text); }

inline bool showsPart(QWidget& root, const QString& part) {
    for (const auto& t : viewkit::render::visibleTexts(root))
        if (t.contains(part)) return true;
    return false;
}

// The visible button whose title or accessible name is the text.
inline QAbstractButton* button(QWidget& root, const QString& title) {
    for (auto* b : root.findChildren<QAbstractButton*>()) {
        if ((b->text() == title || b->accessibleName() == title) && b->isVisibleTo(&root)) return b;
    }
    return nullptr;
}

}  // namespace velko::agent::test

namespace velko::agent::test {
// The widget's offscreen image over an opaque colour (the dark card needs a dark ground).
inline QImage grabOver(QWidget& w, const QColor& ground) {
    const QImage top = viewkit::render::grab(w);
    QImage out(top.size(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(top.devicePixelRatio());
    out.fill(ground);
    QPainter p(&out);
    p.drawImage(QPointF(0, 0), top);
    return out;
}
inline QString saveOver(QWidget& w, const QColor& ground, const QString& name) {
    return viewkit::render::savePng(grabOver(w, ground), name);
}

// Rests the pointer on the widget: the tool-tip event Qt sends after the pause, sent for real.
// The tip window Qt then shows, or nothing when it shows none.
inline QLabel* hoverTip(QWidget& w) {
    const QPoint at(w.width() / 2, w.height() / 2);
    QHelpEvent event(QEvent::ToolTip, at, w.mapToGlobal(at));
    QApplication::sendEvent(&w, &event);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* tip = qobject_cast<QLabel*>(top);
        if (tip && top->objectName() == QLatin1String("qtooltip_label") && top->isVisible()) return tip;
    }
    return nullptr;
}

// What a person sees while the tip shows: the view over its ground with the tip drawn just
// below the widget it belongs to (the canvas grows to hold it).
inline QString saveWithTip(QWidget& view, QWidget& anchor, QWidget& tip, const QColor& ground, const QString& name) {
    const QImage page = grabOver(view, ground);
    const QImage shown = viewkit::render::grab(tip);
    const QPoint at = anchor.mapTo(&view, QPoint(0, anchor.height() + 4));
    const double ratio = page.devicePixelRatio();
    const QSize logical(std::max(view.width(), at.x() + tip.width()), std::max(view.height(), at.y() + tip.height()));
    QImage out(logical * ratio, QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(ratio);
    out.fill(ground);
    QPainter p(&out);
    p.drawImage(QPointF(0, 0), page);
    p.drawImage(QPointF(at), shown);
    p.end();
    return viewkit::render::savePng(out, name);
}
}  // namespace velko::agent::test
