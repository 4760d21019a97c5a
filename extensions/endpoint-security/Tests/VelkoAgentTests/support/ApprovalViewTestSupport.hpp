#pragma once
// Helpers of the approval view tests: a countdown ticker stepped by hand, requests and items
// built from a few fields, the texts a view shows, and the calls a view made.
#include <QAbstractButton>
#include <QApplication>
#include <QLayout>
#include <QPainter>
#include <QWidget>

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
}  // namespace velko::agent::test
