#include "Notch/NotchOpenPanel.hpp"

#include "Notch/NotchAgentsTab.hpp"
#include "ApprovalViews/NotchApprovalView.hpp"
#include "Notch/NotchHealthTab.hpp"
#include "Notch/NotchPieces.hpp"
#include "Notch/NotchSettingsPage.hpp"
#include "Notch/NotchView.hpp"

#include <velko/viewkit/Symbols.hpp>
#include <velko/viewkit/Widgets.hpp>

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velko::agent {
namespace notchpanel {
namespace {

using notch::secondary;
using notch::white;

int whole(double points) { return std::isfinite(points) ? static_cast<int>(std::lround(std::max(points, 0.0))) : 0; }

void connectAction(QAbstractButton* button, std::function<void()> action) {
    QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] {
        if (action) action();
    });
}

}  // namespace

QColor healthColour(StatusPoller::OverallHealth health) {
    switch (health) {
        case StatusPoller::OverallHealth::protected_: return viewkit::Palette::green();
        case StatusPoller::OverallHealth::degraded: return viewkit::Palette::orange();
        case StatusPoller::OverallHealth::down: return viewkit::Palette::red();
        case StatusPoller::OverallHealth::starting: break;
    }
    return viewkit::Palette::gray();
}

// MARK: buttons

CircleButton::CircleButton(std::string symbol, QColor foreground, double fillOpacity, QString accessibleLabel,
                           std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), foreground_(foreground), fillOpacity_(fillOpacity) {
    setAccessibleName(accessibleLabel);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(24, 24);
    setAttribute(Qt::WA_TranslucentBackground);
    connectAction(this, std::move(action));
}

void CircleButton::setLook(QColor foreground, double fillOpacity) {
    if (foreground == foreground_ && fillOpacity == fillOpacity_) return;
    foreground_ = foreground;
    fillOpacity_ = fillOpacity;
    update();
}

void CircleButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(white(fillOpacity_));
    p.drawEllipse(QRectF(rect()));
    viewkit::Symbols::draw(p, symbol_, QRectF(rect()).center(), 10, viewkit::Weight::bold, foreground_);
}

BackButton::BackButton(std::function<void()> action, QWidget* parent) : QAbstractButton(parent) {
    setText(QStringLiteral("Settings"));
    setAccessibleName(QStringLiteral("Back from settings"));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connectAction(this, std::move(action));
}

QSize BackButton::sizeHint() const {
    const double symbol = viewkit::Symbols::boxSize(10);
    const double width = 10 + symbol + 5 + viewkit::TextMeasure::naturalWidth(text(), titleFont()) + 10;
    const double height = 5 + std::max(symbol, viewkit::TextMeasure::lineHeight(titleFont())) + 5;
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void BackButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QPainterPath capsule;
    const QRectF r = rect();
    capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(capsule, white(0.14));
    const double symbol = viewkit::Symbols::boxSize(10);
    viewkit::Symbols::draw(p, "chevron.left", QPointF(10 + symbol / 2, r.height() / 2), 10, viewkit::Weight::bold,
                           Qt::white);
    p.setFont(viewkit::Fonts::font(titleFont()));
    p.setPen(Qt::white);
    p.drawText(QRectF(10 + symbol + 5, 0, r.width(), r.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               text());
}

SymbolButton::SymbolButton(std::string symbol, double pointSize, QColor colour, QString accessibleLabel,
                           std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), size_(pointSize), colour_(colour) {
    setAccessibleName(accessibleLabel);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(sizeHint());
    connectAction(this, std::move(action));
}

QSize SymbolButton::sizeHint() const {
    const int side = static_cast<int>(std::ceil(viewkit::Symbols::boxSize(size_)));
    return {side, side};
}

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    viewkit::Symbols::draw(p, symbol_, QRectF(rect()).center(), size_, viewkit::Weight::bold, colour_);
}

// MARK: notice row

NoticeRow::NoticeRow(const QString& text, std::function<void()> dismiss, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(8);
    auto* mark = new viewkit::SymbolView("checkmark.circle.fill", 12, viewkit::Weight::regular, secondary(), this);
    row->addWidget(mark, 0, Qt::AlignVCenter);
    // The whole notice, on as many lines as it takes.
    text_ = new viewkit::TextView(text, {12, viewkit::Weight::medium}, Qt::white, this);
    text_->setWraps(true);
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(text_, 1, Qt::AlignVCenter);
    dismiss_ = new SymbolButton("xmark", 9, secondary(), QStringLiteral("Dismiss"), std::move(dismiss), this);
    row->addWidget(dismiss_, 0, Qt::AlignVCenter);
}

QString NoticeRow::text() const { return text_->text(); }

void NoticeRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(tile, notch::tile());
}

// MARK: content slot

ContentSlot::ContentSlot(QWidget* page, int width, bool fromTrailing, std::optional<viewkit::Animation> animation,
                         viewkit::FrameClock& clock, QWidget* parent)
    : QWidget(parent), page_(page), width_(std::max(width, 0)), fromTrailing_(fromTrailing), entrance_(clock, 0.0) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    setFixedWidth(width_);
    page_->setParent(this);
    moved_ = entrance_.onChange([this] { place(); });
    entrance_.set(1.0, animation);
    place();
}

int ContentSlot::pageHeight() const {
    if (!page_) return 0;
    return page_->hasHeightForWidth() ? page_->heightForWidth(width_) : page_->sizeHint().height();
}

QSize ContentSlot::sizeHint() const { return {width_, pageHeight()}; }

bool ContentSlot::event(QEvent* event) {
    // The page changed its size (the pager follows the tab shown): so does the slot.
    if (event->type() == QEvent::LayoutRequest) {
        place();
        updateGeometry();
    }
    return QWidget::event(event);
}

void ContentSlot::resizeEvent(QResizeEvent*) { place(); }

void ContentSlot::place() {
    if (!page_) return;
    const double in = std::clamp(entrance_.value(), 0.0, 1.0);
    const int x = fromTrailing_ ? whole((1.0 - in) * width_) : 0;
    page_->setGeometry(x, 0, width_, pageHeight());
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(page_->graphicsEffect());
    if (in >= 1.0 && !entrance_.animating()) {
        if (effect) page_->setGraphicsEffect(nullptr);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(page_);
        page_->setGraphicsEffect(effect);
    }
    effect->setOpacity(in);
}

}  // namespace notchpanel

// MARK: open panel


using namespace notchpanel;

NotchOpenPanel::NotchOpenPanel(NotchModel& model, StatusPoller& poller, LocalAgentScanner& agents, ApprovalStore& store,
                               std::optional<ApprovalViewActions> approvals, NotchViewEnvironment& environment,
                               std::function<void(NotchModel::Tab)> select, QWidget* parent)
    : QWidget(parent),
      model_(model),
      poller_(poller),
      agents_(agents),
      store_(store),
      approvals_(std::move(approvals)),
      env_(environment),
      select_(std::move(select)),
      departure_(env_.frames, 0.0) {
    setAttribute(Qt::WA_TranslucentBackground);
    departed_ = departure_.onChange([this] { placeLeaving(); });
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(padding, 0, padding, padding);
    column_->setSpacing(spacing);
    column_->setSizeConstraint(QLayout::SetNoConstraint);
    header_ = new QWidget(this);
    header_->setAttribute(Qt::WA_TranslucentBackground);
    column_->addWidget(header_);
    buildHeader();
}

int NotchOpenPanel::panelWidth() const { return whole(inputs_.innerWidth + 2 * padding); }

int NotchOpenPanel::contentHeight() const {
    if (auto* l = layout(); l && l->hasHeightForWidth()) return l->totalHeightForWidth(panelWidth());
    return layout() ? layout()->totalSizeHint().height() : sizeHint().height();
}

void NotchOpenPanel::apply(const Inputs& inputs, std::optional<viewkit::Animation> animation) {
    if (shown_ && *shown_ == inputs) return;
    const Inputs previous = shown_.value_or(Inputs{});
    const bool first = !shown_;
    inputs_ = inputs;
    shown_ = inputs;
    setFixedWidth(panelWidth());
    updateHeader();
    if (first || previous.content.approval != inputs.content.approval || previous.notice != inputs.notice ||
        previous.innerWidth != inputs.innerWidth)
        rebuildApprovalSlot(previous);
    if (first || previous.content.body != inputs.content.body) {
        rebuildContentSlot(first ? std::nullopt : animation);
    } else if (pager_ && previous.tab != inputs.tab) {
        pager_->setSelected(inputs.tab == NotchModel::Tab::health ? 1 : 0, animation);
    }
    if (auto* l = layout()) l->invalidate();
    updateGeometry();
}

void NotchOpenPanel::buildHeader() {
    // The left group, the gap behind the camera, and the right group with the close button.
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    left_ = new QWidget(header_);
    leftRow_ = new QHBoxLayout(left_);
    leftRow_->setContentsMargins(0, 0, 0, 0);
    leftRow_->setSpacing(6);
    leftRow_->addStretch(1);
    row->addWidget(left_, 0, Qt::AlignVCenter);
    gap_ = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    row->addSpacerItem(gap_);

    right_ = new QWidget(header_);
    rightRow_ = new QHBoxLayout(right_);
    rightRow_->setContentsMargins(0, 0, 0, 0);
    rightRow_->setSpacing(6);
    rightRow_->addStretch(1);
    NotchModel* model = &model_;
    close_ = new CircleButton(
        "chevron.up", secondary(), 0.1, QStringLiteral("Close"), [model] { model->collapse(); }, right_);
    rightRow_->addWidget(close_);
    row->addWidget(right_, 0, Qt::AlignVCenter);
    row->addStretch(1);
}

void NotchOpenPanel::updateHeader() {
    const NotchOpenContent& c = inputs_.content;
    header_->setFixedSize(whole(inputs_.innerWidth), whole(c.headerHeight));
    left_->setFixedWidth(whole(c.sideWidth));
    right_->setFixedWidth(whole(c.sideWidth));
    if (gap_->sizeHint().width() != whole(c.gapWidth)) {
        gap_->changeSize(whole(c.gapWidth), 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
        header_->layout()->invalidate();
    }

    NotchModel* model = &model_;
    if (leading_ != c.leading) {
        // The button that changed what the header shows may still be handling its click.
        for (QWidget* gone : {back_, static_cast<QWidget*>(agentsPill_), static_cast<QWidget*>(healthPill_)})
            viewkit::retire(gone);
        back_ = nullptr;
        agentsPill_ = healthPill_ = nullptr;
        switch (c.leading) {
            case NotchOpenContent::Leading::back:
                back_ = new BackButton(
                    [model] {
                        model->withAnimation(NotchMotion::slide(), [model] { model->showingSettings = false; });
                    },
                    left_);
                leftRow_->insertWidget(0, back_);
                back_->show();
                break;
            case NotchOpenContent::Leading::tabs: {
                const auto select = select_;
                const auto pill = [&](const QString& title, const char* icon, NotchModel::Tab tab) {
                    return new TabPill(
                        title, icon, std::nullopt, false,
                        [select, tab] {
                            if (select) select(tab);
                        },
                        left_);
                };
                agentsPill_ = pill(QStringLiteral("Agents"), "sparkles", NotchModel::Tab::agents);
                healthPill_ = pill(QStringLiteral("Health"), "waveform.path.ecg", NotchModel::Tab::health);
                leftRow_->insertWidget(0, agentsPill_);
                leftRow_->insertWidget(1, healthPill_);
                agentsPill_->show();
                healthPill_->show();
                break;
            }
            case NotchOpenContent::Leading::none: break;
        }
        leading_ = c.leading;
    }
    if (agentsPill_ && healthPill_) {
        agentsPill_->setSelected(inputs_.tab == NotchModel::Tab::agents);
        healthPill_->setSelected(inputs_.tab == NotchModel::Tab::health);
        healthPill_->setDotColour(healthColour(inputs_.health));
    }

    if (c.settingsButton && !gear_) {
        gear_ = new CircleButton(
            "gearshape.fill", secondary(), 0.1, QStringLiteral("Settings"),
            [model] {
                model->withAnimation(NotchMotion::slide(),
                                     [model] { model->showingSettings = !model->showingSettings.get(); });
            },
            right_);
        rightRow_->insertWidget(1, gear_);  // after the spacer, before the close button
        // Accessibility reads the buttons in the order of the group's children: the close
        // button, made first, goes back to the end, where it stands on screen.
        close_->raise();
        gear_->show();
    } else if (!c.settingsButton && gear_) {
        viewkit::retire(gear_);
        gear_ = nullptr;
    }
    if (gear_) {
        const bool on = model_.showingSettings.get();
        gear_->setLook(on ? QColor(Qt::white) : secondary(), on ? 0.2 : 0.1);
    }
}

void NotchOpenPanel::rebuildApprovalSlot(const Inputs& previous) {
    const bool keepView = approvalView_ && previous.content.approval == NotchOpenContent::Approval::view &&
                          inputs_.content.approval == NotchOpenContent::Approval::view &&
                          previous.innerWidth == inputs_.innerWidth;
    // The slot redraws also inside the delivery of a pointer event (the hover rule's redraw):
    // what it held leaves the view now and is freed on a later turn.
    if (!keepView && approvalView_) {
        viewkit::retire(approvalView_);
        approvalView_ = nullptr;
    }
    viewkit::retire(notice_);
    notice_ = nullptr;
    switch (inputs_.content.approval) {
        case NotchOpenContent::Approval::view: {
            if (keepView || !approvals_) break;
            QPointer<NotchOpenPanel> self(this);
            auto after = [self](double seconds, std::function<void()> work) {
                if (!self) return;
                const auto delay = std::chrono::duration_cast<platform::dispatch::MainQueue::Duration>(
                    std::chrono::duration<double>(std::clamp(seconds, 0.0, 3600.0)));
                self->env_.main.asyncAfter(delay, [self, work = std::move(work)] {
                    if (!self) return;
                    work();
                    if (self->env_.focusMoved) self->env_.focusMoved();
                });
            };
            approvalView_ = new NotchApprovalView(store_, *approvals_, whole(inputs_.innerWidth), env_.frames,
                                                  env_.ticker, std::move(after), this);
            column_->insertWidget(1, approvalView_);
            break;
        }
        case NotchOpenContent::Approval::notice: {
            ApprovalStore* store = &store_;
            notice_ = new NoticeRow(
                QString::fromStdString(inputs_.notice.value_or(std::string())),
                [store] { store->notice = std::nullopt; }, this);
            column_->insertWidget(1, notice_);
            break;
        }
        case NotchOpenContent::Approval::none: break;
    }
}

void NotchOpenPanel::rebuildContentSlot(std::optional<viewkit::Animation> animation) {
    // The page being left may still be handling the click that left it.
    if (contentSlot_ && animation)
        leave(contentSlot_, settingsPage_ != nullptr, *animation);
    else
        viewkit::retire(contentSlot_);
    contentSlot_ = nullptr;
    settingsPage_ = nullptr;
    pager_ = nullptr;
    agentPanel_ = nullptr;
    healthPanel_ = nullptr;

    QWidget* page = nullptr;
    bool fromTrailing = false;
    switch (inputs_.content.body) {
        case NotchOpenContent::Body::settings: {
            NotchModel* model = &model_;
            // Closes the panel, then turns the notch off (the controller's exit to the menu bar).
            auto exit = [model] {
                model->collapse();
                if (model->exitToMenuBar) model->exitToMenuBar();
            };
            settingsPage_ = new NotchSettingsPanel(*model_.settings, std::move(exit),
                                                   NotchSettingsPanel::Environment{env_.urls, env_.quit}, env_.frames);
            page = settingsPage_;
            fromTrailing = true;
            break;
        }
        case NotchOpenContent::Body::tabs: {
            QPointer<NotchOpenPanel> self(this);
            FocusHost focus = [self](const SessionHost& host) {
                if (self) self->focusHost(host);
            };
            agentPanel_ = new AgentPanel(agents_.agents, agentsStatsWidth, agentsSpacing, agentsCardHeight,
                                         std::move(focus), NotchCardEnvironment{env_.frames, env_.clock, {}});
            healthPanel_ = new HealthPanel(poller_);
            pager_ = new TabPager(inputs_.tab == NotchModel::Tab::health ? 1 : 0, pagerWidth, agentPanel_, healthPanel_,
                                  env_.frames);
            page = pager_;
            break;
        }
        case NotchOpenContent::Body::none: return;
    }
    contentSlot_ = new ContentSlot(page, whole(inputs_.innerWidth), fromTrailing, animation, env_.frames, this);
    column_->addWidget(contentSlot_);
    contentSlot_->show();
}

void NotchOpenPanel::leave(ContentSlot* slot, bool toTrailing, const viewkit::Animation& animation) {
    viewkit::retire(leaving_);
    leaving_ = nullptr;
    departure_.set(1.0);
    departure_.set(0.0, animation);
    // Out of the column (what comes next takes its place at once), drawn where it stood, behind
    // what comes, and no longer taking clicks.
    column_->removeWidget(slot);
    slot->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    slot->lower();
    leaving_ = slot;
    leavingFrom_ = slot->pos();
    leavingToTrailing_ = toTrailing;
    placeLeaving();
}

double NotchOpenPanel::leavingOpacity() const { return leaving_ ? std::clamp(departure_.value(), 0.0, 1.0) : 0.0; }

int NotchOpenPanel::leavingShift() const { return leaving_ ? leaving_->x() - leavingFrom_.x() : 0; }

void NotchOpenPanel::placeLeaving() {
    if (!leaving_) return;
    if (!departure_.animating()) {
        viewkit::retire(leaving_);
        leaving_ = nullptr;
        return;
    }
    const double stays = std::clamp(departure_.value(), 0.0, 1.0);
    const int shift = leavingToTrailing_ ? whole((1.0 - stays) * leaving_->width()) : 0;
    leaving_->move(leavingFrom_.x() + shift, leavingFrom_.y());
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(leaving_->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(leaving_);
        leaving_->setGraphicsEffect(effect);
    }
    effect->setOpacity(stays);
}

void NotchOpenPanel::focusHost(const SessionHost& host) {
    if (env_.workspace) env_.workspace->activate(static_cast<pid_t>(host.pid));
    model_.collapse();
}

}  // namespace velko::agent
