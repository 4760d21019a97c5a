#pragma once
// The open notch panel's two tabs and their pager:
//  - TabPager: two pages side by side in a window one page wide; it shows one by sliding the row
//    sideways and takes on the height of the page shown, so the panel follows the tab's content.
//  - AgentPanel: the Agents tab: three statistics tiles on the left; on the right a short empty
//    state, the tools' cards three to a page with a "next" tile that pages through them, or one
//    tool's detail page after its card was clicked.
//  - StatTile and PageDots: a statistics tile and the next tile's page indicator.
// What the tab shows is decided by agentStats() and AgentPaging (NotchContent.hpp). Main thread.
#include "LocalAgents/LocalAgents.hpp"
#include "Notch/NotchCards.hpp"
#include "Notch/NotchContent.hpp"
#include "Notch/NotchPieces.hpp"

#include "velko/platform/Observable.hpp"

#include <velko/viewkit/Motion.hpp>
#include <velko/viewkit/Observe.hpp>

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velko::agent {

// How the pages' measured heights are gathered: by page index, a later report for an index
// replacing an earlier one.
struct PageHeightKey {
    using Value = std::map<int, double>;
    static Value defaultValue() { return {}; }
    static void reduce(Value& value, const Value& next);
};

class TabPager : public QWidget {
    Q_OBJECT
public:
    // The pager takes both pages as its children.
    TabPager(int selected, int width, QWidget* first, QWidget* second, viewkit::FrameClock& clock,
             QWidget* parent = nullptr);

    // Shows page 0 or 1: the row slides and the height follows, with the animation or at once.
    void setSelected(int selected, std::optional<viewkit::Animation> animation = std::nullopt);
    int selected() const { return selected_; }
    double offset() const { return offset_.value(); }
    double currentHeight() const { return height_.value(); }
    // The height each page reported at the last measuring.
    const PageHeightKey::Value& heights() const { return heights_; }
    QWidget* page(int index) const { return index == 0 ? first_ : second_; }
    // Measures both pages again (done by itself when a page's layout changes).
    void measure();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void place();
    double targetHeight() const;

    int selected_;
    int width_;
    QWidget* first_;
    QWidget* second_;
    PageHeightKey::Value heights_;
    viewkit::Animated<double> offset_;
    viewkit::Animated<double> height_;
    platform::Subscription moved_, grown_;
};

class StatTile : public notch::Plate {
    Q_OBJECT
public:
    StatTile(int value, const QString& label, bool accent, QWidget* parent = nullptr);
    QColor valueColour() const { return valueColour_; }

private:
    QColor valueColour_;
};

class PageDots : public QWidget {
    Q_OBJECT
public:
    PageDots(int count, int current, QWidget* parent = nullptr);
    int count() const { return count_; }
    int current() const { return current_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int count_, current_;
};

class AgentPanel : public QWidget {
    Q_OBJECT
public:
    // Builds with the open panel's numbers (104, 8, 132) unless told otherwise; watches `agents`
    // (the scanner's list) for as long as it lives.
    AgentPanel(platform::Observable<std::vector<LocalAgent>>& agents, double statsWidth, double spacing,
               double cardHeight, FocusHost focus, NotchCardEnvironment env, QWidget* parent = nullptr);
    ~AgentPanel() override;

    static std::string upcomingNames(const std::vector<AgentRuntime>& runtimes, int page) {
        return AgentPaging::upcomingNames(runtimes, page);
    }

    // What is on the right now.
    enum class Showing { empty, cards, detail };
    Showing showing() const { return showing_; }
    const std::optional<std::string>& openHarness() const { return open_; }
    int storedPage() const { return page_; }
    const AgentPaging& paging() const { return paging_; }
    const AgentStats& stats() const { return stats_; }
    // The cards' row, its current offset (it slides with the page), and the next tile.
    QWidget* cardsRow() const { return strip_; }
    double cardsOffset() const { return stripOffset_.value(); }
    notch::PlainButton* nextTile() const { return next_; }

    // The actions of a card, the detail page's back button and the next tile.
    void openRuntime(const std::string& harness);
    void back();
    void nextPage();
    // Shows the current list now. A list that keeps what the right column shows (the same tool's
    // detail page, or the cards) updates it in place: the cards keep their identity, and a page
    // slide or an open or back transition under way goes on.
    void rebuild();

private:
    enum class Transition { none, fromTrailing, fromLeading };
    void rebuildStats();
    Showing wanted(const AgentRuntime** detail) const;
    void showRight(Transition transition);
    QWidget* emptyState();
    QWidget* cards();
    void updateCards();
    void placeCards();
    // What the next tile tells: the count after the page, its texts, the dots and the next
    // page's tools.
    using TileKey = std::tuple<int, std::string, std::string, std::string, int, int, std::vector<std::string>>;
    TileKey tileKey() const;
    void updateNextTile();
    QWidget* nextTileFor(const std::vector<AgentRuntime>& runtimes);
    void placeStrip();
    void placeSlide();

    platform::Observable<std::vector<LocalAgent>>& agents_;
    double statsWidth_, spacing_, cardHeight_;
    FocusHost focus_;
    NotchCardEnvironment env_;
    std::optional<std::string> open_;
    int page_ = 0;

    std::vector<AgentRuntime> runtimes_;
    AgentStats stats_;
    AgentPaging paging_;
    Showing showing_ = Showing::empty;
    QWidget* statsColumn_ = nullptr;
    QWidget* right_ = nullptr;
    QPointer<QWidget> content_;
    QPointer<QWidget> leaving_;
    QWidget* window_ = nullptr;
    QWidget* strip_ = nullptr;
    std::vector<RuntimeCard*> cards_;  // in the order of runtimes_
    notch::PlainButton* next_ = nullptr;
    TileKey tileKey_;
    viewkit::Animated<double> stripOffset_;
    viewkit::Animated<double> slide_;  // 0: the new content in place; 1: still outside
    Transition transition_ = Transition::none;
    bool arranging_ = false;
    platform::Subscription stripMoved_, slid_;
    std::unique_ptr<viewkit::Observation> observation_;
};

}  // namespace velko::agent
