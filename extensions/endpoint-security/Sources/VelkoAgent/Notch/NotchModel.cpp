#include "Notch/NotchModel.hpp"

namespace velko::agent {
namespace {

bool readBool(const platform::preferences::Preferences& defaults, const char* key, bool fallback) {
    return defaults.boolean(key).value_or(fallback);
}

}  // namespace

// MARK: settings

NotchSettings::NotchSettings(platform::preferences::Preferences& defaults)
    : defaults(defaults),
      showAgents(readBool(defaults, showAgentsKey, true)),
      highlightWorking(readBool(defaults, highlightWorkingKey, true)),
      openOnHover(readBool(defaults, openOnHoverKey, false)) {
    // Subscribed before any view, so each assignment is stored before the views hear of it.
    const auto writer = [this](const char* key) {
        return [this, key](const bool& value) { this->defaults.setBoolean(key, value); };
    };
    writeShowAgents_ = showAgents.subscribe(writer(showAgentsKey));
    writeHighlightWorking_ = highlightWorking.subscribe(writer(highlightWorkingKey));
    writeOpenOnHover_ = openOnHover.subscribe(writer(openOnHoverKey));
}

// MARK: motion

const viewkit::Spring& NotchMotion::open() {
    static const viewkit::Spring s{0.46, 0.8, 0};
    return s;
}
const viewkit::Spring& NotchMotion::close() {
    static const viewkit::Spring s{0.4, 1.0, 0};
    return s;
}
const viewkit::Spring& NotchMotion::slide() {
    static const viewkit::Spring s{0.38, 0.9, 0};
    return s;
}
const viewkit::Spring& NotchMotion::peek() {
    static const viewkit::Spring s{0.3, 0.7, 0};
    return s;
}
const viewkit::Spring& NotchMotion::settle() {
    static const viewkit::Spring s{0.3, 0.86, 0};
    return s;
}

// MARK: model

std::optional<NotchModel::Tab> NotchModel::tabFromRawValue(std::string_view raw) {
    if (raw == "agents") return Tab::agents;
    if (raw == "health") return Tab::health;
    return std::nullopt;
}

const char* NotchModel::rawValue(Tab tab) { return tab == Tab::agents ? "agents" : "health"; }

NotchModel::NotchModel(platform::dispatch::MainQueue& main, platform::preferences::Preferences& defaults,
                       const platform::clock::Clock& clock, std::shared_ptr<NotchSettings> settings)
    : settings(settings ? std::move(settings) : std::make_shared<NotchSettings>(defaults)),
      main_(main),
      clock_(clock) {}

NotchModel::~NotchModel() { *alive_ = false; }

void NotchModel::setExpanded(bool open) {
    if (open == expanded.get()) return;
    if (open) {
        withAnimation(NotchMotion::open(), [&] { expanded = true; });
    } else {
        showingSettings = false;
        withAnimation(NotchMotion::close(), [&] { expanded = false; });
    }
}

void NotchModel::open(Tab t) {
    tab = t;
    showingSettings = false;
    openedByHover = false;
    setExpanded(true);
}

void NotchModel::cancelHoverWork() {
    if (hoverWork_) *hoverWork_ = true;
    hoverWork_.reset();
}

void NotchModel::collapse() {
    cancelHoverWork();
    openedByHover = false;
    setExpanded(false);
}

void NotchModel::hover(bool inside) {
    if (inside == hovering.get()) return;
    hoverStarted = inside ? std::optional(clock_.wallNow()) : std::nullopt;
    withAnimation(NotchMotion::peek(), [&] { hovering = inside; });
    if (!settings->openOnHover.get()) return;

    cancelHoverWork();
    auto cancelled = std::make_shared<bool>(false);
    hoverWork_ = cancelled;
    std::weak_ptr<bool> alive = alive_;
    main_.asyncAfter(inside ? hoverOpenDelay : hoverCloseDelay, [this, alive, cancelled, inside] {
        auto live = alive.lock();
        if (!live || !*live || *cancelled) return;
        if (hoverWork_ == cancelled) hoverWork_.reset();
        if (inside) {
            if (expanded.get()) return;
            openedByHover = true;
            setExpanded(true);
        } else if (openedByHover) {
            collapse();
        }
    });
}

}  // namespace velko::agent
