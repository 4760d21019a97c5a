#include "velko/platform/Observable.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using velko::platform::Observable;
using velko::platform::Signal;
using velko::platform::Subscription;

TEST(ObservableTest, EveryAssignmentIsAnnouncedEvenAnEqualOne) {
    Observable<int> value(1);
    std::vector<int> seen;
    auto sub = value.subscribe([&](const int& v) { seen.push_back(v); });
    value = 2;
    value = 2;
    value.modify([](int& v) { v += 5; });
    EXPECT_EQ(seen, (std::vector<int>{2, 2, 7}));
    EXPECT_EQ(value.get(), 7);
}

TEST(ObservableTest, EndedSubscriptionIsNotCalledAndMayOutliveTheValue) {
    std::vector<std::string> seen;
    Subscription kept;
    {
        Observable<std::string> value;
        auto first = value.subscribe([&](const std::string& v) { seen.push_back("a:" + v); });
        kept = value.subscribe([&](const std::string& v) { seen.push_back("b:" + v); });
        // std::string values, not literals: g++ 12 at -O3 reports a false overlap (-Wrestrict)
        // inside libstdc++ for a literal assigned to a string.
        value = std::string("x");
        first.reset();
        value = std::string("y");
    }
    kept.reset();  // the observable is gone; ending the subscription must be harmless
    EXPECT_EQ(seen, (std::vector<std::string>{"a:x", "b:x", "b:y"}));
}

TEST(ObservableTest, ListenerRemovedDuringNotificationIsNotCalledAfterwards) {
    Signal<int> signal;
    std::vector<std::string> calls;
    std::optional<Subscription> second;
    auto first = signal.subscribe([&](const int&) {
        calls.push_back("first");
        second.reset();  // ends the later listener before it runs
    });
    second.emplace(signal.subscribe([&](const int&) { calls.push_back("second"); }));
    auto third = signal.subscribe([&](const int&) { calls.push_back("third"); });
    signal.emit(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(signal.listenerCount(), 2u);
}

TEST(ObservableTest, ListenerMayAssignAndSubscribeFromInsideANotification) {
    Observable<int> value(0);
    std::vector<int> seen;
    std::vector<Subscription> late;
    auto sub = value.subscribe([&](const int& v) {
        seen.push_back(v);
        if (v == 1) {
            late.push_back(value.subscribe([&](const int& w) { seen.push_back(100 + w); }));
            value = 2;  // nested announcement reaches the new listener
        }
    });
    value = 1;
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 102}));
}
