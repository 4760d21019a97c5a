#include "LocalAgents/LocalAgents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using velko::agent::AgentRuntime;
using velko::agent::Carousel;
using velko::agent::LocalAgent;

namespace {

LocalAgent session(std::int32_t pid, std::string harness, std::string name, bool busy = false, std::string project = "",
                   LocalAgent::Kind kind = LocalAgent::Kind::cli) {
    LocalAgent a;
    a.pid = pid;
    a.harness = std::move(harness);
    a.name = std::move(name);
    a.busy = busy;
    a.project = std::move(project);
    a.kind = kind;
    return a;
}

std::vector<std::string> harnesses(const std::vector<AgentRuntime>& runtimes) {
    std::vector<std::string> out;
    for (const auto& r : runtimes) out.push_back(r.harness);
    return out;
}

TEST(AgentRuntime, GroupOrdersByCountThenWorkingThenName) {
    const std::vector<LocalAgent> equalCounts = {
        session(1, "codex-cli", "Codex CLI"), session(2, "claude-code", "Claude Code"),
        session(3, "codex-cli", "Codex CLI", true), session(4, "claude-code", "Claude Code")};
    auto grouped = AgentRuntime::group(equalCounts);
    EXPECT_EQ(harnesses(grouped), (std::vector<std::string>{"codex-cli", "claude-code"}));
    EXPECT_EQ(grouped[0].working(), 1);
    EXPECT_EQ(grouped[0].sessions[0].pid, 1);  // input order kept within a group
    EXPECT_EQ(grouped[0].sessions[1].pid, 3);

    const std::vector<LocalAgent> idle = {session(1, "codex-cli", "Codex CLI"), session(2, "aider", "Aider"),
                                          session(3, "codex-cli", "Codex CLI"), session(4, "aider", "Aider"),
                                          session(5, "goose", "Goose")};
    EXPECT_EQ(harnesses(AgentRuntime::group(idle)), (std::vector<std::string>{"aider", "codex-cli", "goose"}));
    EXPECT_TRUE(AgentRuntime::group({}).empty());
}

TEST(AgentRuntime, NameIsTheFirstSessionsAndIsNotCompared) {
    auto grouped = AgentRuntime::group({session(1, "x", "First"), session(2, "x", "Second")});
    ASSERT_EQ(grouped.size(), 1u);
    EXPECT_EQ(grouped[0].name, "First");
    AgentRuntime renamed = grouped[0];
    renamed.name = "Other";
    EXPECT_EQ(renamed, grouped[0]);
    renamed.sessions[1].cpuPercent = 1;
    EXPECT_NE(renamed, grouped[0]);
}

TEST(AgentRuntime, Tally) {
    const std::vector<LocalAgent> agents = {session(1, "a", "A", false, "web"), session(2, "a", "A", false, "~"),
                                            session(3, "a", "A", false, "api"), session(4, "a", "A", false, ""),
                                            session(5, "a", "A", false, "api"), session(6, "a", "A", false, "web"),
                                            session(7, "a", "A", false, "Zeta")};
    const std::vector<std::pair<std::string, int>> expected = {{"api", 2}, {"web", 2}, {"Zeta", 1}, {"~", 1}};
    EXPECT_EQ(AgentRuntime::tally(agents), expected);
}

TEST(AgentRuntime, Meta) {
    auto cli = session(1, "a", "A");
    auto app = session(2, "a", "A", false, "", LocalAgent::Kind::app);
    EXPECT_EQ((AgentRuntime{"a", "A", {cli}}.meta()), "1 session");
    EXPECT_EQ((AgentRuntime{"a", "A", {cli, cli, cli}}.meta()), "3 sessions");
    EXPECT_EQ((AgentRuntime{"a", "A", {app, app}}.meta()), "2 sessions \u00B7 app");
    EXPECT_EQ((AgentRuntime{"a", "A", {app, cli}}.meta()), "2 sessions");
    EXPECT_EQ((AgentRuntime{"a", "A", {}}.meta()), "0 sessions \u00B7 app");
}

TEST(LocalAgent, EqualityCoversEveryField) {
    LocalAgent base = session(1, "claude-code", "Claude Code");
    EXPECT_EQ(base, base);
    std::vector<std::function<void(LocalAgent&)>> changes = {
        [](LocalAgent& a) { a.pid = 2; },
        [](LocalAgent& a) { a.harness = "x"; },
        [](LocalAgent& a) { a.name = "x"; },
        [](LocalAgent& a) { a.project = "x"; },
        [](LocalAgent& a) { a.startedAt = velko::agent::Date{}; },
        [](LocalAgent& a) { a.busy = true; },
        [](LocalAgent& a) { a.kind = LocalAgent::Kind::app; },
        [](LocalAgent& a) { a.cwd = "x"; },
        [](LocalAgent& a) { a.cpuPercent = 0.5; },
        [](LocalAgent& a) { a.memoryBytes = 1; },
        [](LocalAgent& a) {
            a.host = velko::agent::SessionHost{3, "App", std::nullopt};
        },
        [](LocalAgent& a) { a.activity = "git log"; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        LocalAgent changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "field " << i;
    }
}

TEST(Carousel, HoverPage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double elapsed, dwell;
        int pages, expected;
    } cases[] = {
        {0, 1.4, 3, 1},
        {1.4, 1.4, 3, 2},
        {2.8, 1.4, 3, 0},
        {1.39, 1.4, 3, 1},
        {4.2, 1.4, 3, 1},
        {-5, 1.4, 3, 1},
        {5, 1.4, 1, 0},
        {5, 1.4, 0, 0},
        {5, 0, 3, 0},
        {5, -1, 3, 0},
        {5, nan, 3, 0},
        {nan, 1.4, 3, 0},
        {inf, 1.4, 3, 0},
        {1e300, 1e-300, 3, 0},
        {1e30, 1.4, 7, static_cast<int>(std::fmod(std::floor(1e30 / 1.4) + 1, 7.0))},
        {0.5, inf, 3, 1},
    };
    for (const auto& c : cases) {
        const int page = Carousel::hoverPage(c.elapsed, c.dwell, c.pages);
        EXPECT_EQ(page, c.expected) << c.elapsed << " / " << c.dwell << " over " << c.pages;
        EXPECT_GE(page, 0);
    }
}

TEST(Carousel, Next) {
    const struct {
        int current, count, per, expected;
    } cases[] = {
        {0, 7, 3, 1},  {1, 7, 3, 2}, {2, 7, 3, 0},  {5, 7, 3, 0},
        {-3, 7, 3, 1}, {0, 0, 3, 0}, {0, 3, 3, 0},  {0, 4, 4, 0},
        {0, 5, 4, 1},  {0, 5, 0, 0}, {0, -2, 3, 0}, {0, std::numeric_limits<int>::max(), 4, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Carousel::next(c.current, c.count, c.per), c.expected) << c.current << " " << c.count << " " << c.per;
    }
}

}  // namespace
