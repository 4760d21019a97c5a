#pragma once
// The health tab of the open notch panel: three cards side by side from the poller's state: the
// status card (overall health and its reason, throughput, events and uptime), the capture card
// (one cell per capture lane) and the delivery card (queue, last push, errors, and on/off pills
// for the system's components). It has no controls and redraws whenever the poller publishes.
// What it shows is decided by healthContent() (NotchContent.hpp). Main thread.
//
// The tab keeps its identity across polls: the cards are built once and take each poll's figures
// in place, and each lane keeps its cell (by its channel's key), so a tool tip or the pointer over
// a lane survives the poll that moves its figures. A lane that appears gets a cell of its own; a
// lane that leaves takes only its own cell with it.
#include "Notch/NotchContent.hpp"
#include "Notch/NotchPieces.hpp"
#include "Status/StatusPoller.hpp"

#include <velko/viewkit/Observe.hpp>

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QGridLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace velko::viewkit {
class SymbolView;
class TextView;
}  // namespace velko::viewkit

namespace velko::agent {

class Sparkline;

// One capture lane: its symbol in the lane's tone, its name, its count, and a red caption while
// it loses events.
class LaneCell : public QWidget {
    Q_OBJECT
public:
    explicit LaneCell(const LaneCellContent& cell, QWidget* parent = nullptr);
    const LaneCellContent& cell() const { return cell_; }
    // Shows the lane as it is now, in the same cell (the tool tip is set only when it changes).
    void present(const LaneCellContent& cell);

private:
    void fill();

    LaneCellContent cell_;
    viewkit::SymbolView* icon_ = nullptr;
    viewkit::TextView* name_ = nullptr;
    viewkit::TextView* count_ = nullptr;
    viewkit::TextView* caption_ = nullptr;
    QVBoxLayout* lines_ = nullptr;
};

// The components' on/off pills, three to a row.
class FlowPills : public QWidget {
    Q_OBJECT
public:
    explicit FlowPills(const std::vector<FlowPill>& items, QWidget* parent = nullptr);
    // Shows the components' states now: the same components keep their pills.
    void present(const std::vector<FlowPill>& items);

private:
    struct PillView {
        notch::Plate* pill;
        notch::Plate* dot;
        viewkit::TextView* label;
    };
    void build();
    void fill();

    std::vector<FlowPill> items_;
    std::vector<PillView> pills_;
};

class HealthPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kStatusWidth = 160, kDeliveryWidth = 150, kSpacing = 10;

    explicit HealthPanel(StatusPoller& poller, QWidget* parent = nullptr);
    ~HealthPanel() override;

    // "59s", "59m", "23h 59m", "1d 0h" (the status popover's header uses the same format).
    static std::string duration(std::int64_t seconds);
    // A card's header: the title in small capitals, a spacer and the trailing text, if any.
    static QWidget* header(const QString& title, const std::optional<QString>& trailing);

    // Redraws from the poller now (normally this runs on the next turn after a change).
    void refresh();
    const HealthContent& content() const { return content_; }

private:
    class Mark;
    class Metric;

    QWidget* statusCard();
    QWidget* captureCard();
    QWidget* deliveryCard();
    void presentStatus();
    void presentCapture();
    void presentDelivery();

    StatusPoller& poller_;
    HealthContent content_;
    std::unique_ptr<viewkit::Observation> observation_;

    // status card
    QVBoxLayout* status_ = nullptr;
    QHBoxLayout* counts_ = nullptr;
    Mark* mark_ = nullptr;
    viewkit::TextView* healthLabel_ = nullptr;
    Sparkline* sparkline_ = nullptr;
    viewkit::TextView* events_ = nullptr;
    viewkit::TextView* uptime_ = nullptr;
    viewkit::TextView* reason_ = nullptr;
    // capture card
    QVBoxLayout* capture_ = nullptr;
    viewkit::TextView* captureTrailing_ = nullptr;
    viewkit::TextView* waiting_ = nullptr;
    QGridLayout* grid_ = nullptr;
    std::vector<LaneCell*> cells_;  // in the order of the lanes
    // delivery card
    QVBoxLayout* delivery_ = nullptr;
    viewkit::TextView* deliveryTrailing_ = nullptr;
    std::vector<Metric*> metrics_;  // in the order of the rows
    FlowPills* pills_ = nullptr;
};

}  // namespace velko::agent
