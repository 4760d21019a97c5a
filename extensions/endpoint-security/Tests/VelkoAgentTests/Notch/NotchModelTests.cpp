#include "Notch/NotchModel.hpp"

#include "velko/platform/Preferences.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using velko::agent::NotchModel;
using velko::agent::NotchMotion;
using velko::agent::NotchSettings;
namespace prefs = velko::platform::preferences;
using namespace std::chrono_literals;

namespace {

TEST(NotchSettings, DefaultsAndWrongTypes) {
    prefs::InMemoryPreferences store;
    {
        NotchSettings s(store);
        EXPECT_TRUE(s.showAgents.get());
        EXPECT_TRUE(s.highlightWorking.get());
        EXPECT_FALSE(s.openOnHover.get());
    }
    store.setString("notch.showAgents", "false");  // not a Boolean: the default
    store.setInteger("notch.openOnHover", 1);
    store.setBoolean("notch.highlightWorking", false);
    NotchSettings s(store);
    EXPECT_TRUE(s.showAgents.get());
    EXPECT_FALSE(s.openOnHover.get());
    EXPECT_FALSE(s.highlightWorking.get());
}

TEST(NotchSettings, EveryAssignmentIsWrittenAndSurvivesARestart) {
    char tmpl[] = "/tmp/velko-notch-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string file = std::string(tmpl) + "/preferences.json";
    {
        prefs::FilePreferences store(file);
        NotchSettings s(store);
        bool storedWhenViewsHeard = false;
        auto view = s.openOnHover.subscribe(
            [&](const bool&) { storedWhenViewsHeard = store.boolean("notch.openOnHover") == true; });
        s.openOnHover = true;
        EXPECT_TRUE(storedWhenViewsHeard);
        s.showAgents = false;
        s.highlightWorking = true;  // unchanged, still written
        EXPECT_EQ(store.boolean("notch.highlightWorking"), true);
    }
    prefs::FilePreferences reopened(file);  // the next run of the application
    NotchSettings again(reopened);
    EXPECT_TRUE(again.openOnHover.get());
    EXPECT_FALSE(again.showAgents.get());
    EXPECT_TRUE(again.highlightWorking.get());
    std::filesystem::remove_all(tmpl);
}

TEST(NotchMotion, Springs) {
    const struct {
        const velko::viewkit::Spring& spring;
        double response, damping;
    } rows[] = {{NotchMotion::open(), 0.46, 0.8},
                {NotchMotion::close(), 0.4, 1.0},
                {NotchMotion::slide(), 0.38, 0.9},
                {NotchMotion::peek(), 0.3, 0.7},
                {NotchMotion::settle(), 0.3, 0.86}};
    for (const auto& r : rows) {
        EXPECT_EQ(r.spring.response, r.response);
        EXPECT_EQ(r.spring.dampingFraction, r.damping);
        EXPECT_EQ(r.spring.blendDuration, 0);
    }
    EXPECT_EQ(velko::agent::NTok::approvalWidth, 504);
    EXPECT_EQ(velko::agent::NTok::accent, (velko::agent::NTok::Color{1.0, 0.235, 0.133, 1.0}));
    EXPECT_EQ(velko::agent::NTok::tile.opacity, 0.06);
}

class Model : public ::testing::Test {
protected:
    velko::platform::dispatch::ManualMainQueue main;
    prefs::InMemoryPreferences store;
    velko::platform::clock::ManualClock clock;
    NotchModel model{main, store, clock};
    std::vector<std::optional<double>> expandedResponses;  // the spring each change of expanded came with
    velko::platform::Subscription sub = model.expanded.subscribe([this](const bool&) {
        expandedResponses.push_back(model.animation() ? std::optional(model.animation()->response) : std::nullopt);
    });
};

TEST_F(Model, TabRawValues) {
    EXPECT_EQ(NotchModel::tabFromRawValue("agents"), NotchModel::Tab::agents);
    EXPECT_EQ(NotchModel::tabFromRawValue("health"), NotchModel::Tab::health);
    EXPECT_EQ(NotchModel::tabFromRawValue("Health"), std::nullopt);
    EXPECT_STREQ(NotchModel::rawValue(NotchModel::Tab::health), "health");
}

TEST_F(Model, SetExpandedAnimatesOnlyRealChanges) {
    model.setExpanded(false);
    EXPECT_TRUE(expandedResponses.empty());
    model.setExpanded(true);
    model.setExpanded(true);
    model.showingSettings = true;
    model.setExpanded(false);
    EXPECT_FALSE(model.showingSettings.get());
    EXPECT_EQ(expandedResponses, (std::vector<std::optional<double>>{0.46, 0.4}));
    EXPECT_EQ(model.animation(), std::nullopt);  // only while the change is announced
}

TEST_F(Model, OpenOnATabKeepsAnOpenPanelOpen) {
    model.setExpanded(true);
    model.showingSettings = true;
    model.openedByHover = true;
    model.open(NotchModel::Tab::health);
    EXPECT_TRUE(model.expanded.get());
    EXPECT_EQ(model.tab.get(), NotchModel::Tab::health);
    EXPECT_FALSE(model.showingSettings.get());
    EXPECT_FALSE(model.openedByHover);
    EXPECT_EQ(expandedResponses.size(), 1u);
}

TEST_F(Model, HoverWithoutOpenOnHoverOnlyTracksThePointer) {
    model.hover(true);
    EXPECT_TRUE(model.hovering.get());
    EXPECT_EQ(model.hoverStarted, clock.wallNow());
    EXPECT_EQ(main.pending(), 0u);
    main.advance(1s);
    EXPECT_FALSE(model.expanded.get());
    model.hover(false);
    EXPECT_EQ(model.hoverStarted, std::nullopt);
}

TEST_F(Model, HoverRule) {
    model.settings->openOnHover = true;
    // Passing over in under 0.2 s does not open.
    model.hover(true);
    main.advance(100ms);
    model.hover(false);
    main.advance(1s);
    EXPECT_FALSE(model.expanded.get());

    // Resting 0.2 s opens; leaving for 0.45 s closes.
    model.hover(true);
    model.hover(true);  // a repeated report schedules nothing more
    EXPECT_EQ(main.pending(), 1u);
    main.advance(200ms);
    EXPECT_TRUE(model.expanded.get());
    EXPECT_TRUE(model.openedByHover);
    model.hover(false);
    main.advance(300ms);
    model.hover(true);  // back within 0.45 s: stays open
    main.advance(1s);
    EXPECT_TRUE(model.expanded.get());
    model.hover(false);
    main.advance(450ms);
    EXPECT_FALSE(model.expanded.get());

    // Opened for an approval: leaving does not close it.
    model.open(NotchModel::Tab::agents);
    model.hover(true);
    main.advance(200ms);
    EXPECT_FALSE(model.openedByHover);
    model.hover(false);
    main.advance(1s);
    EXPECT_TRUE(model.expanded.get());
}

TEST_F(Model, CollapseCancelsPendingHoverWork) {
    model.settings->openOnHover = true;
    model.hover(true);
    EXPECT_TRUE(model.hoverWorkPending());
    model.collapse();
    EXPECT_FALSE(model.hoverWorkPending());
    main.advance(1s);
    EXPECT_FALSE(model.expanded.get());
}

TEST(NotchModelLifetime, WorkAfterTheModelIsGoneDoesNothing) {
    velko::platform::dispatch::ManualMainQueue main;
    prefs::InMemoryPreferences store;
    store.setBoolean("notch.openOnHover", true);
    auto model = std::make_unique<NotchModel>(main, store);
    model->hover(true);
    model.reset();
    EXPECT_NO_FATAL_FAILURE(main.advance(1s));
}

}  // namespace
