#include "Notch/NotchSurface.hpp"

#include "Notch/NotchClosedStrip.hpp"
#include "Notch/NotchOpenPanel.hpp"

#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace velko::agent {
namespace {

double unit(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

// The open content's blur-fade at a progress of its transition (0 gone, 1 shown).
BlurFade fadeAt(double progress) {
    const double t = unit(progress);
    const BlurFade a = BlurFade::active(), i = BlurFade::identity();
    return {a.blur + (i.blur - a.blur) * t, a.scale + (i.scale - a.scale) * t, a.opacity + (i.opacity - a.opacity) * t};
}

template <typename T>
void retarget(viewkit::Animated<T>& value, const T& target, const std::optional<viewkit::Animation>& animation) {
    if (value.target() == target) return;
    value.set(target, animation);
}

int whole(double v) { return std::isfinite(v) ? static_cast<int>(std::lround(v)) : 0; }

}  // namespace

// MARK: blur fade effect

void BlurFadeEffect::setFade(const BlurFade& fade) {
    fade_ = fade;
    update();
}

void BlurFadeEffect::setClip(const QPainterPath& clip) {
    clip_ = clip;
    update();
}

QImage BlurFadeEffect::frame(const QImage& content, const BlurFade& fade) {
    // A blur of b points spreads over b × ratio pixels; halving the resolution (and the ratio
    // with it) keeps the blur in points while the work falls by four. A blurred image loses
    // nothing at the lower resolution, so it is halved until a blur pass is a pixel or two wide.
    QImage source = content;
    double ratio = source.devicePixelRatio();
    while (std::isfinite(fade.blur) && fade.blur * ratio > 1.5 && source.width() > 8 && source.height() > 8) {
        source =
            source.scaled(source.width() / 2, source.height() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        ratio /= 2;
        source.setDevicePixelRatio(ratio);
    }
    return fade.apply(source);
}

void BlurFadeEffect::draw(QPainter* painter) {
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (pixmap.isNull()) return;
    painter->save();
    if (!clip_.isEmpty()) painter->setClipPath(clip_, Qt::IntersectClip);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const BlurFade shown = BlurFade::identity();
    if (fade_.blur == shown.blur && fade_.scale == shown.scale && fade_.opacity == shown.opacity) {
        painter->drawPixmap(offset, pixmap);
    } else {
        painter->drawImage(QPointF(offset), frame(pixmap.toImage(), fade_));
    }
    painter->restore();
}

// MARK: surface

NotchSurface::NotchSurface(NotchModel& model, StatusPoller& poller, LocalAgentScanner& agents, ApprovalStore& store,
                           std::optional<ApprovalViewActions> approvals, NotchViewEnvironment environment,
                           QWidget* parent)
    : QWidget(parent),
      model_(model),
      settings_(*model.settings),
      poller_(poller),
      agents_(agents),
      store_(store),
      approvals_(std::move(approvals)),
      env_(std::move(environment)),
      bodyWidth_(env_.frames, 0.0),
      height_(env_.frames, 0.0),
      radii_(env_.frames, NotchShape{6, 12}),
      shadowOpacity_(env_.frames, 0.0),
      shadowRadius_(env_.frames, 8.0),
      stripOpacity_(env_.frames, 1.0),
      openProgress_(env_.frames, 0.0),
      strip_(new ClosedStrip(env_.main, env_.clock, env_.frames, this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    static const bool accessible = (QAccessible::installFactory(&NotchSurfaceAccessible::factory), true);
    (void)accessible;

    const auto moved = [this] {
        placeChildren();
        update();
    };
    for (auto* value : {&bodyWidth_, &height_, &shadowOpacity_, &shadowRadius_, &stripOpacity_})
        subscriptions_.push_back(value->onChange(moved));
    subscriptions_.push_back(radii_.onChange(moved));
    subscriptions_.push_back(openProgress_.onChange([this, moved] {
        moved();
        if (open_ && !openProgress_.animating() && openProgress_.target() == 0.0) dropOpenPanel();
    }));

    // The model's changes are taken as they happen, inside their animation transactions.
    const auto now = [this](const auto&) { changed(model_.animation()); };
    subscriptions_.push_back(model_.expanded.subscribe(now));
    subscriptions_.push_back(model_.hovering.subscribe(now));
    subscriptions_.push_back(model_.tab.subscribe(now));
    subscriptions_.push_back(model_.showingSettings.subscribe(now));
    subscriptions_.push_back(model_.geometry.subscribe(now));
    subscriptions_.push_back(settings_.showAgents.subscribe(now));
    subscriptions_.push_back(settings_.highlightWorking.subscribe(now));
    subscriptions_.push_back(store_.items.subscribe([this](const std::vector<ApprovalItem>& items) {
        if (items.empty() != queueEmpty_) {
            queueEmpty_ = items.empty();
            queueEmptinessChanged(queueEmpty_);
        }
    }));
    // Everything else redraws once on the next turn.
    observation_ = std::make_unique<viewkit::Observation>(this, [this] { changed(std::nullopt); });
    observation_->on(agents_.agents).on(store_.items).on(store_.notice);
    // The Health pill's dot follows the overall health, which also counts failed polls (no
    // published field of their own): every step of the poller is taken.
    observation_->on(poller_.changed);

    queueEmpty_ = store_.items->empty();
    qApp->installEventFilter(this);
    changed(std::nullopt);
}

NotchSurface::~NotchSurface() {
    *alive_ = false;
    qApp->removeEventFilter(this);
}

NotchSurfaceState NotchSurface::state() const {
    NotchSurfaceState s;
    s.geometry = model_.geometry.get();
    s.expanded = model_.expanded.get();
    s.hovering = model_.hovering.get();
    s.showAgents = settings_.showAgents.get();
    s.agentCount = agents_.agents->size();
    s.hasCoordinator = approvals_.has_value();
    s.approvals = store_.items->size();
    s.hasNotice = store_.notice->has_value();
    return s;
}

NotchOpenContent NotchSurface::openContent() const {
    NotchOpenContent::State s;
    s.showingSettings = model_.showingSettings.get();
    s.approving = layout_.approving;
    s.hasCoordinator = approvals_.has_value();
    s.hasItems = !store_.items->empty();
    s.hasNotice = store_.notice->has_value();
    s.innerWidth = layout_.innerWidth;
    s.notch = model_.geometry->notch;
    return NotchOpenContent::of(s);
}

void NotchSurface::refresh() {
    observation_->flush();
    changed(std::nullopt);
}

void NotchSurface::changed(std::optional<viewkit::Animation> animation) {
    layout_ = NotchSurfaceLayout::of(state());
    const auto runtimes = AgentRuntime::group(agents_.agents.get());
    const std::size_t approvals = store_.items->size();
    // Approvals arriving or leaving and the strip coming or going settle into place.
    if (!animation && (approvals != approvalCount_ || layout_.showsStrip != showedStrip_))
        animation = NotchMotion::settle();
    approvalCount_ = approvals;
    showedStrip_ = layout_.showsStrip;
    const bool expanded = model_.expanded.get();

    ClosedStrip::Input strip;
    if (layout_.showsStrip) strip.runtimes = runtimes;
    strip.width = layout_.closedWidth;
    strip.stripHeight = layout_.stripHeight;
    if (model_.hovering.get() && !expanded) strip.hoverStarted = model_.hoverStarted;
    strip.highlight = settings_.highlightWorking.get();
    strip_->setInput(std::move(strip));

    if (expanded) ensureOpenPanel();
    if (open_) {
        NotchOpenPanel::Inputs inputs;
        inputs.content = openContent();
        inputs.innerWidth = layout_.innerWidth;
        inputs.tab = model_.tab.get();
        inputs.health = poller_.overallHealth();
        inputs.notice = store_.notice.get();
        open_->apply(inputs, animation);
    }

    const double openHeight = expanded && open_ ? open_->contentHeight() : 0.0;
    retarget(bodyWidth_, layout_.bodyWidth, animation);
    retarget(height_, std::max(layout_.closedHeight, openHeight), animation);
    retarget(radii_, layout_.radii, animation);
    retarget(shadowOpacity_, layout_.shadow.opacity, animation);
    retarget(shadowRadius_, layout_.shadow.radius, animation);
    retarget(stripOpacity_, expanded ? 0.0 : 1.0, animation);
    retarget(openProgress_, expanded ? 1.0 : 0.0, animation);

    closedLabel_ = QString::fromStdString(NotchSurfaceLayout::closedLabel(agents_.agents->size(), runtimes, approvals));
    setAccessibleName(expanded ? QString() : closedLabel_);
    placeChildren();
    update();
}

void NotchSurface::ensureOpenPanel() {
    if (open_) return;
    open_ = new NotchOpenPanel(
        model_, poller_, agents_, store_, approvals_, env_, [this](NotchModel::Tab tab) { select(tab); }, this);
    fadeEffect_ = new BlurFadeEffect(open_);
    fadeEffect_->setFade(fadeAt(openProgress_.value()));
    open_->setGraphicsEffect(fadeEffect_);
    open_->show();
}

void NotchSurface::dropOpenPanel() {
    // Its next opening starts afresh (the approval page at its first page, for one).
    open_->hide();
    open_->deleteLater();
    open_ = nullptr;
    fadeEffect_ = nullptr;
}

QRectF NotchSurface::frame() const {
    const double top = radii_.value().topCornerRadius;
    const double outer = std::max(0.0, bodyWidth_.value()) + 2 * top;
    return {(width() - outer) / 2, 0, outer, std::max(0.0, height_.value())};
}

double NotchSurface::shadowOpacity() const { return unit(shadowOpacity_.value()); }
double NotchSurface::stripOpacity() const { return unit(stripOpacity_.value()); }
double NotchSurface::openProgress() const { return openProgress_.value(); }

bool NotchSurface::animating() const {
    return bodyWidth_.animating() || height_.animating() || radii_.animating() || shadowOpacity_.animating() ||
           shadowRadius_.animating() || stripOpacity_.animating() || openProgress_.animating();
}

QPainterPath NotchSurface::shapePath() const {
    const QRectF f = frame();
    return toPainterPath(radii_.value().path({f.x(), f.y(), f.width(), f.height()}));
}

void NotchSurface::placeChildren() {
    const QRectF f = frame();
    const double bodyX = f.x() + radii_.value().topCornerRadius;
    const double bodyWidth = bodyWidth_.value();

    // The strip is centred in the body and sits at the bottom of the closed height.
    const QSize stripSize = strip_->sizeHint();
    strip_->setGeometry(whole(bodyX + (bodyWidth - layout_.closedWidth) / 2),
                        whole(layout_.closedHeight - stripSize.height()), stripSize.width(), stripSize.height());
    const double opacity = stripOpacity();
    strip_->setVisible(opacity > 0.001 && stripSize.height() > 0);
    if (opacity < 0.999) {
        if (!stripEffect_) {
            stripEffect_ = new QGraphicsOpacityEffect(strip_);
            strip_->setGraphicsEffect(stripEffect_);
        }
        stripEffect_->setOpacity(opacity);
    } else if (stripEffect_) {
        strip_->setGraphicsEffect(nullptr);  // deletes it
        stripEffect_ = nullptr;
    }

    if (open_) {
        const int w = open_->panelWidth();
        const int h = open_->contentHeight();
        open_->setGeometry(whole(bodyX + (bodyWidth - w) / 2), 0, w, h);
        // The content never shows beyond the shape, also while the body springs to a new size.
        const QPainterPath clip = shapePath().translated(-QPointF(open_->pos()));
        open_->setMask(pixelRegion(clip));
        const double progress = openProgress_.value();
        const bool settled = !openProgress_.animating() && progress >= 1.0;
        if (settled) {
            if (fadeEffect_) {
                open_->setGraphicsEffect(nullptr);
                fadeEffect_ = nullptr;
            }
        } else {
            if (!fadeEffect_) {
                fadeEffect_ = new BlurFadeEffect(open_);
                open_->setGraphicsEffect(fadeEffect_);
            }
            fadeEffect_->setFade(fadeAt(progress));
            fadeEffect_->setClip(clip);
        }
    }

    const int margin = static_cast<int>(std::ceil(std::max(0.0, shadowRadius_.value()) + 4));
    const QRect withShadow = f.toAlignedRect().adjusted(-margin, 0, margin, margin);
    const QPoint toWindow = mapTo(window(), QPoint(0, 0));
    Q_EMIT outlineChanged(shapePath().translated(toWindow), withShadow.translated(toWindow));
}

void NotchSurface::resizeEvent(QResizeEvent*) { placeChildren(); }

const QImage& NotchSurface::shadowImage() {
    const QRectF f = frame();
    const NotchShape r = radii_.value();
    const double radius = std::max(0.0, shadowRadius_.value());
    const ShadowKey key{whole(f.width()), whole(f.height()), whole(r.topCornerRadius * 4),
                        whole(r.bottomCornerRadius * 4), whole(radius * 4)};
    if (shadowKey_ == key) return shadow_;
    shadowKey_ = key;
    // The shadow is soft: a quarter of the resolution is plenty, and cheap to blur every frame.
    constexpr double scale = 0.25;
    const double margin = std::ceil(radius) + 2;
    const QSize size(std::max(1, whole((f.width() + 2 * margin) * scale)),
                     std::max(1, whole((f.height() + 2 * margin) * scale)));
    QImage mask(size, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        p.translate(margin - f.x(), margin - f.y());
        p.fillPath(shapePath(), Qt::black);
    }
    // Three box passes of about sigma = radius / 2 (in the reduced pixels) each way.
    const double passRadius = std::max(1.0, std::round(radius * scale / 2));
    shadow_ = BlurFade{passRadius * 3, 1, 1}.apply(mask);
    return shadow_;
}

void NotchSurface::paintSurface(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF f = frame();
    if (f.width() <= 0 || f.height() <= 0) return;
    const double shadow = shadowOpacity();
    if (shadow > 0.004) {
        const QImage& image = shadowImage();
        const double margin = std::ceil(std::max(0.0, shadowRadius_.value())) + 2;
        p.save();
        p.setOpacity(shadow);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(f.x() - margin, f.y() - margin + 4, f.width() + 2 * margin, f.height() + 2 * margin), image);
        p.restore();
    }
    p.fillPath(shapePath(), Qt::black);
}

void NotchSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintSurface(p);
}

void NotchSurface::setHover(bool inside) {
    if (inside != model_.hovering.get()) model_.hover(inside);
}

bool NotchSurface::eventFilter(QObject* watched, QEvent* event) {
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget != this && !isAncestorOf(widget)) return false;
    switch (event->type()) {
        case QEvent::LayoutRequest:
            // Something in the open content changed its size: once the layouts have settled,
            // the surface follows the content's height.
            if (open_ && (widget == open_ || open_->isAncestorOf(widget)) && !heightCheckQueued_) {
                heightCheckQueued_ = true;
                QMetaObject::invokeMethod(
                    this, [this] { followContentHeight(); }, Qt::QueuedConnection);
            }
            break;
        case QEvent::MouseMove: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            setHover(frame().contains(widget->mapTo(this, mouse->position())));
            break;
        }
        case QEvent::Leave:
            if (widget == this) setHover(false);
            break;
        case QEvent::MouseButtonPress:
            // A click anywhere in the open panel keeps it open when the pointer leaves.
            if (open_ && (widget == open_ || open_->isAncestorOf(widget))) {
                model_.openedByHover = false;
                model_.cancelHoverWork();
            }
            break;
        case QEvent::MouseButtonRelease: {
            // A click of the primary button opens it; the other buttons do nothing here.
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton && frame().contains(widget->mapTo(this, mouse->position()))) tap();
            break;
        }
        default: break;
    }
    return false;
}

void NotchSurface::followContentHeight() {
    heightCheckQueued_ = false;
    if (!open_ || !model_.expanded.get()) return;
    const double target = std::max(layout_.closedHeight, static_cast<double>(open_->contentHeight()));
    retarget(height_, target, std::optional<viewkit::Animation>(NotchMotion::settle()));
    placeChildren();
}

void NotchSurface::tap() {
    if (!model_.expanded.get()) model_.setExpanded(true);
}

void NotchSurface::select(NotchModel::Tab tab) {
    if (tab == model_.tab.get()) return;
    model_.withAnimation(NotchMotion::slide(), [&] { model_.tab = tab; });
    if (tab == NotchModel::Tab::health) poller_.poll();
}

void NotchSurface::queueEmptinessChanged(bool empty) {
    if (!empty || !model_.expanded.get()) return;
    std::weak_ptr<bool> alive = alive_;
    env_.main.asyncAfter(std::chrono::duration_cast<platform::dispatch::MainQueue::Duration>(
                             std::chrono::duration<double>(queueEmptyCloseDelay)),
                         [this, alive] {
                             const auto live = alive.lock();
                             if (!live || !*live || !store_.items->empty()) return;
                             model_.collapse();
                             store_.notice = std::nullopt;
                         });
}

// MARK: accessibility

NotchSurfaceAccessible::NotchSurfaceAccessible(NotchSurface* surface)
    : QAccessibleWidget(surface, QAccessible::Button) {}

QAccessibleInterface* NotchSurfaceAccessible::factory(const QString&, QObject* object) {
    if (auto* surface = qobject_cast<NotchSurface*>(object)) return new NotchSurfaceAccessible(surface);
    return nullptr;
}

NotchSurface* NotchSurfaceAccessible::surface() const { return static_cast<NotchSurface*>(widget()); }

QAccessible::Role NotchSurfaceAccessible::role() const {
    return surface()->expanded() ? QAccessible::Grouping : QAccessible::Button;
}

QString NotchSurfaceAccessible::text(QAccessible::Text t) const {
    if (t == QAccessible::Name) return surface()->expanded() ? QString() : surface()->closedLabel();
    return QAccessibleWidget::text(t);
}

QRect NotchSurfaceAccessible::rect() const {
    const QRect frame = surface()->frame().toAlignedRect();
    return {surface()->mapToGlobal(frame.topLeft()), frame.size()};
}

std::vector<QWidget*> NotchSurfaceAccessible::shownChildren() const {
    std::vector<QWidget*> out;
    if (!surface()->expanded()) return out;
    for (QObject* o : surface()->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (w && !w->isWindow() && !w->isHidden() && w != &surface()->strip()) out.push_back(w);
    }
    return out;
}

int NotchSurfaceAccessible::childCount() const { return static_cast<int>(shownChildren().size()); }

QAccessibleInterface* NotchSurfaceAccessible::child(int index) const {
    const auto shown = shownChildren();
    if (index < 0 || index >= static_cast<int>(shown.size())) return nullptr;
    return QAccessible::queryAccessibleInterface(shown[static_cast<std::size_t>(index)]);
}

int NotchSurfaceAccessible::indexOfChild(const QAccessibleInterface* child) const {
    if (!child) return -1;
    const auto shown = shownChildren();
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (child->object() == shown[i]) return static_cast<int>(i);
    return -1;
}

QStringList NotchSurfaceAccessible::actionNames() const {
    return surface()->expanded() ? QStringList() : QStringList{QAccessibleActionInterface::pressAction()};
}

void NotchSurfaceAccessible::doAction(const QString& action) {
    if (action == QAccessibleActionInterface::pressAction()) surface()->tap();
}

// MARK: root view

NotchRootView::NotchRootView(NotchModel& model, StatusPoller& poller, LocalAgentScanner& agents, ApprovalStore& store,
                             std::optional<ApprovalViewActions> approvals, NotchViewEnvironment environment,
                             QWidget* parent)
    : QWidget(parent),
      surface_(new NotchSurface(model, poller, agents, store, std::move(approvals), std::move(environment), this)) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void NotchRootView::resizeEvent(QResizeEvent*) { surface_->setGeometry(rect()); }

}  // namespace velko::agent
