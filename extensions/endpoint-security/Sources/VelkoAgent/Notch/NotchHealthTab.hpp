#pragma once
// The health tab of the open notch panel: three cards side by side from the poller's state: the
// status card (overall health and its reason, throughput, events and uptime), the capture card
// (one cell per capture lane) and the delivery card (queue, last push, errors, and on/off pills
// for the system's components). It has no controls and redraws whenever the poller publishes.
// What it shows is decided by healthContent() (NotchContent.hpp). Main thread.
#include "Notch/NotchContent.hpp"
#include "Status/StatusPoller.hpp"

#include <velko/viewkit/Observe.hpp>

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velko::agent {

// One capture lane: its symbol in the lane's tone, its name, its count, and a red caption while
// it loses events.
class LaneCell : public QWidget {
    Q_OBJECT
public:
    explicit LaneCell(const LaneCellContent& cell, QWidget* parent = nullptr);
    const LaneCellContent& cell() const { return cell_; }

private:
    LaneCellContent cell_;
};

// The components' on/off pills, three to a row.
class FlowPills : public QWidget {
    Q_OBJECT
public:
    explicit FlowPills(const std::vector<FlowPill>& items, QWidget* parent = nullptr);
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
    QWidget* statusCard();
    QWidget* captureCard();
    QWidget* deliveryCard();

    StatusPoller& poller_;
    HealthContent content_;
    bool built_ = false;
    std::vector<QWidget*> cards_;
    std::unique_ptr<viewkit::Observation> observation_;
};

}  // namespace velko::agent
