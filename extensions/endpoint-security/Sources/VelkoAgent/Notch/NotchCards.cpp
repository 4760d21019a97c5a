#include "Notch/NotchCards.hpp"

#include "Notch/NotchView.hpp"

#include <velko/viewkit/Symbols.hpp>
#include <velko/viewkit/Widgets.hpp>

#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QIcon>
#include <QPainter>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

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

NotchCardEnvironment::IconSource NotchCardEnvironment::readOnce(IconSource source) {
    auto read = std::make_shared<std::map<std::pair<std::string, int>, QImage>>();
    return [source = std::move(source), read](const std::string& path, int side) {
        const auto key = std::make_pair(path, side);
        if (auto it = read->find(key); it != read->end()) return it->second;
        QImage image = source ? source(path, side) : HostIcon::desktopIcon(path, side);
        read->emplace(key, image);
        return image;
    };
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
    : PlainButton(std::move(open), Fill{Fill::Shape::rounded, tile(), 14, white(0.05)}, parent), shown_(runtime) {
    setObjectName(qs("runtime:" + runtime.harness));
    vstack(this, 0);
    fill();
}

void RuntimeCard::update(const AgentRuntime& runtime) {
    if (runtime == shown_ && runtime.name == shown_.name) return;
    shown_ = runtime;
    fill();
}

void RuntimeCard::fill() {
    // What the card shows takes no input of its own (the card takes every click), so it is
    // simply drawn afresh inside the same card.
    const AgentRuntime& runtime = shown_;
    viewkit::setTitle(*this, qs(runtime.name));
    setAccessibleName(qs(runtime.name + ", " + runtime.meta() + ", " + CardText::badge(runtime.working())));
    viewkit::retire(body_);
    body_ = new QWidget;
    body_->setAttribute(Qt::WA_TranslucentBackground);
    auto* v = vstack(body_, 8, QMargins(11, 11, 11, 11));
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
    layout()->addWidget(body_);
    body_->show();
}

// MARK: session card

SessionCard::SessionCard(const LocalAgent& session, FocusHost focus, const NotchCardEnvironment& env, QWidget* parent)
    : Plate(Fill::rounded(tile(), 12), parent),
      env_(env),
      focus_(std::move(focus)),
      pid_(session.pid),
      host_(session.host),
      text_(CardText::session(session, env.clock.wallNow())) {
    setObjectName(QStringLiteral("session:%1").arg(session.pid));
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* v = vstack(this, 6, QMargins(9, 9, 9, 9));

    state_ = hstack(6);
    project_ = notch::text(QString(), sys(11.5, Weight::semibold), Qt::white);
    project_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    state_->addWidget(project_, 1, Qt::AlignVCenter);
    state_->addSpacing(4);
    uptime_ = notch::text(QString(), digits(sys(9.5)), secondary());
    state_->addWidget(uptime_, 0, Qt::AlignVCenter);
    v->addLayout(state_);

    auto* activity = hstack(5);
    activitySymbol_ = symbol(text_.activitySymbol, 9, Weight::semibold, secondary());
    activity->addWidget(activitySymbol_, 0, Qt::AlignVCenter);
    activity_ = notch::text(QString(), sys(10.5, Weight::medium), secondary());
    activity_->setObjectName("activity");
    activity_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    activity->addWidget(activity_, 1, Qt::AlignVCenter);
    v->addLayout(activity);

    buildHost();
    present();
}

void SessionCard::update(const LocalAgent& session) {
    const bool hostChanged = session.host != host_;
    host_ = session.host;
    CardText::Session text = CardText::session(session, env_.clock.wallNow());
    if (text == text_ && !hostChanged) return;
    text_ = std::move(text);
    if (hostChanged) buildHost();
    present();
}

void SessionCard::present() {
    // Set only when it changes, so that a tool tip being shown stays as it is.
    if (const QString tip = viewkit::toolTip(qs(text_.help)); tip != toolTip()) setToolTip(tip);
    setAccessibleName(qs(text_.project + ", " + text_.activity));
    // A session that keeps working keeps its dot, and the dot its phase.
    const bool pulsing = qobject_cast<PulseDot*>(dot_) != nullptr;
    if (!dot_ || pulsing != text_.pulsing) {
        QWidget* dot = text_.pulsing ? static_cast<QWidget*>(new PulseDot(env_.frames)) : new Square(white(0.25), 6, 3);
        dot->setObjectName(text_.pulsing ? "pulse" : "idleDot");
        dot->setFixedSize(6, 6);
        swapIn(state_, dot_, dot, 0, Qt::AlignVCenter);
        dot_ = dot;
    }
    project_->setText(qs(text_.project));
    uptime_->setText(qs(text_.uptime.value_or(std::string())));
    uptime_->setVisible(text_.uptime.has_value());
    const QColor ink = tint(text_.activityTint);
    activitySymbol_->setSymbol(text_.activitySymbol);
    activitySymbol_->setColour(ink);
    const viewkit::FontSpec font = sys(10.5, Weight::medium);
    activity_->setFontSpec(text_.activityMonospaced ? monospaced(font) : font);
    activity_->setColour(ink);
    activity_->setText(qs(text_.activity));
    resources_->setText(qs(text_.resources));
}

void SessionCard::buildHost() {
    // The host row: the host's icon and name, the figures, and "Show in" (with a host only).
    viewkit::retire(hostRow_);
    hostRow_ = new QWidget;
    hostRow_->setAttribute(Qt::WA_TranslucentBackground);
    auto* host = hstack(hostRow_, 5);
    if (host_) {
        host->addWidget(new HostIcon(*host_, env_.icons), 0, Qt::AlignVCenter);
        auto* name = notch::text(text_.hostName.value_or(host_->name), sys(9.5), secondary());
        name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        host->addWidget(name, 0, Qt::AlignVCenter);
    }
    resources_ = notch::text(QString(), digits(sys(9.5)), secondary());
    resources_->setObjectName("resources");
    host->addWidget(resources_, 0, Qt::AlignVCenter);
    spacer(host, 2);
    if (host_) {
        auto* show = new PlainButton(
            [this] {
                if (focus_ && host_) focus_(*host_);
            },
            Fill::rounded(white(0.12), 5));
        show->setObjectName("showIn");
        show->setFixedSize(20, 18);
        const QString label = qs(text_.showIn.value_or(std::string()));
        show->describe(label, label);
        hstack(show, 0)->addWidget(symbol("arrow.up.forward.app", 9.5, Weight::semibold, Qt::white), 0,
                                   Qt::AlignCenter);
        host->addWidget(show, 0, Qt::AlignVCenter);
    }
    layout()->addWidget(hostRow_);
    hostRow_->show();
}

// MARK: detail page

RuntimeDetail::RuntimeDetail(const AgentRuntime& runtime, std::function<void()> back, FocusHost focus,
                             const NotchCardEnvironment& env, QWidget* parent)
    : QWidget(parent), harness_(runtime.harness), focus_(std::move(focus)), env_(env) {
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(qs("detail:" + runtime.harness));
    auto* v = vstack(this, 8);
    head_ = hstack(8);
    auto* backButton = new PlainButton(std::move(back), Fill::circle(white(0.1)));
    backButton->setObjectName("back");
    backButton->setFixedSize(22, 22);
    backButton->describe(QStringLiteral("Back to all platforms"));
    hstack(backButton, 0)->addWidget(symbol("chevron.left", 10, Weight::bold, secondary()), 0, Qt::AlignCenter);
    head_->addWidget(backButton, 0, Qt::AlignVCenter);
    head_->addWidget(new BrandTile(runtime.harness, qs(runtime.name), 22), 0, Qt::AlignVCenter);
    name_ = notch::text(runtime.name, sys(12.5, Weight::semibold), Qt::white);
    head_->addWidget(name_, 0, Qt::AlignVCenter);
    meta_ = notch::text(QString(), sys(10), secondary());
    head_->addWidget(meta_, 0, Qt::AlignVCenter);
    head_->addStretch(1);
    v->addLayout(head_);

    grid_ = new QGridLayout;
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(6);
    for (int c = 0; c < 3; ++c) grid_->setColumnStretch(c, 1);
    v->addLayout(grid_);
    more_ = notch::text(QString(), sys(10), secondary());
    v->addWidget(more_);
    v->addStretch(1);
    present(runtime);
}

void RuntimeDetail::update(const AgentRuntime& runtime) {
    if (runtime.harness == harness_) present(runtime);
}

void RuntimeDetail::present(const AgentRuntime& runtime) {
    name_->setText(qs(runtime.name));
    meta_->setText(qs(runtime.meta()));
    auto* badge = new RuntimeBadge(runtime.working());
    swapIn(head_, badge_, badge, -1, Qt::AlignVCenter);
    badge_ = badge;

    // The first six sessions in order, each on the card it already has.
    std::vector<SessionCard*> cards;
    for (std::size_t i = 0; i < runtime.sessions.size() && i < CardText::maxSessionCards; ++i) {
        const LocalAgent& session = runtime.sessions[i];
        const auto kept = std::find_if(cards_.begin(), cards_.end(),
                                       [&](const SessionCard* c) { return c && c->pid() == session.pid; });
        SessionCard* card = nullptr;
        if (kept != cards_.end()) {
            card = *kept;
            *kept = nullptr;
            card->update(session);
        } else {
            card = new SessionCard(session, focus_, env_);
        }
        cards.push_back(card);
    }
    for (SessionCard* gone : cards_) viewkit::retire(gone);
    cards_ = std::move(cards);
    while (QLayoutItem* item = grid_->takeAt(0)) delete item;
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        grid_->addWidget(cards_[i], static_cast<int>(i / 3), static_cast<int>(i % 3), Qt::AlignTop);
        cards_[i]->show();
    }
    const auto more = CardText::moreSessions(runtime);
    more_->setText(qs(more.value_or(std::string())));
    more_->setVisible(more.has_value());
}

}  // namespace velko::agent
