#include "Notch/NotchController.hpp"

#include "ApprovalViews/ApprovalViewBinding.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QRegion>
#include <QScreen>
#include <QTextEdit>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace velko::agent {
namespace {

std::set<std::string> idsOf(const std::vector<ApprovalItem>& items) {
    std::set<std::string> ids;
    for (const auto& item : items) ids.insert(item.id);
    return ids;
}

QRect pixelRect(const platform::graphics::Rect& r) {
    return {static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
            static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height))};
}

}  // namespace

// MARK: panel

NotchPanel::NotchPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::NoDropShadowWindowHint) {
    // Before the native window exists, so that it gets a visual with alpha.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Velko"));
    create();
    if (QWindow* window = windowHandle()) window->installEventFilter(this);
    compositing_ = X11Compositing::make();
    translucentOutline_ = translucent();
    if (compositing_) QObject::connect(compositing_.get(), &X11Compositing::changed, this, [this] { applyOutline(); });
    // The keyboard is given back once no text field in the panel has the focus.
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (acceptsFocus_ && !(now && isAncestorOf(now) && isTextField(now))) resignKey();
    });
}

NotchPanel::~NotchPanel() {
    // A panel closed while it is the active window hands the focus on from inside QWidget's own
    // destructor, when nothing of the panel is left to ask.
    QObject::disconnect(focusWatch_);
}

bool NotchPanel::isTextField(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (const auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return !plain->isReadOnly();
        if (const auto* rich = qobject_cast<const QTextEdit*>(w)) return !rich->isReadOnly();
        if (const auto* line = qobject_cast<const QLineEdit*>(w)) return !line->isReadOnly();
        if (w->isWindow()) break;
    }
    return false;
}

void NotchPanel::orderFrontRegardless() {
    // The window manager reads these when the window is mapped, and forgets them when it is
    // withdrawn.
    if (!isVisible()) {
        if (QWindow* window = windowHandle()) X11Panel::markOnEveryWorkspace(*window);
    }
    show();
    raise();
}

void NotchPanel::orderOut() {
    resignKey();
    hide();
}

void NotchPanel::setFrame(const QRect& frame) { setGeometry(frame); }

void NotchPanel::setAcceptsFocus(bool accepts) {
    acceptsFocus_ = accepts;
    if (QWindow* window = windowHandle()) window->setFlag(Qt::WindowDoesNotAcceptFocus, !accepts);
}

bool NotchPanel::acceptsFocus() const { return acceptsFocus_; }

void NotchPanel::takeKeyIfNeeded() {
    if (!isVisible() || !isTextField(focusWidget())) return;
    setAcceptsFocus(true);
    activateWindow();
}

void NotchPanel::resignKey() {
    if (acceptsFocus_) setAcceptsFocus(false);
}

void NotchPanel::setOutline(const QPainterPath& shape, const QRect& withShadow) {
    shape_ = shape;
    withShadow_ = withShadow;
    applyOutline();
}

bool NotchPanel::translucent() const { return !compositing_ || compositing_->active(); }

void NotchPanel::applyOutline() {
    const bool translucent = this->translucent();
    const QRegion region = translucent ? QRegion(withShadow_) : pixelRegion(shape_);
    if (region != region_) {
        region_ = region;
        setMask(region);
    }
    // A compositor started or stopped. A window's new mask repaints nothing, and the margin it
    // now uncovers would show what was last drawn there (the X server keeps the pixels of a
    // larger shape of before) until something else repaints it: the whole window is drawn again.
    if (translucent != translucentOutline_) {
        translucentOutline_ = translucent;
        update();
    }
}

bool NotchPanel::eventFilter(QObject* watched, QEvent* event) {
    // A press on a text field is the one click that makes the panel take the keyboard.
    if (watched == windowHandle() && event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (isTextField(childAt(mouse->position().toPoint()))) {
            setAcceptsFocus(true);
            activateWindow();
        }
    }
    return QWidget::eventFilter(watched, event);
}

// MARK: controller

NotchController::NotchController(StatusPoller& poller, ApprovalStore& store,
                                 std::shared_ptr<ApprovalCoordinator> coordinator, LocalAgentScanner& agents,
                                 Services services)
    : main_(services.main),
      defaults_(services.defaults),
      screens_(std::move(services.screens)),
      agents_(agents),
      clicks_(std::move(services.clicks)) {
    model_ = std::make_unique<NotchModel>(main_, defaults_, services.clock);
    panel_ = std::make_unique<NotchPanel>();
    NotchPanel* panel = panel_.get();

    NotchViewEnvironment environment{main_,
                                     services.frames,
                                     services.clock,
                                     services.ticker ? *services.ticker : ApprovalSystemTicker::shared(),
                                     services.urls,
                                     std::move(services.quit),
                                     [panel] { panel->takeKeyIfNeeded(); },
                                     services.workspace};
    std::optional<ApprovalViewActions> approvals;
    if (coordinator) approvals = bindApprovalViewActions(*coordinator);
    root_ = new NotchRootView(*model_, poller, agents_, store, std::move(approvals), std::move(environment), panel);
    root_->setGeometry(0, 0, panelWidth, panelHeight);
    panel->resize(panelWidth, panelHeight);
    QObject::connect(&root_->surface(), &NotchSurface::outlineChanged, panel, &NotchPanel::setOutline);
    root_->surface().refresh();

    std::weak_ptr<bool> alive = alive_;
    model_->exitToMenuBar = [this, alive] {
        if (const auto live = alive.lock(); live && *live) setEnabled(false);
    };
    observeApprovals(store);
    observeScreens();
    if (clicks_) {
        clicks_->setHandler([this, alive] {
            main_.async([this, alive] {
                if (const auto live = alive.lock(); live && *live) model_->collapse();
            });
        });
    }
}

NotchController::~NotchController() {
    *alive_ = false;
    if (clicks_) clicks_->setHandler(nullptr);
}

bool NotchController::isEnabled(const platform::preferences::Preferences& defaults) {
    return defaults.boolean(enabledKey).value_or(false);
}

void NotchController::setEnabled(bool on) {
    defaults_.setBoolean(enabledKey, on);
    bool applied = false;
    if (!on) {
        model_->collapse();
        panel_->orderOut();
    } else if (isEnabled(defaults_)) {
        agents_.start(scanInterval);
        reposition();
        panel_->orderFrontRegardless();
        applied = true;
    }
    // The state now in force: a switch the preferences did not keep is not reported as made.
    if (onEnabledChange) onEnabledChange(applied);
}

void NotchController::reposition() {
    const std::vector<Screen> screens = screens_ ? screens_() : Screen::all();
    const auto screen = NotchGeometry::preferredScreen(screens);
    if (!screen) return;
    model_->geometry = NotchGeometry::of(*screen);
    const auto& n = model_->geometry->notch;
    const platform::graphics::Rect frame{n.midX() - panelWidth / 2.0, n.maxY() - panelHeight, double(panelWidth),
                                         double(panelHeight)};
    // Injected screens list the primary first, at the origin of the flipped space.
    const double primaryHeight = screens_ ? screens.front().frame.maxY() : Screen::primaryHeight();
    panel_->setFrame(pixelRect(toTopLeft(frame, primaryHeight)));
}

void NotchController::observeApprovals(ApprovalStore& store) {
    queuedIDs_ = idsOf(store.items.get());
    std::weak_ptr<bool> alive = alive_;
    itemsSubscription_ = store.items.subscribe([this, alive](const std::vector<ApprovalItem>& items) {
        const auto live = alive.lock();
        if (!live || !*live) return;
        auto ids = idsOf(items);
        const bool arrived =
            std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !queuedIDs_.count(id); });
        queuedIDs_ = std::move(ids);
        if (arrived && panel_->isVisible()) model_->open(NotchModel::Tab::agents);
    });
}

void NotchController::scheduleReposition() {
    std::weak_ptr<bool> alive = alive_;
    main_.async([this, alive] {
        if (const auto live = alive.lock(); live && *live) reposition();
    });
}

void NotchController::observeScreens() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    QObject* context = panel_.get();
    const auto watch = [this, context](QScreen* screen) {
        QObject::connect(screen, &QScreen::geometryChanged, context, [this] { scheduleReposition(); });
        QObject::connect(screen, &QScreen::availableGeometryChanged, context, [this] { scheduleReposition(); });
    };
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    QObject::connect(app, &QGuiApplication::screenAdded, context, [this, watch](QScreen* screen) {
        watch(screen);
        scheduleReposition();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, context, [this] { scheduleReposition(); });
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, context, [this] { scheduleReposition(); });
}

}  // namespace velko::agent
