#pragma once
// The notch panel's view hierarchy. NotchRootView fills the 800 × 520 panel and holds
// NotchSurface, the black shape that hangs from the top edge around the camera notch: closed, a
// little wider than the notch with the closed strip under the camera; open, a panel with a
// header row and the approval page, a notice, the settings page or the Agents and Health tabs
// (NotchOpenPanel.hpp). The rest of the panel is transparent and lets input through.
//
// Sizes, radii and the shadow follow NotchSurfaceLayout (NotchLayout.hpp) and change with the
// spring of the change that caused them: the model's open, close and peek transactions, and the
// settle spring when approvals arrive or leave or the strip is shown or hidden. The open content
// comes and goes with a blur-fade. A click on the closed surface opens it; the pointer's being
// over it feeds the model's hover rule; a click anywhere in the open panel keeps it open when the
// pointer leaves; 2 s after the approval queue empties while open, the panel closes and the
// notice is cleared. Main thread.
#include "Approval/ApprovalModel.hpp"
#include "ApprovalViews/ApprovalPromptCard.hpp"
#include "LocalAgents/LocalAgents.hpp"
#include "Notch/NotchLayout.hpp"
#include "Notch/NotchModel.hpp"
#include "Notch/NotchView.hpp"
#include "Notch/NotchViewEnvironment.hpp"
#include "Status/StatusPoller.hpp"

#include "velko/platform/Clock.hpp"
#include "velko/platform/Desktop.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/Workspace.hpp"

#include <velko/viewkit/Motion.hpp>
#include <velko/viewkit/Observe.hpp>

#include <QAccessibleWidget>
#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QPainterPath>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

namespace velko::agent {

class ClosedStrip;
class NotchOpenPanel;

// Draws a widget blurred, scaled towards its top centre and faded (BlurFade), clipped to a path
// in the widget's coordinates. Large blurs are worked at a lower resolution: the result is the
// same blur, for a fraction of the pixels.
class BlurFadeEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit BlurFadeEffect(QObject* parent = nullptr) : QGraphicsEffect(parent) {}
    void setFade(const BlurFade& fade);
    void setClip(const QPainterPath& clip);
    const BlurFade& fade() const { return fade_; }

    // The image drawn for `content` (device pixels, with its pixel ratio) at `fade`.
    static QImage frame(const QImage& content, const BlurFade& fade);

protected:
    void draw(QPainter* painter) override;

private:
    BlurFade fade_ = BlurFade::identity();
    QPainterPath clip_;
};

class NotchSurface : public QWidget {
    Q_OBJECT
public:
    static constexpr double queueEmptyCloseDelay = 2.0;

    NotchSurface(NotchModel& model, StatusPoller& poller, LocalAgentScanner& agents, ApprovalStore& store,
                 std::optional<ApprovalViewActions> approvals, NotchViewEnvironment environment,
                 QWidget* parent = nullptr);
    ~NotchSurface() override;

    // The tab pills' action: a different tab slides in; the Health tab also asks for a fresh poll.
    void select(NotchModel::Tab tab);
    // A tap on the surface (or accessibility's press): opens it when it is closed.
    void tap();
    bool expanded() const { return model_.expanded.get(); }

    // What the surface shows now, for the views inside it and for tests.
    const NotchSurfaceLayout& layout() const { return layout_; }
    NotchOpenContent openContent() const;
    QString closedLabel() const { return closedLabel_; }
    // The shape's frame (ears included) in the surface's coordinates, as drawn now.
    QRectF frame() const;
    NotchShape radii() const { return radii_.value(); }
    double shadowOpacity() const;
    double stripOpacity() const;
    // 0 (the open content gone) to 1 (shown); animated.
    double openProgress() const;
    bool animating() const;
    ClosedStrip& strip() const { return *strip_; }
    // The open content while the panel is open or closing; nothing otherwise.
    NotchOpenPanel* openPanel() const { return open_; }

    // Recomputes everything from the observed objects now (normally on the next turn).
    void refresh();

    // Draws the surface without its children into `painter` (a frame of the transition).
    void paintSurface(QPainter& painter);

Q_SIGNALS:
    // What the surface draws, in the window's coordinates: the shape, and the rectangle of the
    // shape with its shadow.
    void outlineChanged(const QPainterPath& shape, const QRect& withShadow);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    NotchSurfaceState state() const;
    void changed(std::optional<viewkit::Animation> animation);
    void placeChildren();
    void ensureOpenPanel();
    void dropOpenPanel();
    void queueEmptinessChanged(bool empty);
    void setHover(bool inside);
    void followContentHeight();
    QPainterPath shapePath() const;
    const QImage& shadowImage();

    NotchModel& model_;
    NotchSettings& settings_;
    StatusPoller& poller_;
    LocalAgentScanner& agents_;
    ApprovalStore& store_;
    std::optional<ApprovalViewActions> approvals_;
    NotchViewEnvironment env_;

    NotchSurfaceLayout layout_;
    QString closedLabel_;
    bool queueEmpty_ = true;
    std::size_t approvalCount_ = 0;
    bool showedStrip_ = false;
    bool heightCheckQueued_ = false;

    viewkit::Animated<double> bodyWidth_;
    viewkit::Animated<double> height_;
    viewkit::Animated<NotchShape> radii_;
    viewkit::Animated<double> shadowOpacity_;
    viewkit::Animated<double> shadowRadius_;
    viewkit::Animated<double> stripOpacity_;
    viewkit::Animated<double> openProgress_;
    std::vector<platform::Subscription> subscriptions_;
    std::unique_ptr<viewkit::Observation> observation_;

    ClosedStrip* strip_;
    NotchOpenPanel* open_ = nullptr;
    BlurFadeEffect* fadeEffect_ = nullptr;
    QGraphicsOpacityEffect* stripEffect_ = nullptr;

    using ShadowKey = std::tuple<int, int, int, int, int>;
    std::optional<ShadowKey> shadowKey_;
    QImage shadow_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What accessibility sees of the surface: closed, one button labelled with what runs (the
// strip's painted tiles are not announced), whose press opens the panel; open, a group of the
// open panel's controls (the faded-out strip still left out).
class NotchSurfaceAccessible : public QAccessibleWidget {
public:
    explicit NotchSurfaceAccessible(NotchSurface* surface);
    QAccessible::Role role() const override;
    QString text(QAccessible::Text t) const override;
    // The drawn shape on the screen (the widget itself spans the whole transparent panel).
    QRect rect() const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QStringList actionNames() const override;
    void doAction(const QString& action) override;

    static QAccessibleInterface* factory(const QString& className, QObject* object);

private:
    NotchSurface* surface() const;
    std::vector<QWidget*> shownChildren() const;
};

// The panel's whole content: the surface at the top centre, the rest transparent.
class NotchRootView : public QWidget {
    Q_OBJECT
public:
    NotchRootView(NotchModel& model, StatusPoller& poller, LocalAgentScanner& agents, ApprovalStore& store,
                  std::optional<ApprovalViewActions> approvals, NotchViewEnvironment environment,
                  QWidget* parent = nullptr);
    NotchSurface& surface() const { return *surface_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    NotchSurface* surface_;
};

}  // namespace velko::agent
