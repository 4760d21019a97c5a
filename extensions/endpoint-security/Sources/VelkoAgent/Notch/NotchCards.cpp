#include "Notch/NotchCards.hpp"

#include "Notch/NotchView.hpp"

#include <velko/viewkit/Symbols.hpp>
#include <velko/viewkit/Widgets.hpp>

#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QIcon>
#include <QPainter>

namespace velko::agent {

using viewkit::Weight;
using namespace notch;

namespace {

class Square : public QWidget {
public:
    Square(QColor fill, int side, double radius) : fill_(fill), radius_(radius) {
        setFixedSize(side, side);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override { paintFill(*this, Fill::rounded(fill_, radius_)); }

private:
    QColor fill_;
    double radius_;
};

viewkit::SymbolView* symbol(const std::string& name, double size, Weight weight, const QColor& colour) {
    return new viewkit::SymbolView(name, size, weight, colour);
}

// The value of the Icon key in the [Desktop Entry] group.
QString iconKey(const QByteArray& entry) {
    bool inEntry = false;
    for (const QByteArray& raw : entry.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (inEntry && line.startsWith("Icon=")) return QString::fromUtf8(line.mid(5)).trimmed();
    }
    return {};
}

}  // namespace

// MARK: host icon

QImage HostIcon::desktopIcon(const std::string& entryPath, int side) {
    constexpr qint64 kEntryLimit = 64 * 1024, kImageLimit = 4 * 1024 * 1024;
    QFile file(QString::fromStdString(entryPath));
    const QFileInfo info(file);
    if (!info.isFile() || info.size() > kEntryLimit || !file.open(QIODevice::ReadOnly)) return {};
    const QString name = iconKey(file.read(kEntryLimit));
    if (name.isEmpty()) return {};
    const int pixels = std::max(side, 1) * 2;
    if (QFileInfo(name).isAbsolute()) {
        const QFileInfo image(name);
        if (!image.isFile() || image.size() > kImageLimit) return {};
        return QImage(name).scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const QIcon icon = QIcon::fromTheme(name);
    return icon.isNull() ? QImage() : icon.pixmap(pixels, pixels).toImage();
}

HostIcon::HostIcon(const SessionHost& host, const NotchCardEnvironment::IconSource& icons, QWidget* parent)
    : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(13, 13);
    if (host.bundlePath) image_ = icons ? icons(*host.bundlePath, 13) : desktopIcon(*host.bundlePath, 13);
    setProperty("symbol", showsSymbol() ? QStringLiteral("macwindow") : QString());
}

void HostIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.setRenderHint(QPainter::Antialiasing, true);
    if (!image_.isNull()) {
        p.drawImage(QRectF(rect()), image_);
        return;
    }
    // The symbol stretched to the frame.
    const double box = viewkit::Symbols::boxSize(10);
    p.scale(width() / box, height() / box);
    viewkit::Symbols::draw(p, "macwindow", QPointF(box / 2, box / 2), 10, Weight::regular, secondary());
}

// MARK: badge and cells

RuntimeBadge::RuntimeBadge(int working, QWidget* parent)
    : Plate(Fill::capsule(working < 1 ? white(0.08) : viewkit::Palette::withOpacity(accent(), 0.16)), parent) {
    setObjectName("badge");
    auto* h = hstack(this, 0, QMargins(7, 2, 7, 3));
    h->addWidget(
        notch::text(CardText::badge(working), sys(9.5, Weight::semibold), working < 1 ? secondary() : accent()));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

SessionCells::SessionCells(const std::vector<LocalAgent>& sessions, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName("cells");
    auto* h = hstack(this, 3);
    for (std::size_t i = 0; i < sessions.size() && i < CardText::maxCells; ++i, ++cells_)
        h->addWidget(new Square(sessions[i].busy ? accent() : white(0.22), 8, 2), 0, Qt::AlignVCenter);
    if (auto more = CardText::cellsOverflow(sessions))
        h->addWidget(notch::text(*more, sys(8, Weight::semibold), secondary()), 0, Qt::AlignVCenter);
    h->addStretch(1);
    setAccessibleName(qs(CardText::cellsLabel(sessions)));
}

// MARK: runtime card

RuntimeCard::RuntimeCard(const AgentRuntime& runtime, std::function<void()> open, QWidget* parent)
    : PlainButton(std::move(open), Fill{Fill::Shape::rounded, tile(), 14, white(0.05)}, parent),
      harness_(runtime.harness) {
    setObjectName(qs("runtime:" + runtime.harness));
    setText(qs(runtime.name));
    setAccessibleName(qs(runtime.name + ", " + runtime.meta() + ", " + CardText::badge(runtime.working())));
    auto* v = vstack(this, 8, QMargins(11, 11, 11, 11));
    auto* top = hstack(0);
    top->addWidget(new BrandTile(runtime.harness, qs(runtime.name), 30), 0, Qt::AlignTop);
    spacer(top, 4);
    top->addWidget(new RuntimeBadge(runtime.working()), 0, Qt::AlignTop);
    v->addLayout(top);
    auto* names = vstack(1);
    names->addWidget(notch::text(runtime.name, sys(12.5, Weight::semibold), Qt::white));
    names->addWidget(notch::text(runtime.meta(), sys(10), secondary()));
    v->addLayout(names);
    v->addWidget(new SessionCells(runtime.sessions));
    auto* bottom = hstack(4);
    if (auto project = CardText::project(runtime)) {
        auto* p = notch::text(*project, sys(10), white(0.75));
        p->setObjectName("project");
        p->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        bottom->addWidget(p, 1, Qt::AlignVCenter);
    }
    spacer(bottom, 4);
    bottom->addWidget(notch::text(QStringLiteral("Sessions"), sys(9.5, Weight::semibold), secondary()), 0,
                      Qt::AlignVCenter);
    bottom->addWidget(symbol("chevron.right", 8, Weight::bold, secondary()), 0, Qt::AlignVCenter);
    v->addLayout(bottom);
    v->addStretch(1);
}

// MARK: session card

SessionCard::SessionCard(const LocalAgent& session, FocusHost focus, const NotchCardEnvironment& env, QWidget* parent)
    : Plate(Fill::rounded(tile(), 12), parent),
      text_(CardText::session(session, env.clock.wallNow())),
      pid_(session.pid) {
    setObjectName(QStringLiteral("session:%1").arg(session.pid));
    setToolTip(viewkit::toolTip(qs(text_.help)));
    setAccessibleName(qs(text_.project + ", " + text_.activity));
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* v = vstack(this, 6, QMargins(9, 9, 9, 9));

    auto* state = hstack(6);
    QWidget* dot = text_.pulsing ? static_cast<QWidget*>(new PulseDot(env.frames)) : new Square(white(0.25), 6, 3);
    dot->setObjectName(text_.pulsing ? "pulse" : "idleDot");
    dot->setFixedSize(6, 6);
    state->addWidget(dot, 0, Qt::AlignVCenter);
    auto* project = notch::text(text_.project, sys(11.5, Weight::semibold), Qt::white);
    project->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    state->addWidget(project, 1, Qt::AlignVCenter);
    state->addSpacing(4);
    if (text_.uptime) state->addWidget(notch::text(*text_.uptime, digits(sys(9.5)), secondary()), 0, Qt::AlignVCenter);
    v->addLayout(state);

    auto* activity = hstack(5);
    const QColor ink = tint(text_.activityTint);
    activity->addWidget(symbol(text_.activitySymbol, 9, Weight::semibold, ink), 0, Qt::AlignVCenter);
    const viewkit::FontSpec font = sys(10.5, Weight::medium);
    auto* command = notch::text(text_.activity, text_.activityMonospaced ? monospaced(font) : font, ink);
    command->setObjectName("activity");
    command->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    activity->addWidget(command, 1, Qt::AlignVCenter);
    v->addLayout(activity);

    auto* host = hstack(5);
    if (session.host) {
        host->addWidget(new HostIcon(*session.host, env.icons), 0, Qt::AlignVCenter);
        auto* name = notch::text(*text_.hostName, sys(9.5), secondary());
        name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        host->addWidget(name, 0, Qt::AlignVCenter);
    }
    auto* figures = notch::text(text_.resources, digits(sys(9.5)), secondary());
    figures->setObjectName("resources");
    host->addWidget(figures, 0, Qt::AlignVCenter);
    spacer(host, 2);
    if (session.host) {
        auto* show = new PlainButton(
            [focus = std::move(focus), h = *session.host] {
                if (focus) focus(h);
            },
            Fill::rounded(white(0.12), 5));
        show->setObjectName("showIn");
        show->setFixedSize(20, 18);
        show->describe(qs(*text_.showIn), qs(*text_.showIn));
        hstack(show, 0)->addWidget(symbol("arrow.up.forward.app", 9.5, Weight::semibold, Qt::white), 0,
                                   Qt::AlignCenter);
        host->addWidget(show, 0, Qt::AlignVCenter);
    }
    v->addLayout(host);
}

// MARK: detail page

RuntimeDetail::RuntimeDetail(const AgentRuntime& runtime, std::function<void()> back, FocusHost focus,
                             const NotchCardEnvironment& env, QWidget* parent)
    : QWidget(parent), harness_(runtime.harness) {
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(qs("detail:" + runtime.harness));
    auto* v = vstack(this, 8);
    auto* head = hstack(8);
    auto* backButton = new PlainButton(std::move(back), Fill::circle(white(0.1)));
    backButton->setObjectName("back");
    backButton->setFixedSize(22, 22);
    backButton->describe(QStringLiteral("Back to all platforms"));
    hstack(backButton, 0)->addWidget(symbol("chevron.left", 10, Weight::bold, secondary()), 0, Qt::AlignCenter);
    head->addWidget(backButton, 0, Qt::AlignVCenter);
    head->addWidget(new BrandTile(runtime.harness, qs(runtime.name), 22), 0, Qt::AlignVCenter);
    head->addWidget(notch::text(runtime.name, sys(12.5, Weight::semibold), Qt::white), 0, Qt::AlignVCenter);
    head->addWidget(notch::text(runtime.meta(), sys(10), secondary()), 0, Qt::AlignVCenter);
    head->addStretch(1);
    head->addWidget(new RuntimeBadge(runtime.working()), 0, Qt::AlignVCenter);
    v->addLayout(head);

    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(6);
    for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);
    for (std::size_t i = 0; i < runtime.sessions.size() && i < CardText::maxSessionCards; ++i)
        grid->addWidget(new SessionCard(runtime.sessions[i], focus, env), static_cast<int>(i / 3),
                        static_cast<int>(i % 3), Qt::AlignTop);
    v->addLayout(grid);
    if (auto more = CardText::moreSessions(runtime)) v->addWidget(notch::text(*more, sys(10), secondary()));
    v->addStretch(1);
}

}  // namespace velko::agent
