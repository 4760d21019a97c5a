#pragma once
// The closed notch's strip: one small group per agent tool (its tile and its session count), at
// most four to a page. While the pointer is over the closed notch and there is more than one
// page, the strip moves one page further at every 1.4 s tick after the hover began (from a
// precise timer on the main queue), sliding sideways; when the pointer leaves it slides back to
// the first page. Counts of tools with a working session can be drawn in the accent colour.
// A glance display: it takes no clicks and is hidden from accessibility. Main thread.
#include "LocalAgents/LocalAgents.hpp"
#include "Notch/NotchLayout.hpp"

#include "velko/platform/Clock.hpp"
#include "velko/platform/MainQueue.hpp"

#include <velko/viewkit/Motion.hpp>

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace velko::viewkit {
class TextView;
}

namespace velko::agent {

class ClosedStrip : public QWidget {
    Q_OBJECT
public:
    struct Input {
        std::vector<AgentRuntime> runtimes;  // empty when the strip is not shown
        double width = 0;                    // the visible window, and one page
        double stripHeight = 0;              // 0 when the strip is not shown
        std::optional<platform::clock::WallTime> hoverStarted;
        bool highlight = true;
        bool operator==(const Input&) const = default;
    };
    static constexpr double tileSize = 14, tileSpacing = 12, countSpacing = 4, bottomPadding = 3;

    ClosedStrip(platform::dispatch::MainQueue& main, const platform::clock::Clock& clock, viewkit::FrameClock& frames,
                QWidget* parent = nullptr);
    ~ClosedStrip() override;

    void setInput(Input input);
    const Input& input() const { return input_; }

    int pages() const { return ClosedStripPaging::pages(input_.runtimes.size()); }
    int page() const { return page_; }
    // How far the pages have moved to the left, in points (animated).
    double offset() const { return offset_.value(); }
    // The count texts in tool order, and whether each is in the accent colour.
    std::vector<std::pair<QString, bool>> counts() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    void rebuild();
    void place();
    // Moves to the page of the current time and schedules the next tick while paging.
    void tick(bool animated);

    platform::dispatch::MainQueue& main_;
    const platform::clock::Clock& clock_;
    Input input_;
    int page_ = 0;
    QWidget* window_;  // clips the track to one page
    QWidget* track_ = nullptr;
    std::vector<viewkit::TextView*> countViews_;
    viewkit::Animated<double> offset_;
    platform::Subscription moved_;
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace velko::agent
