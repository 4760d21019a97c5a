#include "Notch/NotchAgentsTab.hpp"

#include "Notch/NotchView.hpp"

#include <velko/viewkit/Symbols.hpp>
#include <velko/viewkit/Widgets.hpp>

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace velko::agent {

using viewkit::Weight;
using namespace notch;

namespace {

// The height a widget takes at a width: what its layout asks for, within the widget's own
// minimum and maximum (a page of fixed height keeps it even when its layout asks for less).
int heightAt(const QWidget* w, int width) {
    const int wanted = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
    return std::clamp(wanted, w->minimumHeight(), std::max(w->minimumHeight(), w->maximumHeight()));
}

int heightOf(const QWidget* w) {
    if (!w) return 0;
    return heightAt(w, w->width() > 0 ? w->width() : w->sizeHint().width());
}

void setOpacity(QWidget* w, std::optional<double> opacity) {
    if (!w) return;
    if (!opacity) {
        w->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(w);
        w->setGraphicsEffect(effect);
    }
    effect->setOpacity(std::clamp(*opacity, 0.0, 1.0));
}

}  // namespace

// MARK: pager

void PageHeightKey::reduce(Value& value, const Value& next) {
    for (const auto& [index, height] : next) value[index] = height;
}

TabPager::TabPager(int selected, int width, QWidget* first, QWidget* second, viewkit::FrameClock& clock,
                   QWidget* parent)
    : QWidget(parent),
      selected_(selected == 1 ? 1 : 0),
      width_(std::max(width, 1)),
      first_(first),
      second_(second),
      offset_(clock, -static_cast<double>(selected_) * std::max(width, 1)),
      height_(clock, 0.0) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedWidth(width_);
    for (QWidget* page : {first_, second_}) {
        page->setParent(this);
        page->installEventFilter(this);
    }
    moved_ = offset_.onChange([this] { place(); });
    grown_ = height_.onChange([this] {
        setFixedHeight(std::max(0, static_cast<int>(std::lround(height_.value()))));
        place();
    });
    measure();
}

double TabPager::targetHeight() const {
    const auto it = heights_.find(selected_);
    return it == heights_.end() ? 0.0 : it->second;
}

void TabPager::measure() {
    PageHeightKey::Value heights = PageHeightKey::defaultValue();
    PageHeightKey::reduce(heights, {{0, double(heightAt(first_, width_))}});
    PageHeightKey::reduce(heights, {{1, double(heightAt(second_, width_))}});
    heights_ = std::move(heights);
    // A page that grew or shrank on its own takes the pager along at once; a change of tab
    // animates through setSelected.
    if (height_.target() != targetHeight() || !height_.animating()) height_.set(targetHeight());
    place();
}

void TabPager::setSelected(int selected, std::optional<viewkit::Animation> animation) {
    selected_ = selected == 1 ? 1 : 0;
    offset_.set(-static_cast<double>(selected_) * width_, animation);
    height_.set(targetHeight(), animation);
}

QSize TabPager::sizeHint() const { return {width_, std::max(0, static_cast<int>(std::lround(height_.value())))}; }

bool TabPager::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) measure();
    return QWidget::event(event);
}

bool TabPager::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == first_ || watched == second_) && event->type() == QEvent::LayoutRequest) {
        // Measured after the page's own layout has handled the request.
        QMetaObject::invokeMethod(
            this, [this] { measure(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void TabPager::resizeEvent(QResizeEvent*) { place(); }

void TabPager::place() {
    // The offset is clamped to the row before it becomes a pixel position.
    const double x = std::clamp(offset_.value(), -static_cast<double>(width_), 0.0);
    const int dx = static_cast<int>(std::lround(x));
    const auto h = [this](int index) {
        return static_cast<int>(std::lround(heights_.count(index) ? heights_.at(index) : 0.0));
    };
    first_->setGeometry(dx, 0, width_, h(0));
    second_->setGeometry(dx + width_, 0, width_, h(1));
}

// MARK: tiles and dots

StatTile::StatTile(int value, const QString& label, bool accentOn, QWidget* parent)
    : Plate(Fill::rounded(tile(), 12), parent), valueColour_(accentOn && value >= 1 ? accent() : QColor(Qt::white)) {
    setObjectName("stat:" + label);
    auto* v = vstack(this, 0, QMargins(10, 6, 10, 6));
    v->addWidget(text(QString::number(value), digits(sys(17, Weight::semibold)), valueColour_));
    // Shown as it is, in upper case (a text from the tab, not a key looked up).
    auto* caption = text(label.toUpper(), sys(8.5, Weight::semibold), secondary());
    caption->setTracking(0.5);
    v->addWidget(caption);
}

PageDots::PageDots(int count, int current, QWidget* parent)
    : QWidget(parent), count_(std::max(count, 0)), current_(current) {
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName("dots");
    setFixedSize(std::max(0, count_ * 4 + (count_ - 1) * 3), 4 + 2);
}

void PageDots::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < count_; ++i) {
        p.setBrush(white(i == current_ ? 0.8 : 0.22));
        p.drawEllipse(QRectF(i * 7.0, 2.0, 4.0, 4.0));
    }
}

// MARK: agents tab

AgentPanel::AgentPanel(platform::Observable<std::vector<LocalAgent>>& agents, double statsWidth, double spacing,
                       double cardHeight, FocusHost focus, NotchCardEnvironment env, QWidget* parent)
    : QWidget(parent),
      agents_(agents),
      statsWidth_(statsWidth),
      spacing_(spacing),
      cardHeight_(cardHeight),
      focus_(std::move(focus)),
      env_(std::move(env)),
      stripOffset_(env_.frames, 0.0),
      slide_(env_.frames, 0.0) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Each host's icon is read once for as long as the tab lives, not again with every scan.
    env_.icons = NotchCardEnvironment::readOnce(std::move(env_.icons));
    auto* h = hstack(this, static_cast<int>(AgentPaging::columnGap));
    statsColumn_ = new QWidget;
    statsColumn_->setObjectName("stats");
    statsColumn_->setFixedWidth(static_cast<int>(std::lround(statsWidth_)));
    vstack(statsColumn_, 6);
    h->addWidget(statsColumn_, 0, Qt::AlignTop);
    right_ = new QWidget;
    right_->setObjectName("right");
    right_->setFixedWidth(static_cast<int>(std::lround(AgentPaging::rowWidth - statsWidth_ - AgentPaging::columnGap)));
    h->addWidget(right_, 0, Qt::AlignTop);
    h->addStretch(1);
    stripMoved_ = stripOffset_.onChange([this] { placeStrip(); });
    slid_ = slide_.onChange([this] { placeSlide(); });
    observation_ = std::make_unique<viewkit::Observation>(this, [this] { rebuild(); });
    observation_->on(agents_);
    rebuild();
}

AgentPanel::~AgentPanel() = default;

void AgentPanel::rebuild() {
    auto runtimes = AgentRuntime::group(*agents_);
    if (content_ && runtimes == runtimes_ && agentStats(*agents_) == stats_) return;
    runtimes_ = std::move(runtimes);
    if (!content_ || agentStats(*agents_) != stats_) rebuildStats();
    const AgentRuntime* detail = nullptr;
    const Showing next = wanted(&detail);
    if (!content_ || next != showing_) {
        showRight(Transition::none);
        return;
    }
    // The same page: what it shows is updated where it stands.
    if (showing_ == Showing::detail) {
        auto* page = qobject_cast<RuntimeDetail*>(content_.data());
        if (!page || page->harness() != detail->harness) {
            showRight(Transition::none);
            return;
        }
        page->update(*detail);
    } else if (showing_ == Showing::cards) {
        updateCards();
    }
    placeSlide();
}

AgentPanel::Showing AgentPanel::wanted(const AgentRuntime** detail) const {
    *detail = nullptr;
    if (agents_->empty()) return Showing::empty;
    if (open_)
        for (const auto& r : runtimes_)
            if (r.harness == *open_) {
                *detail = &r;
                return Showing::detail;
            }
    return Showing::cards;
}

void AgentPanel::rebuildStats() {
    stats_ = agentStats(*agents_);
    auto* v = static_cast<QVBoxLayout*>(statsColumn_->layout());
    while (QLayoutItem* item = v->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    v->addWidget(new StatTile(stats_.sessions, qs(stats_.sessionsLabel), false));
    v->addWidget(new StatTile(stats_.working, QStringLiteral("Working"), true));
    v->addWidget(new StatTile(stats_.projects, QStringLiteral("Projects"), false));
}

void AgentPanel::openRuntime(const std::string& harness) {
    open_ = harness;
    showRight(Transition::fromTrailing);
}

void AgentPanel::back() {
    open_.reset();
    showRight(Transition::fromLeading);
}

void AgentPanel::showRight(Transition transition) {
    const AgentRuntime* detail = nullptr;
    showing_ = wanted(&detail);
    QWidget* next = nullptr;
    window_ = nullptr;
    strip_ = nullptr;
    cards_.clear();
    next_ = nullptr;
    switch (showing_) {
        case Showing::empty: next = emptyState(); break;
        case Showing::detail:
            next = new RuntimeDetail(
                *detail, [this] { back(); }, focus_, env_);
            break;
        case Showing::cards: next = cards(); break;
    }
    next->setParent(right_);
    next->setFixedWidth(right_->width());
    viewkit::retire(leaving_);
    arranging_ = true;
    if (transition == Transition::none || !content_) {
        viewkit::retire(content_);
        transition_ = Transition::none;
        slide_.set(0.0);
    } else {
        leaving_ = content_.data();
        transition_ = transition;
        slide_.set(1.0);
        slide_.set(0.0, viewkit::Animation{NotchMotion::slide()});
    }
    content_ = next;
    arranging_ = false;
    next->show();
    placeSlide();
}

void AgentPanel::placeSlide() {
    if (arranging_ || !content_) return;
    const double w = right_->width();
    const double p = slide_.value();  // 1 at the start of a transition, 0 at its end
    const bool moving = slide_.animating() && transition_ != Transition::none;
    const double sign = transition_ == Transition::fromLeading ? -1.0 : 1.0;
    const int contentHeight = heightOf(content_);
    int height = contentHeight;
    content_->setGeometry(static_cast<int>(std::lround(moving ? sign * p * w : 0.0)), 0, right_->width(),
                          contentHeight);
    if (moving && leaving_) {
        const int leavingHeight = heightOf(leaving_);
        leaving_->setGeometry(static_cast<int>(std::lround(-sign * (1.0 - p) * w)), 0, right_->width(), leavingHeight);
        height = std::max(height, leavingHeight);
        setOpacity(content_, 1.0 - std::clamp(p, 0.0, 1.0));
        setOpacity(leaving_, std::clamp(p, 0.0, 1.0));
    } else {
        viewkit::retire(leaving_);
        leaving_ = nullptr;
        transition_ = Transition::none;
        setOpacity(content_, std::nullopt);
    }
    if (right_->height() != height) {
        right_->setFixedHeight(height);
        updateGeometry();
    }
}

QWidget* AgentPanel::emptyState() {
    auto* w = new QWidget;
    w->setObjectName("empty");
    w->setAttribute(Qt::WA_TranslucentBackground);
    w->setMinimumHeight(static_cast<int>(std::ceil(cardHeight_)));
    auto* v = vstack(w, 6);
    v->addStretch(1);
    v->addWidget(new viewkit::SymbolView("moon.zzz", 18, Weight::regular, secondary()), 0, Qt::AlignHCenter);
    v->addWidget(text(QStringLiteral("No agents running on this computer"), sys(12, Weight::medium), Qt::white), 0,
                 Qt::AlignHCenter);
    v->addWidget(text(QStringLiteral("Claude Code, Cursor, Codex and others appear here the moment they start."),
                      sys(10), secondary()),
                 0, Qt::AlignHCenter);
    v->addStretch(1);
    w->setFixedHeight(std::max(w->minimumHeight(), v->sizeHint().height()));
    return w;
}

QWidget* AgentPanel::cards() {
    paging_ = AgentPaging::of(runtimes_, page_, statsWidth_, spacing_);
    auto* box = new QWidget;
    box->setObjectName("cards");
    box->setAttribute(Qt::WA_TranslucentBackground);
    const int cardHeight = static_cast<int>(std::lround(cardHeight_));
    auto* h = hstack(box, static_cast<int>(std::lround(spacing_)));
    window_ = new QWidget;  // shows the current page of the row and clips the rest
    window_->setObjectName("cardsWindow");
    strip_ = new QWidget(window_);
    strip_->setObjectName("cardsRow");
    for (const auto& runtime : runtimes_) {
        const std::string harness = runtime.harness;
        cards_.push_back(new RuntimeCard(
            runtime, [this, harness] { openRuntime(harness); }, strip_));
    }
    placeCards();
    h->addWidget(window_, 0, Qt::AlignTop);
    if (paging_.nextTile) {
        next_ = static_cast<PlainButton*>(nextTileFor(runtimes_));
        h->addWidget(next_, 0, Qt::AlignTop);
    }
    h->addStretch(1);
    stripOffset_.set(paging_.offset);
    placeStrip();
    box->setFixedHeight(cardHeight);
    return box;
}

void AgentPanel::placeCards() {
    const int cardHeight = static_cast<int>(std::lround(cardHeight_));
    window_->setFixedSize(static_cast<int>(std::lround(paging_.row)), cardHeight);
    const double pitch = paging_.cardWidth + spacing_;
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        const int x = static_cast<int>(std::lround(static_cast<double>(i) * pitch));
        const int right = static_cast<int>(std::lround(static_cast<double>(i) * pitch + paging_.cardWidth));
        cards_[i]->setGeometry(x, 0, right - x, cardHeight);
    }
    strip_->resize(static_cast<int>(std::ceil(cards_.size() * pitch)), cardHeight);
}

void AgentPanel::updateCards() {
    // Every tool keeps its card (matched by harness); new tools get one, the cards of tools
    // that quit leave.
    std::vector<RuntimeCard*> cards;
    for (const auto& runtime : runtimes_) {
        const auto kept = std::find_if(cards_.begin(), cards_.end(),
                                       [&](const RuntimeCard* c) { return c && c->harness() == runtime.harness; });
        if (kept != cards_.end()) {
            (*kept)->update(runtime);
            cards.push_back(*kept);
            *kept = nullptr;
            continue;
        }
        const std::string harness = runtime.harness;
        auto* card = new RuntimeCard(
            runtime, [this, harness] { openRuntime(harness); }, strip_);
        card->show();
        cards.push_back(card);
    }
    for (RuntimeCard* gone : cards_) viewkit::retire(gone);
    cards_ = std::move(cards);
    paging_ = AgentPaging::of(runtimes_, page_, statsWidth_, spacing_);
    placeCards();
    updateNextTile();
    // A slide under way goes on; a page that no longer exists gives way to the last one at once.
    if (stripOffset_.target() != paging_.offset) stripOffset_.set(paging_.offset);
    placeStrip();
}

AgentPanel::TileKey AgentPanel::tileKey() const {
    std::vector<std::string> tools;
    for (std::size_t i : paging_.upcoming)
        if (i < runtimes_.size()) tools.push_back(runtimes_[i].harness + '\n' + runtimes_[i].name);
    return {paging_.remaining, paging_.plus, paging_.help, paging_.label, paging_.dots, paging_.current, tools};
}

void AgentPanel::updateNextTile() {
    if (!paging_.nextTile) {
        viewkit::retire(next_);
        next_ = nullptr;
        return;
    }
    // The tile is drawn afresh only when what it tells changes.
    if (next_ && tileKey() == tileKey_) return;
    auto* fresh = static_cast<PlainButton*>(nextTileFor(runtimes_));
    swapIn(static_cast<QBoxLayout*>(window_->parentWidget()->layout()), next_, fresh, 1, Qt::AlignTop);
    next_ = fresh;
}

QWidget* AgentPanel::nextTileFor(const std::vector<AgentRuntime>& runtimes) {
    tileKey_ = tileKey();
    auto* tileButton = new PlainButton([this] { nextPage(); }, Fill::rounded(tile(), 14));
    tileButton->setObjectName("nextTile");
    tileButton->setFixedSize(static_cast<int>(AgentPaging::nextTileWidth), static_cast<int>(std::lround(cardHeight_)));
    tileButton->describe(qs(paging_.label), qs(paging_.help));
    auto* v = vstack(tileButton, 5);
    v->addStretch(1);
    if (paging_.remaining < 1) {
        v->addWidget(new viewkit::SymbolView("chevron.left", 12, Weight::bold, secondary()), 0, Qt::AlignHCenter);
        v->addWidget(text(QStringLiteral("Start"), sys(10, Weight::semibold), secondary()), 0, Qt::AlignHCenter);
    } else {
        for (std::size_t i : paging_.upcoming)
            v->addWidget(new BrandTile(runtimes[i].harness, qs(runtimes[i].name), 20), 0, Qt::AlignHCenter);
        v->addWidget(text(paging_.plus, sys(11, Weight::semibold), secondary()), 0, Qt::AlignHCenter);
    }
    v->addWidget(new PageDots(paging_.dots, paging_.current), 0, Qt::AlignHCenter);
    v->addStretch(1);
    return tileButton;
}

void AgentPanel::nextPage() {
    if (!strip_) return;
    page_ = Carousel::next(paging_.current, paging_.count, AgentPaging::perPage);
    paging_ = AgentPaging::of(runtimes_, page_, statsWidth_, spacing_);
    stripOffset_.set(paging_.offset, viewkit::Animation{NotchMotion::slide()});
    // The tile tells of the page after the new one.
    if (next_) {
        auto* fresh = static_cast<PlainButton*>(nextTileFor(runtimes_));
        swapIn(static_cast<QBoxLayout*>(next_->parentWidget()->layout()), next_, fresh, 1, Qt::AlignTop);
        next_ = fresh;
    }
}

void AgentPanel::placeStrip() {
    if (!strip_) return;
    strip_->move(static_cast<int>(std::lround(stripOffset_.value())), 0);
}

}  // namespace velko::agent
