#include "LocalAgents/LocalAgents.hpp"

#include "velko/platform/Proc.hpp"

#include <pwd.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace velko::agent {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The first argument after the program name that is not a flag, as an index into argv.
std::optional<std::size_t> firstNonFlag(const std::vector<std::string>& argv, std::size_t from) {
    for (std::size_t i = from; i < argv.size(); ++i) {
        if (!startsWith(argv[i], "-")) return i;
    }
    return std::nullopt;
}

// "python3.12" counts as the interpreter "python".
std::string interpreterName(std::string name) {
    if (startsWith(name, "python")) return "python";
    return name;
}

std::optional<LocalAgentMatcher::Tool> cliRow(const std::string& name) {
    const auto& table = LocalAgentMatcher::cliNames();
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::string lastPathComponent(std::string_view path) {
    if (path.empty()) return {};
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return "/";
    auto trimmed = path.substr(0, end + 1);
    auto slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return path.empty() ? std::string() : std::string("/");
    auto slash = path.substr(0, end + 1).rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string utf8WithReplacement(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

// MARK: tables

const std::unordered_map<std::string, LocalAgentMatcher::Tool>& LocalAgentMatcher::cliNames() {
    static const std::unordered_map<std::string, Tool> table = {
        {"claude", {"claude-code", "Claude Code"}},
        {"codex", {"codex-cli", "Codex CLI"}},
        {"cursor-agent", {"cursor-cli", "Cursor Agent"}},
        {"gemini", {"gemini-cli", "Gemini CLI"}},
        {"opencode", {"opencode", "OpenCode"}},
        {"amp", {"amp", "Amp"}},
        {"goose", {"goose", "Goose"}},
        {"aider", {"aider", "Aider"}},
        {"crush", {"crush", "Crush"}},
        {"kilocode", {"kilo-code", "Kilo Code"}},
        {"copilot", {"copilot-cli", "Copilot CLI"}},
        {"qwen", {"qwen-code", "Qwen Code"}},
        {"droid", {"droid", "Factory Droid"}},
    };
    return table;
}

const std::set<std::string, std::less<>>& LocalAgentMatcher::interpreters() {
    static const std::set<std::string, std::less<>> set = {"node", "bun", "deno", "python", "python3"};
    return set;
}

const std::unordered_map<std::string, LocalAgentMatcher::Tool>& LocalAgentMatcher::appBundles() {
    static const std::unordered_map<std::string, Tool> table = {
        {"com.todesktop.230313mzl4w4u92", {"cursor", "Cursor"}},
        {"com.exafunction.windsurf", {"windsurf", "Windsurf"}},
        {"com.anthropic.claudefordesktop", {"claude-desktop", "Claude"}},
        {"com.openai.codex", {"codex-app", "Codex"}},
    };
    return table;
}

// MARK: matcher

std::optional<LocalAgentMatcher::Tool> LocalAgentMatcher::harness(std::string_view path,
                                                                  const std::vector<std::string>& argv) {
    const std::string file = lastPathComponent(path);
    if (auto row = cliRow(file)) return row;

    // A native installation keeps its executables in .../claude/versions/<version>.
    const std::string folder = deletingLastPathComponent(path);
    if (lastPathComponent(folder) == "versions" && lastPathComponent(deletingLastPathComponent(folder)) == "claude") {
        return cliRow("claude");
    }

    const std::string name = interpreterName(file);
    if (!interpreters().contains(name) || argv.size() < 2) return std::nullopt;
    auto scriptIndex = firstNonFlag(argv, 1);
    if (!scriptIndex) return std::nullopt;
    const std::string& script = argv[*scriptIndex];

    if (script == "aider") return cliRow("aider");
    if (script.find("@anthropic-ai/claude-code") != std::string::npos) return cliRow("claude");
    if (script.find("@google/gemini-cli") != std::string::npos) return cliRow("gemini");
    if (script.find("@openai/codex") != std::string::npos) return cliRow("codex");
    if (script.find("@sourcegraph/amp") != std::string::npos) return cliRow("amp");
    return cliRow(lastPathComponent(script));
}

bool LocalAgentMatcher::isSubcommand(std::string_view word) {
    // Every allowed scalar (Ll, Nd, "-", "_", ":") is a character of its own, so counting
    // scalars counts the user-perceived characters.
    const auto* s = reinterpret_cast<const std::uint8_t*>(word.data());
    if (word.size() > static_cast<std::size_t>(24 * U8_MAX_LENGTH)) return false;
    const auto length = static_cast<std::int32_t>(word.size());
    std::int32_t i = 0;
    int count = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
        const auto type = u_charType(c);
        if (count == 0 && type != U_LOWERCASE_LETTER) return false;
        if (type != U_LOWERCASE_LETTER && type != U_DECIMAL_DIGIT_NUMBER && c != '-' && c != '_' && c != ':') {
            return false;
        }
        if (++count > 24) return false;
    }
    return count >= 1;
}

std::string LocalAgentMatcher::commandSummary(std::string_view path, const std::vector<std::string>& argv) {
    std::string name = lastPathComponent(path);
    std::vector<std::string> rest;
    if (!argv.empty()) rest.assign(argv.begin() + 1, argv.end());

    if (interpreters().contains(interpreterName(name)) && !rest.empty()) {
        if (auto script = firstNonFlag(rest, 0)) {
            name = lastPathComponent(rest[*script]);
            rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*script) + 1);
        }
    }
    if (auto word = firstNonFlag(rest, 0); word && isSubcommand(rest[*word])) {
        return name + " " + rest[*word];
    }
    return name;
}

std::optional<std::int32_t> LocalAgentMatcher::currentCommand(
    std::int32_t pid, const std::map<std::int32_t, std::vector<std::int32_t>>& children,
    const std::unordered_map<std::int32_t, double>& started, const std::set<std::int32_t>& agentPIDs, double settle) {
    auto own = started.find(pid);
    if (own == started.end()) return std::nullopt;
    const double threshold = own->second + settle;

    auto kids = children.find(pid);
    if (kids == children.end() || kids->second.empty()) return std::nullopt;
    std::vector<std::pair<std::int32_t, int>> work;
    for (auto child : kids->second) work.emplace_back(child, 1);

    std::optional<std::int32_t> best;
    double bestStart = 0;
    // Each pid is walked once, so a parent map with a cycle cannot loop.
    std::set<std::int32_t> seen;
    while (!work.empty()) {
        auto [candidate, depth] = work.back();
        work.pop_back();
        if (depth > 6 || agentPIDs.contains(candidate) || !seen.insert(candidate).second) continue;
        auto start = started.find(candidate);
        if (start == started.end()) continue;
        if (start->second >= threshold && (!best || start->second > bestStart)) {
            best = candidate;
            bestStart = start->second;
        }
        if (auto grand = children.find(candidate); grand != children.end()) {
            for (auto g : grand->second) work.emplace_back(g, depth + 1);
        }
    }
    return best;
}

std::vector<LocalAgent> LocalAgentMatcher::collapseChildren(
    const std::vector<LocalAgent>& agents, const std::unordered_map<std::int32_t, std::int32_t>& parents) {
    // A pid listed twice is indexed by its first entry.
    std::unordered_map<std::int32_t, const LocalAgent*> byPid;
    for (const auto& agent : agents) byPid.try_emplace(agent.pid, &agent);

    std::vector<LocalAgent> kept;
    kept.reserve(agents.size());
    for (const auto& agent : agents) {
        auto parent = parents.find(agent.pid);
        if (parent != parents.end() && parent->second != agent.pid) {
            auto owner = byPid.find(parent->second);
            if (owner != byPid.end() && owner->second->harness == agent.harness) continue;
        }
        kept.push_back(agent);
    }
    return kept;
}

// MARK: runtimes

int AgentRuntime::working() const {
    return static_cast<int>(
        std::count_if(sessions.begin(), sessions.end(), [](const LocalAgent& a) { return a.busy; }));
}

std::string AgentRuntime::meta() const {
    std::string text = std::to_string(sessions.size()) + (sessions.size() == 1 ? " session" : " sessions");
    const bool allApps = std::all_of(sessions.begin(), sessions.end(),
                                     [](const LocalAgent& a) { return a.kind == LocalAgent::Kind::app; });
    if (allApps) text += " \u00B7 app";
    return text;
}

std::vector<AgentRuntime> AgentRuntime::group(const std::vector<LocalAgent>& agents) {
    std::vector<AgentRuntime> runtimes;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& agent : agents) {
        auto [it, fresh] = index.try_emplace(agent.harness, runtimes.size());
        if (fresh) runtimes.push_back(AgentRuntime{agent.harness, agent.name, {}});
        runtimes[it->second].sessions.push_back(agent);
    }
    std::stable_sort(runtimes.begin(), runtimes.end(), [](const AgentRuntime& a, const AgentRuntime& b) {
        if (a.sessions.size() != b.sessions.size()) return a.sessions.size() > b.sessions.size();
        const int wa = a.working(), wb = b.working();
        if (wa != wb) return wa > wb;
        return a.name < b.name;
    });
    return runtimes;
}

std::vector<std::pair<std::string, int>> AgentRuntime::tally(const std::vector<LocalAgent>& agents) {
    std::vector<std::pair<std::string, int>> counts;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& agent : agents) {
        if (agent.project.empty()) continue;
        auto [it, fresh] = index.try_emplace(agent.project, counts.size());
        if (fresh) counts.emplace_back(agent.project, 0);
        ++counts[it->second].second;
    }
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    return counts;
}

// MARK: carousel

int Carousel::hoverPage(double elapsed, double dwell, int pages) {
    if (pages < 2 || !(dwell > 0) || !std::isfinite(elapsed)) return 0;
    // Stays in floating point until the result lies in [0, pages), so a huge elapsed time
    // cannot overflow an integer.
    const double steps = std::floor(std::max(elapsed, 0.0) / dwell);
    if (!std::isfinite(steps)) return 0;
    const double page = std::fmod(steps + 1, static_cast<double>(pages));
    return std::clamp(static_cast<int>(page), 0, pages - 1);
}

int Carousel::next(int current, int count, int per) {
    if (per <= 0 || count <= 0) return 0;
    const int pages = count / per + (count % per != 0 ? 1 : 0);
    const int following = std::clamp(current, 0, pages - 1) + 1;
    return following >= pages ? 0 : following;
}

// MARK: process table

namespace {

namespace proc = velko::platform::proc;

class ProcSource final : public ProcessTable::Source {
public:
    std::vector<std::int32_t> allPIDs() const override {
        std::vector<std::int32_t> pids;
        for (pid_t pid : proc::listPids()) pids.push_back(static_cast<std::int32_t>(pid));
        return pids;
    }
    std::optional<Lineage> lineage(std::int32_t pid) const override {
        auto info = proc::stat(pid);
        if (!info) return std::nullopt;
        const timeval start = proc::startTimeFromTicks(info->startTicks);
        return Lineage{static_cast<std::int32_t>(info->ppid),
                       static_cast<double>(start.tv_sec) + static_cast<double>(start.tv_usec) / 1'000'000.0};
    }
    std::optional<std::string> executablePath(std::int32_t pid) const override { return proc::executablePath(pid); }
    std::vector<std::string> arguments(std::int32_t pid) const override {
        auto args = proc::arguments(pid);
        return args ? std::move(*args) : std::vector<std::string>{};
    }
    std::optional<Usage> usage(std::int32_t pid) const override {
        auto info = proc::stat(pid);
        if (!info) return std::nullopt;
        return Usage{proc::cpuNanosFromTicks(info->userTicks + info->systemTicks),
                     proc::residentBytesFromPages(info->residentPages)};
    }
    std::optional<std::string> currentDirectory(std::int32_t pid) const override { return proc::currentDirectory(pid); }
    // Compared with the working folders /proc reports, so it is resolved the way they are: no
    // symbolic links, "." or ".." left. A home that cannot be resolved is taken as it is written.
    std::string homeDirectory() const override { return resolvedPath(writtenHome()); }

private:
    static std::string writtenHome() {
        if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
            return found->pw_dir;
        }
        return "/";
    }
    static std::string resolvedPath(const std::string& path) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        return real ? std::string(real.get()) : path;
    }
};

struct Candidate {
    std::int32_t pid;
    std::string id;
    std::string name;
    LocalAgent::Kind kind;
};

// The home folder without a trailing slash (unless it is "/").
std::string normalisedHome(std::string home) {
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

std::string projectName(const std::string& folder, const std::string& home) {
    if (folder.empty() || folder == "/") return {};
    if (folder == home) return "~";
    return lastPathComponent(folder);
}

std::string displayFolder(const std::string& folder, const std::string& home) {
    if (folder == home) return "~";
    if (home != "/" && folder.size() > home.size() && folder.compare(0, home.size(), home) == 0 &&
        folder[home.size()] == '/') {
        return "~" + folder.substr(home.size());
    }
    return folder;
}

std::optional<SessionHost> findHost(std::int32_t pid, const std::unordered_map<std::int32_t, std::int32_t>& parents,
                                    const std::unordered_map<std::int32_t, SessionHost>& hosts) {
    auto parent = parents.find(pid);
    if (parent == parents.end()) return std::nullopt;
    std::int32_t p = parent->second;
    for (int examined = 0; examined < ProcessTable::hostSearchDepth; ++examined) {
        if (p < 2) return std::nullopt;
        if (auto host = hosts.find(p); host != hosts.end()) return host->second;
        auto next = parents.find(p);
        if (next == parents.end()) return std::nullopt;
        p = next->second;
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<const ProcessTable::Source> ProcessTable::system() {
    static const std::shared_ptr<const Source> source = std::make_shared<const ProcSource>();
    return source;
}

std::vector<std::int32_t> ProcessTable::allPIDs(const Source& source) {
    auto pids = source.allPIDs();
    std::erase_if(pids, [](std::int32_t pid) { return pid <= 0; });
    return pids;
}

std::vector<std::string> ProcessTable::arguments(std::int32_t pid, const Source& source) {
    auto args = source.arguments(pid);
    for (auto& arg : args) arg = utf8WithReplacement(arg);
    return args;
}

ProcessTable::Result ProcessTable::agents(const CPUMap& previousCPU, const std::vector<App>& apps,
                                          const std::unordered_map<std::int32_t, SessionHost>& hosts, double interval,
                                          const Source& source) {
    std::unordered_map<std::int32_t, std::int32_t> parents;
    std::unordered_map<std::int32_t, double> started;
    std::unordered_map<std::int32_t, std::string> paths;
    std::vector<Candidate> candidates;

    // Desktop applications are found by their identifiers; the same process is not also
    // counted as a command-line session of the tool its executable resembles.
    std::set<std::int32_t> appPIDs;
    for (const auto& app : apps) appPIDs.insert(app.pid);

    for (std::int32_t pid : allPIDs(source)) {
        if (auto lineage = source.lineage(pid)) {
            parents[pid] = lineage->parent;
            started[pid] = lineage->startSeconds;
        }
        auto rawPath = source.executablePath(pid);
        if (!rawPath) continue;  // gone, or not ours to read
        std::string path = utf8WithReplacement(*rawPath);
        const std::string name = interpreterName(lastPathComponent(path));
        std::vector<std::string> argv;
        if (LocalAgentMatcher::interpreters().contains(name)) argv = arguments(pid, source);
        if (!appPIDs.contains(pid)) {
            if (auto tool = LocalAgentMatcher::harness(path, argv)) {
                candidates.push_back({pid, tool->id, tool->name, LocalAgent::Kind::cli});
            }
        }
        paths.emplace(pid, std::move(path));
    }
    std::set<std::int32_t> seenApps;
    for (const auto& app : apps) {
        if (seenApps.insert(app.pid).second) candidates.push_back({app.pid, app.id, app.name, LocalAgent::Kind::app});
    }

    // Ordered by pid, so the walk below does not depend on hashing.
    std::map<std::int32_t, std::vector<std::int32_t>> children;
    std::map<std::int32_t, std::int32_t> orderedParents(parents.begin(), parents.end());
    for (const auto& [child, parent] : orderedParents) {
        if (child != parent) children[parent].push_back(child);
    }
    std::set<std::int32_t> agentPIDs;
    for (const auto& c : candidates) agentPIDs.insert(c.pid);

    const std::string home = normalisedHome(source.homeDirectory());
    const bool measured = std::isfinite(interval) && interval > 0;

    Result result;
    std::vector<LocalAgent> found;
    found.reserve(candidates.size());
    for (const auto& c : candidates) {
        LocalAgent agent;
        agent.pid = c.pid;
        agent.harness = c.id;
        agent.name = c.name;
        agent.kind = c.kind;

        if (auto usage = source.usage(c.pid)) {
            result.cpu[c.pid] = usage->cpuNanos;
            agent.memoryBytes = usage->residentBytes;
            auto previous = previousCPU.find(c.pid);
            if (previous != previousCPU.end() && usage->cpuNanos > previous->second) {
                const std::uint64_t delta = usage->cpuNanos - previous->second;
                agent.busy = delta > busyThresholdNanos;
                // Per cent of one core over the monotonic time between the two scans; without
                // a usable interval there is no percentage.
                if (measured) agent.cpuPercent = static_cast<double>(delta) / (interval * 1e9) * 100.0;
            }
        }

        if (c.kind == LocalAgent::Kind::cli) {
            if (auto child =
                    LocalAgentMatcher::currentCommand(c.pid, children, started, agentPIDs, commandSettleSeconds)) {
                if (auto path = paths.find(*child); path != paths.end()) {
                    agent.activity = LocalAgentMatcher::commandSummary(path->second, arguments(*child, source));
                }
            }
        }

        const std::string folder = utf8WithReplacement(source.currentDirectory(c.pid).value_or(""));
        agent.project = projectName(folder, home);
        if (auto start = started.find(c.pid); start != started.end()) {
            // Clamped to a sane span of years before it becomes an integer count.
            const double seconds = std::isfinite(start->second) ? std::clamp(start->second, 0.0, 1.0e11) : 0.0;
            agent.startedAt = Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
        }
        agent.cwd = displayFolder(folder, home);
        if (c.kind == LocalAgent::Kind::cli) agent.host = findHost(c.pid, parents, hosts);
        found.push_back(std::move(agent));
    }

    result.agents = LocalAgentMatcher::collapseChildren(found, parents);
    std::stable_sort(result.agents.begin(), result.agents.end(), [](const LocalAgent& a, const LocalAgent& b) {
        if (!b.startedAt) return a.startedAt.has_value();
        if (!a.startedAt) return false;
        return *a.startedAt > *b.startedAt;
    });
    return result;
}

// MARK: scanner

namespace {

// The agent applications among the running ones (with their tools' ids and names), and the
// regular applications that can host a session, by pid.
std::pair<std::vector<ProcessTable::App>, std::unordered_map<std::int32_t, SessionHost>> runningApplications(
    const platform::workspace::Workspace& workspace) {
    std::vector<ProcessTable::App> apps;
    std::unordered_map<std::int32_t, SessionHost> hosts;
    const auto running = workspace.runningApplications();
    const auto& table = LocalAgentMatcher::appBundles();
    for (const auto& app : running) {
        if (!app.bundleIdentifier) continue;
        if (auto row = table.find(*app.bundleIdentifier); row != table.end()) {
            apps.push_back({static_cast<std::int32_t>(app.pid), row->second.id, row->second.name});
        }
    }
    for (const auto& app : running) {
        if (app.activationPolicy != platform::workspace::ActivationPolicy::regular) continue;
        hosts[static_cast<std::int32_t>(app.pid)] =
            SessionHost{static_cast<std::int32_t>(app.pid), app.localizedName.value_or("App"), app.bundlePath};
    }
    return {std::move(apps), std::move(hosts)};
}

}  // namespace

LocalAgentScanner::LocalAgentScanner(platform::dispatch::MainQueue& main,
                                     std::shared_ptr<const platform::workspace::Workspace> workspace,
                                     const platform::clock::Clock& clock,
                                     std::shared_ptr<const ProcessTable::Source> source)
    : main_(main), workspace_(std::move(workspace)), clock_(clock), source_(std::move(source)) {}

LocalAgentScanner::~LocalAgentScanner() { stop(); }

bool LocalAgentScanner::stop() {
    const bool first = !stopped_;
    stopped_ = true;
    *alive_ = false;  // pending timer firings and results find no scanner
    std::unique_lock lock(handOff_->mutex);
    handOff_->stopped = true;
    if (first) handOff_->finished.wait_for(lock, stopWait, [&] { return !handOff_->running; });
    const bool left = handOff_->running;
    lock.unlock();
    if (first && left) log_.error("agent scan left running at quit: a read of the process table has not come back");
    return !left;
}

const std::map<std::string, std::string>& LocalAgentScanner::linuxDesktopIdentifiers() {
    static const std::map<std::string, std::string> table = {
        {"cursor.desktop", "com.todesktop.230313mzl4w4u92"},
        {"co.anysphere.cursor.desktop", "com.todesktop.230313mzl4w4u92"},
        {"windsurf.desktop", "com.exafunction.windsurf"},
        {"claude-desktop.desktop", "com.anthropic.claudefordesktop"},
        {"com.anthropic.claude.desktop", "com.anthropic.claudefordesktop"},
        {"codex.desktop", "com.openai.codex"},
        {"com.openai.codex.desktop", "com.openai.codex"},
    };
    return table;
}

void LocalAgentScanner::start(double interval) {
    if (started_) return;
    started_ = true;
    scan();
    // Clamped before it becomes a count of nanoseconds.
    const double seconds = std::isfinite(interval) ? std::clamp(interval, 0.1, 86'400.0) : 3.0;
    scheduleNext(
        std::chrono::duration_cast<platform::dispatch::MainQueue::Duration>(std::chrono::duration<double>(seconds)));
}

void LocalAgentScanner::scheduleNext(platform::dispatch::MainQueue::Duration interval) {
    std::weak_ptr<bool> alive = alive_;
    main_.asyncAfter(interval, [this, alive, interval] {
        auto live = alive.lock();
        if (!live || !*live) return;
        scan();
        scheduleNext(interval);
    });
}

void LocalAgentScanner::scan() {
    if (stopped_) return;
    if (scanning_) {
        if (!skipping_) log_.info("agent scan skipped: the previous scan is still running");
        skipping_ = true;
        return;
    }
    scanning_ = true;
    skipping_ = false;
    ProcessTable::CPUMap previous = lastCPU_;
    // Seconds between the starts of two scans on the monotonic clock, so a change of the wall
    // clock cannot make a percentage.
    const std::uint64_t now = clock_.monotonicRawNanos();
    const double interval =
        lastScanNanos_ && now > *lastScanNanos_ ? static_cast<double>(now - *lastScanNanos_) / 1e9 : 0.0;
    lastScanNanos_ = now;

    {
        std::lock_guard lock(handOff_->mutex);
        handOff_->running = true;
    }
    // The running applications are read from the process table too, so they are read on the
    // scan's thread with the rest of the scan. The scan touches nothing of the scanner's but what
    // they share: it hands its result to the main queue (which outlives the scanner) only under
    // the hand-off's lock and only while the scanner has not stopped, and the main queue's task
    // finds the scanner through `alive`.
    std::weak_ptr<bool> alive = alive_;
    auto work = [this, alive, handOff = handOff_, workspace = workspace_, source = source_, &main = main_,
                 previous = std::move(previous), interval] {
        const auto [apps, hosts] = runningApplications(*workspace);
        auto result = ProcessTable::agents(previous, apps, hosts, interval, *source);
        std::lock_guard lock(handOff->mutex);
        handOff->running = false;
        handOff->finished.notify_all();
        if (handOff->stopped) return;
        main.async([this, alive, result = std::move(result)]() mutable {
            auto live = alive.lock();
            if (!live || !*live) return;
            scanning_ = false;
            lastCPU_ = std::move(result.cpu);
            if (result.agents != agents.get()) agents.set(std::move(result.agents));
        });
    };
    try {
        platform::dispatch::detachThread(queueLabel, std::move(work));
    } catch (const std::system_error& e) {
        // No thread for it (the process's threads are exhausted): this scan does not happen; the
        // timer's next one tries again.
        {
            std::lock_guard lock(handOff_->mutex);
            handOff_->running = false;
        }
        scanning_ = false;
        log_.error(std::string("agent scan not started: ") + e.what());
    }
}

}  // namespace velko::agent
