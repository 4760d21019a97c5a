#include "Status/StatusBarController.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "Status/StatusPresentation.hpp"
#include "velko/viewkit/Fonts.hpp"
#include "velko/viewkit/Symbols.hpp"
#include "velko/viewkit/Widgets.hpp"

namespace velko::agent {

namespace vk = viewkit;

StatusPopover::StatusPopover(StatusPopoverView* view)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), view_(view) {
    setObjectName("statusPopover");
    setWindowTitle(QStringLiteral("Velko status"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(view);
}

void StatusPopover::showUnder(const QRect& anchor) {
    adjustSize();
    QPoint topLeft(anchor.center().x() - width() / 2, anchor.bottom() + 1);
    if (QScreen* screen = QGuiApplication::screenAt(anchor.center())) {
        const QRect area = screen->availableGeometry();
        topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() - width())));
        if (topLeft.y() + height() > area.bottom()) topLeft.setY(std::max(area.top(), anchor.top() - height()));
    }
    move(topLeft);
    show();
    raise();
    activateWindow();
}

StatusBarController::StatusBarController(StatusPoller& poller, StatusPopoverView::ApprovalBandFactory approvals,
                                         StatusPopoverEnvironment environment, QObject* parent)
    : QObject(parent), poller_(poller), env_(environment) {
    auto* view = new StatusPopoverView(
        poller_, std::move(approvals),
        [this] {
            popover_->performClose();
            if (notch && notch->setEnabled) notch->setEnabled(true);
        },
        platform::log::Logger("com.velko.security", "status-popover"), std::move(environment));
    popover_ = std::make_unique<StatusPopover>(view);
    QObject::connect(&statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Context)
            showMenu();
        else if (reason == QSystemTrayIcon::Trigger)
            togglePopover();
    });
    applySymbol(StatusPoller::OverallHealth::starting);
    refresh_.setInterval(2000);
    QObject::connect(&refresh_, &QTimer::timeout, this, [this] { refreshTick(); });
    refresh_.start();
}

StatusBarController::~StatusBarController() = default;

namespace {
const char* healthWord(StatusPoller::OverallHealth health) {
    switch (health) {
        case StatusPoller::OverallHealth::protected_: return "protected";
        case StatusPoller::OverallHealth::degraded: return "degraded";
        case StatusPoller::OverallHealth::down: return "down";
        case StatusPoller::OverallHealth::starting: return "starting";
    }
    return "starting";
}
}  // namespace

void StatusBarController::refreshTick() {
    const auto health = poller_.overallHealth();
    applySymbol(health);
    updateTooltip();
    std::string state = std::string("health=") + healthWord(health) +
                        " icon=" + (down_ ? "shield.slash" : "velko.mark") + " tooltip=\"" +
                        statusTooltip(poller_.degradationReason()) + "\"";
    if (state == shownState_) return;
    shownState_ = std::move(state);
    log_.info("Status item: " + shownState_);
}

void StatusBarController::applySymbol(StatusPoller::OverallHealth health) {
    const StatusIcon icon = statusIcon(health);
    if (currentSymbolName_ == icon.key) return;
    currentSymbolName_ = icon.key;
    down_ = icon.down;
    rebuildIcon();
}

void StatusBarController::rebuildIcon() {
    ++iconBuilds_;
    const std::string symbol = down_ ? "shield.slash" : "velko.mark";
    // The desktop's text colour stands in for the template tint; the badge is drawn on top.
    const QColor tint = QGuiApplication::palette().color(QPalette::WindowText);
    constexpr int side = 22;
    QImage image(side * 2, side * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2.0);
    image.fill(Qt::transparent);
    QPainter p(&image);
    vk::Symbols::draw(p, symbol, QPointF(side / 2.0, side / 2.0), 15, vk::Weight::medium, tint);
    if (!badge_.title.empty()) {
        const QString title = QString::fromStdString(badge_.title);
        const vk::FontSpec font{9, vk::Weight::medium, vk::Design::standard, true};
        const double w = std::max(11.0, vk::TextMeasure::naturalWidth(title, font) + 5);
        const QRectF pill(side - w, side - 11, w, 11);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(badge_.urgent ? vk::Palette::red() : tint);
        p.drawRoundedRect(pill, 5.5, 5.5);
        p.setFont(vk::Fonts::font(font));
        p.setPen(badge_.urgent ? QColor(Qt::white) : QGuiApplication::palette().color(QPalette::Window));
        p.drawText(pill, Qt::AlignCenter, title);
    }
    p.end();
    statusItem_.setIcon(QIcon(QPixmap::fromImage(image)));
}

void StatusBarController::setApprovalBadge(const ApprovalStatusBadge& badge) {
    const bool changed = badge.title != badge_.title || badge.urgent != badge_.urgent;
    badge_ = badge;
    accessibilityLabel_ =
        badge.title.empty() ? QStringLiteral("Velko") : "Velko, " + QString::fromStdString(badge.accessibilityLabel);
    if (changed) rebuildIcon();
}

void StatusBarController::updateTooltip() {
    statusItem_.setToolTip(vk::toolTip(QString::fromStdString(statusTooltip(poller_.degradationReason()))));
}

QMenu* StatusBarController::buildMenu() {
    auto* menu = new QMenu;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* version = menu->addAction(QString::fromStdString("Velko Agent " + *poller_.daemonVersion));
    version->setEnabled(false);
    menu->addSeparator();
    QAction* viewer = menu->addAction("Open Local Viewer", this, [this] { openViewer(); });
    viewer->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_V));
    if (notch) {
        QAction* toggle = menu->addAction("Notchify", this, [this] { toggleNotch(); });
        toggle->setCheckable(true);
        toggle->setChecked(notch->isEnabled && notch->isEnabled());
    }
    menu->addSeparator();
    QAction* quit = menu->addAction("Quit", this, [this] {
        if (env_.quit)
            env_.quit();
        else
            QCoreApplication::quit();
    });
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    return menu;
}

void StatusBarController::showMenu() {
    // A fresh menu each time, gone once it closes, so the item has no menu otherwise.
    if (menu_) menu_->close();
    menu_ = buildMenu();
    const QRect anchor = statusItem_.geometry();
    menu_->popup(anchor.isValid() ? anchor.bottomLeft() : QCursor::pos());
}

void StatusBarController::togglePopover() {
    if (popover_->isVisible()) {
        popover_->performClose();
        return;
    }
    showPopover();
}

void StatusBarController::showPopover() {
    poller_.poll();
    QRect anchor = statusItem_.geometry();
    if (!anchor.isValid()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    popover_->showUnder(anchor);
}

void StatusBarController::toggleNotch() {
    if (notch && notch->setEnabled && notch->isEnabled) notch->setEnabled(!notch->isEnabled());
}

void StatusBarController::openViewer() { env_.urls.open(StatusPopoverView::viewerURL); }

}  // namespace velko::agent
