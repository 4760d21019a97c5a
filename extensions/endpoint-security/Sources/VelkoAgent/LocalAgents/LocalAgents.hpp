#pragma once
// The agent sessions running on this computer: the values that describe them, the fixed tables
// and rules that recognise an agent tool from its executable and arguments, the paging arithmetic
// of the notch views, the process table scan that finds the sessions, and the scanner that keeps
// the list current.
//
// Everything above the scan is pure: plain values and functions of their arguments.
#include "velko/platform/Clock.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/MainQueue.hpp"
#include "velko/platform/Observable.hpp"
#include "velko/platform/Workspace.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velko::agent {

using Date = std::chrono::system_clock::time_point;

// The regular (windowed) application under which a command-line session runs.
struct SessionHost {
    std::int32_t pid = 0;
    std::string name;                       // "App" when the application has no name
    std::optional<std::string> bundlePath;  // where the application lives, when it says
    bool operator==(const SessionHost&) const = default;
};

// One running agent process (a "session").
struct LocalAgent {
    enum class Kind { cli, app };

    std::int32_t pid = 0;
    std::string harness;  // tool id, e.g. "claude-code"
    std::string name;     // display name, e.g. "Claude Code"
    std::string project;  // last component of the working folder; "~" for home; empty for "/" or unknown
    std::optional<Date> startedAt;
    bool busy = false;  // more than 20 ms of CPU since the previous scan
    Kind kind = Kind::cli;
    std::string cwd;        // working folder with the home prefix written "~"; empty when unknown
    double cpuPercent = 0;  // of one core, since the previous scan
    std::uint64_t memoryBytes = 0;
    std::optional<SessionHost> host;      // command-line sessions only
    std::optional<std::string> activity;  // the command it is running now; command-line sessions only

    std::int32_t id() const { return pid; }
    bool operator==(const LocalAgent&) const = default;
};

// All sessions of one tool, shown as one card.
struct AgentRuntime {
    std::string harness;
    std::string name;  // the first session's name
    std::vector<LocalAgent> sessions;

    const std::string& id() const { return harness; }
    // The name follows from the sessions and is not compared.
    bool operator==(const AgentRuntime& other) const { return harness == other.harness && sessions == other.sessions; }

    // Sessions that are busy.
    int working() const;
    // "1 session", "3 sessions", "2 sessions · app" (every session a desktop application).
    std::string meta() const;

    // One runtime per tool, sessions in input order; more sessions first, then more working
    // sessions, then by name.
    static std::vector<AgentRuntime> group(const std::vector<LocalAgent>& agents);
    // Sessions per project (empty projects ignored), highest count first, then by project name.
    static std::vector<std::pair<std::string, int>> tally(const std::vector<LocalAgent>& agents);
};

struct LocalAgentMatcher {
    struct Tool {
        std::string id;
        std::string name;
        bool operator==(const Tool&) const = default;
    };

    // Executable file name to tool (exact, case-sensitive).
    static const std::unordered_map<std::string, Tool>& cliNames();
    // Script interpreters whose first script argument decides the tool.
    static const std::set<std::string, std::less<>>& interpreters();
    // Desktop application identifier to tool.
    static const std::unordered_map<std::string, Tool>& appBundles();

    // The tool an executable and its argument vector (first element the program name) belong to.
    static std::optional<Tool> harness(std::string_view path, const std::vector<std::string>& argv);
    // 1 to 24 characters, first a lowercase letter, every one a lowercase letter, a decimal digit,
    // "-", "_" or ":" (Unicode letters and digits, not only ASCII).
    static bool isSubcommand(std::string_view word);
    // "git log", "make", "manage.py runserver": the program (or an interpreter's script) and its
    // first non-flag argument when that reads as a subcommand.
    static std::string commandSummary(std::string_view path, const std::vector<std::string>& argv);
    // The newest descendant (at most 6 levels down, not crossing another agent session) that the
    // agent started at least `settle` seconds after itself.
    static std::optional<std::int32_t> currentCommand(std::int32_t pid,
                                                      const std::map<std::int32_t, std::vector<std::int32_t>>& children,
                                                      const std::unordered_map<std::int32_t, double>& started,
                                                      const std::set<std::int32_t>& agentPIDs, double settle);
    // Drops the sessions whose direct parent is a session of the same tool.
    static std::vector<LocalAgent> collapseChildren(const std::vector<LocalAgent>& agents,
                                                    const std::unordered_map<std::int32_t, std::int32_t>& parents);
};

// The paging arithmetic of the closed strip and the agents tab.
struct Carousel {
    // The page shown while the pointer rests on the strip: 1 at once, then one further every
    // `dwell` seconds, wrapping; 0 for fewer than two pages or unusable times.
    static int hoverPage(double elapsed, double dwell, int pages);
    // The page after `current` for `count` items shown `per` to a page, wrapping to 0.
    static int next(int current, int count, int per);
};

// The process table scan: which processes are agent sessions, their CPU use since the previous
// scan, their working folders, hosts and current commands. Runs on the scanner's serial queue.
struct ProcessTable {
    // What the scan reads of the live system. A process that is gone by the time one of these
    // is called gives nothing, and the scan skips what it cannot read.
    class Source {
    public:
        struct Lineage {
            std::int32_t parent = 0;
            double startSeconds = 0;  // since 1970
        };
        struct Usage {
            std::uint64_t cpuNanos = 0;  // user + system time
            std::uint64_t residentBytes = 0;
        };
        virtual ~Source() = default;
        // Every pid greater than 0, in the order the system lists them.
        virtual std::vector<std::int32_t> allPIDs() const = 0;
        virtual std::optional<Lineage> lineage(std::int32_t pid) const = 0;
        virtual std::optional<std::string> executablePath(std::int32_t pid) const = 0;
        // The argument vector (first element the program name); empty when unreadable.
        virtual std::vector<std::string> arguments(std::int32_t pid) const = 0;
        virtual std::optional<Usage> usage(std::int32_t pid) const = 0;
        virtual std::optional<std::string> currentDirectory(std::int32_t pid) const = 0;
        virtual std::string homeDirectory() const = 0;
    };
    // The running system, over /proc (shared, so that a scan left running at quit keeps it).
    static std::shared_ptr<const Source> system();

    struct App {
        std::int32_t pid = 0;
        std::string id;
        std::string name;
        bool operator==(const App&) const = default;
    };
    using CPUMap = std::unordered_map<std::int32_t, std::uint64_t>;
    struct Result {
        std::vector<LocalAgent> agents;  // newest first
        CPUMap cpu;                      // CPU nanoseconds of each agent whose usage was read
    };

    static std::vector<std::int32_t> allPIDs(const Source& source = *system());
    static std::vector<std::string> arguments(std::int32_t pid, const Source& source = *system());
    // `previousCPU` is the previous scan's map; `interval` the seconds between the two scans on
    // the monotonic clock (0 on the first scan: no percentages then).
    static Result agents(const CPUMap& previousCPU, const std::vector<App>& apps,
                         const std::unordered_map<std::int32_t, SessionHost>& hosts, double interval,
                         const Source& source = *system());

    // CPU time above this since the previous scan makes a session busy.
    static constexpr std::uint64_t busyThresholdNanos = 20'000'000;
    // A command counts as the session's current one from this long after the session started.
    static constexpr double commandSettleSeconds = 10.0;
    // How many ancestors are looked at for a session's host.
    static constexpr int hostSearchDepth = 32;
};

// Keeps the list of agent sessions current: each scan runs on a thread of its own, named after
// `queueLabel` (which applications run, then the process table scan; on Linux both read /proc),
// and publishes its result on the main thread when it differs from the current list. A scan asked
// for while the previous one has not come back is skipped, not queued behind it (one /proc read
// that blocks would otherwise pile scans up for good); it leaves the previous scan's start as the
// start the next interval is measured from, and a streak of skipped scans is logged once.
//
// A /proc read can block for as long as the process it reads about holds its memory map (a core
// dump, a page fault on a FUSE mount that does not answer), so the scanner never waits on a scan
// for longer than `stopWait`: a scan owns what it reads through (the workspace and the process
// table source, shared) and its hand-off back to the scanner; a scan still running when the
// scanner stops finishes on its own, and its result is dropped.
class LocalAgentScanner {
public:
    LocalAgentScanner(platform::dispatch::MainQueue& main,
                      std::shared_ptr<const platform::workspace::Workspace> workspace,
                      const platform::clock::Clock& clock = platform::clock::systemClock(),
                      std::shared_ptr<const ProcessTable::Source> source = ProcessTable::system());
    // Stops (see stop()).
    ~LocalAgentScanner();
    LocalAgentScanner(const LocalAgentScanner&) = delete;
    LocalAgentScanner& operator=(const LocalAgentScanner&) = delete;

    // The current sessions, newest first; assigned only when a scan found a different list.
    platform::Observable<std::vector<LocalAgent>> agents;

    // Scans at once and then every `interval` seconds (at least 0.1) until the scanner stops. A
    // second start does nothing. Main thread.
    void start(double interval);
    // One scan, or nothing while the previous one runs or once the scanner has stopped. Main thread.
    void scan();
    bool started() const { return started_; }
    // The end of the scanner, at quit: no scan starts and no result is published from here on.
    // Waits up to `stopWait` for a running scan to come back; true when none is left running,
    // false when one is (held in a read) and goes on on its own. Main thread; a second call only
    // says whether that scan still runs.
    bool stop();
    static constexpr std::chrono::milliseconds stopWait{250};

    // Desktop-entry ids of the agent applications on Linux, to the identifiers of
    // LocalAgentMatcher::appBundles().
    static const std::map<std::string, std::string>& linuxDesktopIdentifiers();

    static constexpr const char* queueLabel = "com.velko.security.local-agents";

private:
    // What a scan shares with the scanner, which may be gone by the time the scan comes back.
    struct ScanHandOff {
        std::mutex mutex;
        std::condition_variable finished;
        bool running = false;  // from a scan's start until it has handed its result over
        bool stopped = false;  // the scanner takes no result any more
    };

    void scheduleNext(platform::dispatch::MainQueue::Duration interval);

    platform::dispatch::MainQueue& main_;
    std::shared_ptr<const platform::workspace::Workspace> workspace_;
    const platform::clock::Clock& clock_;
    std::shared_ptr<const ProcessTable::Source> source_;
    bool started_ = false;
    bool stopped_ = false;
    ProcessTable::CPUMap lastCPU_;
    std::optional<std::uint64_t> lastScanNanos_;  // monotonic time of the latest scan's start
    bool scanning_ = false;                       // from a scan's start until its result is back
    bool skipping_ = false;                       // a streak of skipped scans, already logged
    platform::log::Logger log_{"com.velko.security", "local-agents"};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<ScanHandOff> handOff_ = std::make_shared<ScanHandOff>();
};

// The last component of a path as a file URL reads it: trailing slashes do not count, "/" stays
// "/", and the empty path gives "".
std::string lastPathComponent(std::string_view path);
// The path without its last component ("/a/b/c" -> "/a/b", "c" -> "").
std::string deletingLastPathComponent(std::string_view path);
// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8WithReplacement(std::string_view bytes);

}  // namespace velko::agent
