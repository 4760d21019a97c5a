// The BPF programs' ring records as the reader takes them: every length checked against its bound
// and against what was received (records made here, each in a heap block of exactly its size, so
// that a read past it is a sanitizer's fault); and, with root, the ring holding a flood of
// ordinary execs that nothing reads meanwhile.
#include <linux/types.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProcessEvents.hpp"
#include "process_events.h"

extern char** environ;

namespace velko::platform::es::linuxkernel {
namespace {

struct ExecParts {
    std::string exe, cwd, filename, args;  // as the kernel lays them out
    std::uint32_t flags = 0;
};

// An exec record with `parts` packed after the fixed part; the lengths may be overridden to lie.
std::vector<char> execRecord(const ExecParts& parts) {
    velko_exec_event e{};
    e.h.kind = VELKO_EV_EXEC;
    e.h.pid = 4242;
    e.ppid = 1;
    e.flags = parts.flags;
    e.exe_len = static_cast<__u32>(parts.exe.size());
    e.cwd_len = static_cast<__u32>(parts.cwd.size());
    e.filename_len = static_cast<__u32>(parts.filename.size());
    e.args_len = static_cast<__u32>(parts.args.size());
    std::vector<char> out(sizeof e);
    std::memcpy(out.data(), &e, sizeof e);
    for (const std::string* s : {&parts.exe, &parts.cwd, &parts.filename, &parts.args}) {
        out.insert(out.end(), s->begin(), s->end());
    }
    return out;
}

velko_exec_event& fixedPart(std::vector<char>& record) { return *reinterpret_cast<velko_exec_event*>(record.data()); }

// Reads `record` from a heap block of exactly its size.
bool read(const std::vector<char>& record, std::vector<ProcessEvent>* events = nullptr) {
    auto block = std::make_unique<char[]>(std::max<std::size_t>(record.size(), 1));
    std::memcpy(block.get(), record.data(), record.size());
    std::vector<ProcessEvent> seen;
    const bool ok = readBpfProcessRecord(block.get(), record.size(), [&](ProcessEvent&& e) { seen.push_back(std::move(e)); });
    EXPECT_EQ(seen.size(), ok ? 1u : 0u) << "a malformed record must hand nothing";
    if (events) *events = std::move(seen);
    return ok;
}

std::string components(std::size_t n) {
    // Leaf first, each ending in a zero byte: "c\0b\0a\0..." up to n bytes.
    std::string s;
    while (s.size() < n) {
        s.append(std::min<std::size_t>(9, n - s.size() - 1), static_cast<char>('a' + s.size() % 26));
        s.push_back('\0');
    }
    return s;
}

TEST(BpfProcessRecords, AnExecRecordIsReadAtTheLengthsItGives) {
    ExecParts p;
    p.exe = std::string("true\0bin\0usr\0", 13);
    p.cwd = std::string("tmp\0", 4);
    p.filename = "./script";
    p.args = std::string("/bin/true\0first\0\0third", 22);  // the last one cut by the buffer
    p.flags = VELKO_EXEC_SCRIPT | VELKO_TRUNC_ARGS;
    std::vector<ProcessEvent> seen;
    ASSERT_TRUE(read(execRecord(p), &seen));
    const auto& x = std::get<ExecEvent>(seen.at(0));
    EXPECT_EQ(x.pid, 4242);
    EXPECT_EQ(x.executable, "/usr/bin/true");
    EXPECT_EQ(x.cwd, "/tmp");
    EXPECT_EQ(x.script, std::optional<std::string>("./script"));
    EXPECT_EQ(x.args, (std::vector<std::string>{"/bin/true", "first", "", "third"}));
    EXPECT_TRUE(x.truncated);
}

TEST(BpfProcessRecords, EveryLengthUpToItsBoundIsReadAndNoneBeyond) {
    struct Case {
        const char* what;
        std::size_t exe, cwd, filename, args;
        bool readable;
    };
    const Case cases[] = {
        {"nothing at all", 0, 0, 0, 0, true},
        {"one byte each", 1, 1, 1, 1, true},
        {"each at its bound", VELKO_PATH_BUF, VELKO_PATH_BUF, VELKO_FILENAME_BUF - 1, VELKO_ARGS_BUF - 1, true},
        {"arguments at the exec rules' cut", 0, 0, 0, 4096, true},
        {"the executable past its bound", VELKO_PATH_BUF + 1, 0, 0, 0, false},
        {"the folder past its bound", 0, VELKO_PATH_BUF + 1, 0, 0, false},
        {"the file name past its bound", 0, 0, VELKO_FILENAME_BUF, 0, false},
        {"the arguments past their bound", 0, 0, 0, VELKO_ARGS_BUF, false},
    };
    for (const Case& c : cases) {
        ExecParts p;
        p.exe = components(c.exe);
        p.cwd = components(c.cwd);
        p.filename = std::string(c.filename, 'f');
        p.args = std::string(c.args, 'a');
        p.flags = VELKO_EXEC_SCRIPT;
        std::vector<ProcessEvent> seen;
        ASSERT_EQ(read(execRecord(p), &seen), c.readable) << c.what;
        if (!c.readable) continue;
        const auto& x = std::get<ExecEvent>(seen.at(0));
        EXPECT_EQ(x.script->size(), c.filename) << c.what;
        EXPECT_EQ(x.args.size(), c.args == 0 ? 0u : 1u) << c.what;
        if (c.args > 0) {
            EXPECT_EQ(x.args[0].size(), c.args) << c.what;
        }
    }
}

TEST(BpfProcessRecords, LengthsThatDoNotAddUpToWhatWasReceivedAreNotRead) {
    ExecParts p;
    p.exe = components(40);
    p.cwd = components(20);
    p.filename = "name";
    p.args = std::string("a\0b\0", 4);
    const std::vector<char> good = execRecord(p);
    ASSERT_TRUE(read(good));

    struct Lie {
        const char* what;
        void (*apply)(std::vector<char>&);
    };
    const Lie lies[] = {
        {"one byte short", [](std::vector<char>& r) { r.pop_back(); }},
        {"one byte more", [](std::vector<char>& r) { r.push_back('x'); }},
        {"only the fixed part", [](std::vector<char>& r) { r.resize(sizeof(velko_exec_event)); }},
        {"less than the fixed part", [](std::vector<char>& r) { r.resize(sizeof(velko_exec_event) - 1); }},
        {"less than a header", [](std::vector<char>& r) { r.resize(sizeof(velko_proc_header) - 1); }},
        {"nothing", [](std::vector<char>& r) { r.clear(); }},
        {"an executable longer than said", [](std::vector<char>& r) { fixedPart(r).exe_len += 1; }},
        {"arguments shorter than said", [](std::vector<char>& r) { fixedPart(r).args_len -= 1; }},
        {"lengths that wrap a 32-bit sum",
         [](std::vector<char>& r) {
             fixedPart(r).args_len = 0xffffffffu;
             fixedPart(r).exe_len = 1;
         }},
        {"a kind no program makes", [](std::vector<char>& r) { fixedPart(r).h.kind = 9; }},
    };
    for (const Lie& lie : lies) {
        std::vector<char> record = good;
        lie.apply(record);
        EXPECT_FALSE(read(record)) << lie.what;
    }
}

TEST(BpfProcessRecords, ForkAndExitRecordsShorterThanTheirKindAreNotRead) {
    velko_fork_event f{};
    f.h.kind = VELKO_EV_FORK;
    f.h.pid = 7;
    f.parent_pid = 6;
    velko_exit_event x{};
    x.h.kind = VELKO_EV_EXIT;
    x.h.pid = 7;
    x.exit_code = 256;
    std::vector<char> fork(sizeof f), exit(sizeof x);
    std::memcpy(fork.data(), &f, sizeof f);
    std::memcpy(exit.data(), &x, sizeof x);
    std::vector<ProcessEvent> seen;
    ASSERT_TRUE(read(fork, &seen));
    EXPECT_EQ(std::get<ForkEvent>(seen.at(0)).parent, 6);
    ASSERT_TRUE(read(exit, &seen));
    EXPECT_EQ(std::get<ExitEvent>(seen.at(0)).status, 256);
    fork.pop_back();
    exit.pop_back();
    EXPECT_FALSE(read(fork));
    EXPECT_FALSE(read(exit));
}

// The ring's room against a flood: ordinary command lines run one after the other while nothing
// reads the ring; then every one is read, none lost. A record as long as the most an exec could
// need (about 17.5 KB) gave room for about 950 of them; this asks for more than ten times that.
TEST(BpfProcessRecords, TheRingHoldsTenThousandOrdinaryExecsThatNothingReadsMeanwhile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: BPF is root's";
    std::string why;
    auto source = openBpfProcessSource(why);
    if (!source) GTEST_SKIP() << "BPF programs could not load here: " << why;
    // The exec the flood makes: a short program with a command line of an ordinary length.
    const std::vector<std::string> argv = {"/bin/true", "status", "--short", "--branch", "--", "src/main.cpp"};
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    constexpr int kExecs = 10'000;
    std::set<pid_t> ours;
    for (int i = 0; i < kExecs; ++i) {
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ), 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ours.insert(pid);
    }
    const std::uint64_t lost = source->lost();
    std::size_t execs = 0, whole = 0;
    const ProcessEventSink sink = [&](ProcessEvent&& e) {
        if (const auto* x = std::get_if<ExecEvent>(&e); x && ours.count(x->pid) != 0) {
            ++execs;
            if (x->args == argv && !x->truncated) ++whole;
        }
    };
    source->drain(sink);
    EXPECT_EQ(lost, 0u) << "records the ring could not take";
    EXPECT_EQ(source->losses().execs, 0u);
    EXPECT_EQ(execs, static_cast<std::size_t>(kExecs));
    EXPECT_EQ(whole, static_cast<std::size_t>(kExecs));
}

// Past the ring's room what the kernel could not take is counted by kind, each kind that was lost,
// and nothing else is lost: a small ring, filled by a flood of execs while nothing reads it.
TEST(BpfProcessRecords, RecordsTheRingCouldNotTakeAreCountedByKind) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: BPF is root's";
    std::string why;
    auto source = openBpfProcessSource(why, 64 * 1024);
    if (!source) GTEST_SKIP() << "BPF programs could not load here: " << why;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    int run = 0;
    for (; run < 5'000 && source->losses().execs == 0; ++run) {
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // A few more, so that each kind meets the full ring.
    for (int i = 0; i < 10; ++i) {
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    const ProcessLosses lost = source->losses();
    std::cout << run << " lifetimes before the first exec was lost; lost: forks " << lost.forks << ", execs "
              << lost.execs << ", exits " << lost.exits << "\n";
    EXPECT_GT(lost.forks, 0u);
    EXPECT_GT(lost.execs, 0u);
    EXPECT_GT(lost.exits, 0u);
    EXPECT_EQ(lost.total, lost.forks + lost.execs + lost.exits) << "records read but malformed";
    // The machine's other processes go on losing theirs until the ring is read: never fewer.
    EXPECT_GE(source->lost(), lost.total);
    // What the ring did hold is read whole.
    std::size_t read = 0;
    source->drain([&](ProcessEvent&&) { ++read; });
    EXPECT_GT(read, 0u);
    const ProcessLosses after = source->losses();
    EXPECT_EQ(after.total, after.forks + after.execs + after.exits) << "a record the ring held was malformed";
}

}  // namespace
}  // namespace velko::platform::es::linuxkernel
