#include "Notch/NotchClosedStrip.hpp"

#include "Notch/NotchModel.hpp"
#include "Notch/NotchView.hpp"

#include <velko/viewkit/Widgets.hpp>

#include <QHBoxLayout>

#include <algorithm>
#include <cmath>

namespace velko::agent {
namespace {

QColor accentColour() {
    return QColor::fromRgbF(float(NTok::accent.red), float(NTok::accent.green), float(NTok::accent.blue),
                            float(NTok::accent.opacity));
}

int points(double value) {
    return std::isfinite(value) ? static_cast<int>(std::ceil(std::clamp(value, 0.0, 100000.0))) : 0;
}

// AgentRuntime's equality leaves the display name out.
bool sameNames(const std::vector<AgentRuntime>& a, const std::vector<AgentRuntime>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const AgentRuntime& x, const AgentRuntime& y) { return x.name == y.name; });
}

}  // namespace

ClosedStrip::ClosedStrip(platform::dispatch::MainQueue& main, const platform::clock::Clock& clock,
                         viewkit::FrameClock& frames, QWidget* parent)
    : QWidget(parent), main_(main), clock_(clock), window_(new QWidget(this)), offset_(frames, 0.0) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString());
    setAccessibleDescription(QString());
    window_->setAttribute(Qt::WA_TransparentForMouseEvents);
    moved_ = offset_.onChange([this] { place(); });
}

ClosedStrip::~ClosedStrip() { ++*generation_; }

void ClosedStrip::setInput(Input input) {
    if (input == input_) return;
    const bool contentChanged = input.runtimes != input_.runtimes || !sameNames(input.runtimes, input_.runtimes) ||
                                input.highlight != input_.highlight || input.width != input_.width ||
                                input.stripHeight != input_.stripHeight;
    const bool widthChanged = input.width != input_.width;
    input_ = std::move(input);
    if (contentChanged) rebuild();
    if (widthChanged) offset_.set(page_ * input_.width);  // a page is one width: no slide for a resize
    updateGeometry();
    tick(true);
}

void ClosedStrip::rebuild() {
    delete track_;
    countViews_.clear();
    track_ = new QWidget(window_);
    track_->setAttribute(Qt::WA_TransparentForMouseEvents);
    const int width = points(input_.width), height = points(input_.stripHeight);
    const int pageCount = pages();
    for (int i = 0; i < pageCount; ++i) {
        auto* page = new QWidget(track_);
        page->setGeometry(i * width, 0, width, height);
        auto* row = new QHBoxLayout(page);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(static_cast<int>(tileSpacing));
        row->addStretch(1);
        const auto [first, last] = ClosedStripPaging::range(i, input_.runtimes.size());
        for (std::size_t k = first; k < last; ++k) {
            const AgentRuntime& runtime = input_.runtimes[k];
            auto* tile = new QWidget(page);
            auto* group = new QHBoxLayout(tile);
            group->setContentsMargins(0, 0, 0, 0);
            group->setSpacing(static_cast<int>(countSpacing));
            group->addWidget(new BrandTile(runtime.harness, QString::fromStdString(runtime.name), tileSize, tile), 0,
                             Qt::AlignVCenter);
            const bool accent = input_.highlight && runtime.working() >= 1;
            auto* count = new viewkit::TextView(QString::number(static_cast<qulonglong>(runtime.sessions.size())),
                                                {11, viewkit::Weight::semibold, viewkit::Design::standard, true},
                                                accent ? accentColour() : QColor(Qt::white), tile);
            group->addWidget(count, 0, Qt::AlignVCenter);
            countViews_.push_back(count);
            row->addWidget(tile, 0, Qt::AlignVCenter);
        }
        row->addStretch(1);
    }
    track_->resize(std::max(1, pageCount * width), std::max(1, height));
    track_->show();
    place();
}

void ClosedStrip::place() {
    window_->setGeometry(0, 0, points(input_.width), points(input_.stripHeight));
    if (track_) track_->move(static_cast<int>(std::lround(-offset_.value())), 0);
}

void ClosedStrip::tick(bool animated) {
    const std::uint64_t generation = ++*generation_;
    const auto now = clock_.wallNow();
    const int shown = ClosedStripPaging::page(input_.hoverStarted, now, pages());
    if (shown != page_) {
        page_ = shown;
        if (animated) {
            offset_.set(page_ * input_.width, NotchMotion::slide());
        } else {
            offset_.set(page_ * input_.width);
        }
    }
    const auto next = ClosedStripPaging::nextTick(input_.hoverStarted, now, pages());
    if (!next) return;
    std::weak_ptr<std::uint64_t> alive = generation_;
    main_.asyncAfter(std::chrono::duration_cast<platform::dispatch::MainQueue::Duration>(*next - now),
                     [this, alive, generation] {
                         const auto current = alive.lock();
                         if (current && *current == generation) tick(true);
                     });
}

std::vector<std::pair<QString, bool>> ClosedStrip::counts() const {
    std::vector<std::pair<QString, bool>> out;
    for (const auto* view : countViews_) out.emplace_back(view->text(), view->colour() == accentColour());
    return out;
}

QSize ClosedStrip::sizeHint() const {
    const double height = input_.stripHeight + (input_.stripHeight > 0 ? bottomPadding : 0);
    return {points(input_.width), points(height)};
}

}  // namespace velko::agent
