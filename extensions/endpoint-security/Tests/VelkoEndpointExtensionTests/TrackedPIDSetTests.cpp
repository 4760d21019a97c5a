// The tracked process-tree table: the open-addressing pid table against std::unordered_map, the
// whole set of operations against an independent model, and the edge cases of versions, roots,
// generations and a full table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "TrackedPIDSet.hpp"
#include "velko/platform/Proc.hpp"

using namespace velko::endpoint;

namespace {

constexpr std::uint32_t U = kUnknownPidVersion;

TrackedEntry entryOf(std::uint32_t version, std::uint64_t start, std::uint16_t root, std::uint32_t gen) {
    return TrackedEntry{.pidVersion = version, .startUs = start, .rootIndex = root, .rootGen = gen};
}

// Declares a root the way tracking control installs one; returns its slot.
std::uint16_t installRoot(TrackedPIDSet& set, std::uint64_t seq, std::int32_t pid, std::uint8_t tier,
                          std::uint32_t version = U, std::uint64_t startUs = 0) {
    return set.withLock([&](TrackedPIDSet::State& s) -> std::uint16_t {
        for (std::uint16_t i = 1; i < TrackedPIDSet::kRootSlots; ++i) {
            if (s.roots[i].active) continue;
            s.trackSeq = seq;
            s.roots[i] = TrackedRoot{.pid = pid, .startUs = startUs, .tier = tier, .active = true,
                                     .fromTrackRoot = true, .gen = s.roots[i].gen + 1};
            if (!s.table.set(pid, entryOf(version, startUs, i, s.roots[i].gen))) s.noteOverflow(i);
            return i;
        }
        return 0;
    });
}

std::optional<TrackedEntry> rawEntry(TrackedPIDSet& set, std::int32_t pid) {
    return set.withLock([&](TrackedPIDSet::State& s) -> std::optional<TrackedEntry> {
        if (const TrackedEntry* e = s.table.get(pid)) return *e;
        return std::nullopt;
    });
}

// Pids whose home slot in a table of this geometry is `slot`.
std::vector<std::int32_t> pidsWithHome(const TrackedProcessTable& table, std::size_t slot, std::size_t n) {
    std::vector<std::int32_t> out;
    for (std::int32_t pid = 1; out.size() < n; ++pid)
        if (table.homeSlot(pid) == slot) out.push_back(pid);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- the pid table itself

TEST(TrackedProcessTable, GeometryFollowsCapacity) {
    struct Case { std::size_t capacity, slots; };
    for (const Case c : {Case{0, 16}, Case{1, 16}, Case{8, 16}, Case{9, 32}, Case{100, 256}, Case{8192, 16384}}) {
        TrackedProcessTable table(c.capacity);
        EXPECT_EQ(table.slotCount(), c.slots) << c.capacity;
        EXPECT_EQ(table.maxCount(), c.slots / 2) << c.capacity;
    }
}

TEST(TrackedProcessTable, HomeSlotIsTheFibonacciHash) {
    TrackedProcessTable table(8192);
    for (std::int32_t pid : {1, 2, 700, 65535, 2147483647}) {
        const std::uint64_t expected = ((std::uint64_t(std::uint32_t(pid)) * 0x9E3779B97F4A7C15ull) >> 32) & 16383;
        EXPECT_EQ(table.homeSlot(pid), expected) << pid;
    }
}

TEST(TrackedProcessTable, PidsBelowOneAreNeverStored) {
    TrackedProcessTable table(16);
    for (std::int32_t pid : {0, -1, -2147483647 - 1}) {
        EXPECT_FALSE(table.set(pid, entryOf(1, 0, 0, 1)));
        EXPECT_EQ(table.get(pid), nullptr);
        EXPECT_FALSE(table.remove(pid));
    }
    EXPECT_EQ(table.count(), 0u);
}

TEST(TrackedProcessTable, DifferentialAgainstUnorderedMap) {
    // Small tables and a pid range a few times their capacity: collisions, full tables, long
    // chains and wrap-around at the array's end all happen often.
    for (std::uint32_t seed : {1u, 2u, 3u, 42u, 1234u}) {
        std::mt19937 rng(seed);
        const std::size_t capacity = 8 + seed % 40;
        TrackedProcessTable table(capacity);
        std::unordered_map<std::int32_t, TrackedEntry> model;
        const std::int32_t maxPid = std::int32_t(capacity * 3);
        for (int step = 0; step < 20000; ++step) {
            const std::int32_t pid = std::int32_t(rng() % std::uint32_t(maxPid + 2)) - 1;  // includes 0 and -1
            const TrackedEntry value = entryOf(rng(), rng() % 5, std::uint16_t(rng() % 1024), rng());
            switch (rng() % 3) {
            case 0: {
                bool expected = pid >= 1 && (model.contains(pid) || model.size() < table.maxCount());
                if (expected) model[pid] = value;
                ASSERT_EQ(table.set(pid, value), expected) << "seed " << seed << " step " << step;
                break;
            }
            case 1:
                ASSERT_EQ(table.remove(pid), model.erase(pid) == 1) << "seed " << seed << " step " << step;
                break;
            default: {
                const TrackedEntry* got = table.get(pid);
                auto it = model.find(pid);
                ASSERT_EQ(got != nullptr, it != model.end()) << "seed " << seed << " step " << step;
                if (got) {
                    ASSERT_EQ(*got, it->second);
                }
            }
            }
            ASSERT_EQ(table.count(), model.size());
            if (step % 500 == 0)
                for (std::int32_t p = 1; p <= maxPid; ++p) {
                    const TrackedEntry* got = table.get(p);
                    ASSERT_EQ(got != nullptr, model.contains(p)) << "seed " << seed << " pid " << p;
                    if (got) {
                        ASSERT_EQ(*got, model.at(p));
                    }
                }
        }
    }
}

TEST(TrackedProcessTable, RemovingFromAChainThatWrapsKeepsEveryEntryReachable) {
    TrackedProcessTable table(8);  // 16 slots
    const std::size_t last = table.slotCount() - 1;
    // Three pids homed at the last slot and two at slot 0: the chain runs 15, 0, 1, 2, 3.
    auto atLast = pidsWithHome(table, last, 3);
    auto atZero = pidsWithHome(table, 0, 2);
    std::vector<std::int32_t> all = atLast;
    all.insert(all.end(), atZero.begin(), atZero.end());
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_TRUE(table.set(all[i], entryOf(std::uint32_t(i), 0, 0, 1)));
    ASSERT_EQ(table.slotOf(atLast[0]), last);
    ASSERT_EQ(table.slotOf(atLast[1]), 0u);  // wrapped

    for (std::size_t victim = 0; victim < all.size(); ++victim) {
        TrackedProcessTable t(8);
        for (std::size_t i = 0; i < all.size(); ++i) t.set(all[i], entryOf(std::uint32_t(i), 0, 0, 1));
        ASSERT_TRUE(t.remove(all[victim]));
        EXPECT_EQ(t.count(), all.size() - 1);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const TrackedEntry* e = t.get(all[i]);
            if (i == victim) {
                EXPECT_EQ(e, nullptr);
            } else {
                ASSERT_NE(e, nullptr) << "victim " << victim << " lost " << i;
                EXPECT_EQ(e->pidVersion, i);
            }
        }
    }
}

TEST(TrackedProcessTable, FullTableRefusesNewPidsButOverwrites) {
    TrackedProcessTable table(8192);
    for (std::int32_t pid = 1; pid <= 8192; ++pid) ASSERT_TRUE(table.set(pid, entryOf(1, 0, 0, 1))) << pid;
    EXPECT_FALSE(table.set(8193, entryOf(1, 0, 0, 1)));
    EXPECT_TRUE(table.set(4096, entryOf(9, 0, 0, 1)));
    EXPECT_EQ(table.get(4096)->pidVersion, 9u);
    EXPECT_EQ(table.count(), 8192u);
    ASSERT_TRUE(table.remove(17));
    EXPECT_TRUE(table.set(8193, entryOf(1, 0, 0, 1)));
}

// ---------------------------------------------------------------- version rules

TEST(TrackedPIDSet, VersionMatchingTable) {
    struct Case {
        std::uint32_t entryVersion;
        std::uint64_t entryStart;
        std::uint32_t queryVersion;
        std::uint64_t queryStart;
        bool matches;
    };
    const Case cases[] = {
        {7, 100, 7, 999, true},   // known version: a differing start time does not undo it
        {7, 100, 8, 101, false},  // known version differs, and so does the start
        {7, 100, 8, 100, true},   // the same process after an exec no guard saw: same start
        {7, 100, 8, 0, false},    // the query's start unknown: the version decides
        {7, 0, 8, 100, false},    // the entry's start unknown: the version decides
        {7, 0, 0, 5, true},       // query 0 is a wildcard
        {7, 0, U, 5, true},       // so is unknown
        {0, 0, 0, 0, true},       // 0 is a real version in an entry
        {0, 0, 3, 0, false},
        {U, 0, 3, 77, true},      // unknown version, unknown start: anything
        {U, 50, 3, 0, true},      // query start unknown
        {U, 50, 3, 50, true},
        {U, 50, 3, 51, false},    // both starts known and different
    };
    for (const Case& c : cases) {
        const TrackedEntry e = entryOf(c.entryVersion, c.entryStart, 0, 1);
        EXPECT_EQ(TrackedPIDSet::versionMatches(e, c.queryVersion, c.queryStart), c.matches)
            << c.entryVersion << "/" << c.entryStart << " vs " << c.queryVersion << "/" << c.queryStart;
    }
}

TEST(TrackedPIDSet, ForkOfChildVersionZeroStoresUnknown) {
    TrackedPIDSet set(8192);
    installRoot(set, 1, 100, TrackTier::hooked, 5, 1000);
    set.noteFork(100, 5, 101, 0, 2000);
    EXPECT_EQ(rawEntry(set, 101)->pidVersion, U);
    EXPECT_TRUE(set.lookup(101, 12345, 0));
    EXPECT_TRUE(set.lookup(101, 0, 2000));
    EXPECT_FALSE(set.lookup(101, 0, 2001));
}

TEST(TrackedPIDSet, ForkNeedsALiveAgreeingParent) {
    TrackedPIDSet set(8192);
    set.noteFork(50, 0, 51, 1, 0);  // parent untracked
    EXPECT_FALSE(rawEntry(set, 51));

    installRoot(set, 1, 100, TrackTier::labelled, 5, 1000);
    set.noteFork(100, 6, 101, 1, 0);  // parent version disagrees
    EXPECT_FALSE(rawEntry(set, 101));
    set.noteFork(100, U, 101, 1, 0);  // unknown is a wildcard here
    EXPECT_TRUE(rawEntry(set, 101));

    ASSERT_FALSE(set.untrackRoot(2, 100));
    set.noteFork(101, 1, 102, 1, 0);  // parent's tree is gone: its entry is not live
    EXPECT_FALSE(rawEntry(set, 102));
    EXPECT_FALSE(set.lookup(101, 1, 0));
}

TEST(TrackedPIDSet, RekeyReplacesTheVersionAndKeepsTheStart) {
    TrackedPIDSet set(8192);
    installRoot(set, 1, 100, TrackTier::hooked, 5, 1000);
    set.rekey(100, 6);
    EXPECT_EQ(rawEntry(set, 100)->startUs, 1000u);
    EXPECT_FALSE(set.lookup(100, 5, 0));
    EXPECT_FALSE(set.lookup(100, 5, 999));
    EXPECT_TRUE(set.lookup(100, 5, 1000));  // the same process, by its start
    EXPECT_TRUE(set.lookup(100, 6, 1));
    EXPECT_TRUE(set.lookup(100, 0, 999));
    set.rekey(100, 0);
    EXPECT_EQ(rawEntry(set, 100)->pidVersion, U);
    set.rekey(555, 3);  // unknown pid: nothing
    EXPECT_FALSE(rawEntry(set, 555));
}

TEST(TrackedPIDSet, ExitUsesVersionsWithoutTheUnknownWildcard) {
    TrackedPIDSet set(8192);
    installRoot(set, 1, 100, TrackTier::hooked, 5);
    set.noteExit(100, U);  // U is not a wildcard for exits
    EXPECT_TRUE(rawEntry(set, 100));
    set.noteExit(100, 4);
    EXPECT_TRUE(rawEntry(set, 100));
    set.noteExit(100, 0);
    EXPECT_FALSE(rawEntry(set, 100));

    installRoot(set, 2, 200, TrackTier::hooked);  // unknown version: any exit removes it
    set.noteExit(200, 77);
    EXPECT_FALSE(rawEntry(set, 200));
}

// A process stays in its tree through execs no guard saw (each moves its pid version) and
// after its parent died: forks and exits are matched by the process's start time.
TEST(TrackedPIDSet, AnOrphanOfADeadParentWhoseVersionsMovedUnseenStaysInTheTree) {
    TrackedPIDSet set(8192);
    const auto slot = installRoot(set, 1, 100, TrackTier::labelled);
    // 100 forks 200 (version 20, start 2000); 200 execs unseen (version 21), forks 300, exits.
    set.noteFork(100, 7, 200, 20, 2000, 1000);
    set.noteFork(200, 21, 300, 30, 3000, 2000);
    ASSERT_TRUE(rawEntry(set, 300));
    EXPECT_EQ(rawEntry(set, 300)->rootIndex, slot);
    set.noteExit(200, 21, 2000);
    EXPECT_FALSE(rawEntry(set, 200));

    // 300, now a child of pid 1, execs unseen twice and opens: still its tree, by its own entry.
    const ExecProcess orphan{300, 32, 1, 5, 200, 3000};
    const auto hit = set.resolve(orphan, true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rootIndex, slot);
    EXPECT_EQ(set.adoptedCount(), 0u);
    set.noteFork(300, 32, 301, 40, 4000, 3000);
    EXPECT_TRUE(set.lookup(301, 40, 4000));

    // A later process given the pid 300 (its predecessor's exit lost) is not the orphan, and an
    // exit of that process leaves the orphan's entry alone.
    EXPECT_FALSE(set.lookup(300, 90, 9000));
    set.noteExit(300, 90, 9000);
    EXPECT_TRUE(rawEntry(set, 300));
    set.noteExit(300, 33, 3000);
    EXPECT_FALSE(rawEntry(set, 300));
}

// ---------------------------------------------------------------- legacy mirror

TEST(TrackedPIDSet, LegacyMembershipAndItsSlotZeroEntries) {
    TrackedPIDSet set(8192);
    set.insert(300);
    EXPECT_TRUE(set.contains(300));
    EXPECT_EQ(*rawEntry(set, 300), entryOf(U, 0, 0, 1));
    const auto hit = set.lookup(300, 9, 9);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->tier, TrackTier::legacy);
    EXPECT_EQ(hit->rootIndex, 0);

    set.noteExit(300, 0);  // still in the legacy set: stays
    EXPECT_TRUE(rawEntry(set, 300));
    set.remove(300);
    EXPECT_FALSE(set.contains(300));
    EXPECT_FALSE(rawEntry(set, 300));

    // A child of a legacy pid joins slot 0 but not the legacy set, and exits normally.
    set.insert(310);
    set.noteFork(310, 0, 311, 2, 0);
    EXPECT_FALSE(set.contains(311));
    EXPECT_EQ(rawEntry(set, 311)->rootIndex, 0);
    set.noteExit(311, 2);
    EXPECT_FALSE(rawEntry(set, 311));

    // A pid already in a declared tree keeps that entry; removal leaves it too.
    const auto slot = installRoot(set, 1, 400, TrackTier::hooked);
    set.insert(400);
    EXPECT_EQ(rawEntry(set, 400)->rootIndex, slot);
    set.remove(400);
    EXPECT_EQ(rawEntry(set, 400)->rootIndex, slot);
    set.untrackProcess(400);
    EXPECT_FALSE(rawEntry(set, 400));

    // untrackProcess leaves slot-0 entries alone.
    set.insert(500);
    set.untrackProcess(500);
    EXPECT_TRUE(rawEntry(set, 500));
}

// ---------------------------------------------------------------- resolution with adoption

TEST(TrackedPIDSet, ResolveAdoptsThroughTheParentOrTheOriginalParent) {
    TrackedPIDSet set(8192);
    const auto slot = installRoot(set, 1, 100, TrackTier::labelled, 5, 1000);

    // Own entry missing, parent tracked: adopted into the parent's tree.
    const ExecProcess child{.pid = 120, .pidVersion = 3, .parentPID = 100, .parentPIDVersion = 5, .originalPPID = 1, .startUs = 3000};
    auto hit = set.resolve(child, true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rootIndex, slot);
    EXPECT_EQ(hit->entry.pidVersion, 5u);  // the ancestor's entry
    EXPECT_EQ(set.adoptedCount(), 1u);
    auto own = set.lookup(120, 3, 3000);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->entry, entryOf(3, 3000, slot, 1));

    // Found by its own entry now: nothing more is adopted.
    EXPECT_TRUE(set.resolve(child, true));
    EXPECT_EQ(set.adoptedCount(), 1u);

    // Parent's version disagrees: falls back to the original parent, whose version is not compared.
    const ExecProcess orphan{.pid = 130, .pidVersion = 0, .parentPID = 100, .parentPIDVersion = 9, .originalPPID = 120, .startUs = 0};
    hit = set.resolve(orphan, true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->entry.pidVersion, 3u);  // through 120
    EXPECT_EQ(rawEntry(set, 130)->pidVersion, U);
    EXPECT_EQ(set.adoptedCount(), 2u);

    // Without adoption nothing is stored; with no tracked ancestor nothing is found.
    const ExecProcess looker{.pid = 140, .pidVersion = 1, .parentPID = 100, .parentPIDVersion = 0, .originalPPID = 0, .startUs = 0};
    EXPECT_TRUE(set.resolve(looker, false));
    EXPECT_FALSE(rawEntry(set, 140));
    const ExecProcess stranger{.pid = 150, .pidVersion = 1, .parentPID = 77, .parentPIDVersion = 0, .originalPPID = 78, .startUs = 0};
    EXPECT_FALSE(set.resolve(stranger, true));
    EXPECT_EQ(set.adoptedCount(), 2u);
}

// The kernel's process table as a fake: pid -> (version, parent).
struct FakeProcessTable {
    std::map<std::int32_t, AncestorFact> procs;
    int reads = 0;
    AncestryReader reader() {
        return [this](std::int32_t pid) -> std::optional<AncestorFact> {
            ++reads;
            const auto it = procs.find(pid);
            if (it == procs.end()) return std::nullopt;
            return it->second;
        };
    }
};

TEST(TrackedPIDSet, AProcessWhoseForksHaveNotArrivedIsJudgedByItsRealAncestry) {
    FakeProcessTable kernel;
    // 100 (the agent) -> 200 -> 300 -> 400; the table has heard only of 100.
    kernel.procs = {{100, {5, 1}}, {200, {6, 100}}, {300, {7, 200}}, {400, {8, 300}}, {900, {2, 1}}, {950, {3, 900}}};
    TrackedPIDSet set(8192, kernel.reader());
    EXPECT_FALSE(set.resolve(ExecProcess{.pid = 950, .pidVersion = 3, .parentPID = 900}, true));
    EXPECT_EQ(kernel.reads, 0);  // nothing tracked: nothing walked

    const auto slot = installRoot(set, 1, 100, TrackTier::labelled, 5, 1000);
    const ExecProcess grandchild{.pid = 400, .pidVersion = 8, .parentPID = 300, .parentPIDVersion = 7, .originalPPID = 300};
    const auto hit = set.resolve(grandchild, true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rootIndex, slot);
    EXPECT_EQ(hit->tier, TrackTier::labelled);
    // The process and the chain below the agent joined its tree: the next decision reads nothing.
    for (std::int32_t pid : {200, 300, 400}) EXPECT_EQ(rawEntry(set, pid)->rootIndex, slot) << pid;
    EXPECT_EQ(set.adoptedCount(), 3u);
    const int readsBefore = kernel.reads;
    EXPECT_TRUE(set.resolve(grandchild, true));
    EXPECT_EQ(kernel.reads, readsBefore);

    // A process outside the tree walks up to pid 1 and stays untracked; so does one whose
    // ancestor's pid was reused (the kernel's version disagrees with the table's).
    EXPECT_FALSE(set.resolve(ExecProcess{.pid = 950, .pidVersion = 3, .parentPID = 900}, true));
    kernel.procs = {{100, {99, 1}}, {210, {6, 100}}, {310, {7, 210}}};
    EXPECT_FALSE(set.resolve(ExecProcess{.pid = 410, .parentPID = 310}, true));
    EXPECT_FALSE(rawEntry(set, 410));
}

TEST(TrackedPIDSet, TheAncestryWalkIsBoundedAndServesTheLegacySetToo) {
    FakeProcessTable kernel;
    TrackedPIDSet set(8192, kernel.reader());
    set.insert(100);  // mirrored from the process tracker
    kernel.procs = {{100, {5, 1}}, {200, {6, 100}}, {300, {7, 200}}};
    const auto found = set.legacyOrLookup(400, 8, 0, 300, 7);
    EXPECT_TRUE(found.legacy);
    EXPECT_FALSE(rawEntry(set, 300));  // legacy membership is the tracker's to give

    // A chain deeper than the walk's bound is judged by the table alone, after a bounded number of reads.
    kernel.procs.clear();
    kernel.procs[100] = {5, 1};
    const std::int32_t depth = static_cast<std::int32_t>(TrackedPIDSet::kMaxAncestryWalk) + 5;
    for (std::int32_t i = 1; i <= depth; ++i) kernel.procs[1000 + i] = {1, i == 1 ? 100 : 1000 + i - 1};
    kernel.reads = 0;
    EXPECT_FALSE(set.legacyOrLookup(5000, 1, 0, 1000 + depth, 1).legacy);
    EXPECT_LE(kernel.reads, static_cast<int>(TrackedPIDSet::kMaxAncestryWalk) + 1);
    EXPECT_TRUE(set.legacyOrLookup(5001, 1, 0, 1010, 1).legacy);  // within the bound
}

TEST(TrackedPIDSet, ReadsTheRealProcessTableForItsAncestry) {
    // This test process and its own parent, as /proc shows them.
    const auto self = readAncestorFromProc(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_EQ(self->pidVersion, velko::platform::proc::pidVersion(::getpid()).value_or(0));
    EXPECT_FALSE(readAncestorFromProc(0));
}

TEST(TrackedPIDSet, ResolveOverwritesAStaleOwnEntry) {
    TrackedPIDSet set(8192);
    installRoot(set, 1, 100, TrackTier::hooked);
    const auto newer = installRoot(set, 2, 200, TrackTier::labelled);
    set.noteFork(100, 0, 110, 4, 0);
    ASSERT_FALSE(set.untrackRoot(3, 100));  // 110's entry is now stale
    const ExecProcess p{.pid = 110, .pidVersion = 4, .parentPID = 200, .parentPIDVersion = 0, .originalPPID = 0, .startUs = 0};
    const auto hit = set.resolve(p, true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rootIndex, newer);
    EXPECT_EQ(rawEntry(set, 110)->rootIndex, newer);
}

// ---------------------------------------------------------------- roots, generations, tiers

TEST(TrackedPIDSet, ReusedRootSlotInvalidatesTheOldTreeAtOnce) {
    TrackedPIDSet set(8192);
    const auto first = installRoot(set, 1, 100, TrackTier::hooked);
    set.noteFork(100, 0, 101, 1, 0);
    ASSERT_FALSE(set.untrackRoot(2, 100));
    const auto again = installRoot(set, 3, 900, TrackTier::labelled);
    ASSERT_EQ(again, first);  // same slot, next generation
    EXPECT_FALSE(set.lookup(101, 1, 0));  // old member: stale
    EXPECT_TRUE(set.lookup(900, 0, 0));
    EXPECT_EQ(set.withLock([&](TrackedPIDSet::State& s) { return s.roots[first].gen; }), 2u);
}

TEST(TrackedPIDSet, GenerationWrapsWithoutReviving) {
    TrackedPIDSet set(8192);
    set.withLock([](TrackedPIDSet::State& s) { s.roots[1].gen = 0xFFFFFFFEu; });
    const auto slot = installRoot(set, 1, 100, TrackTier::hooked);  // gen 0xFFFFFFFF
    set.noteFork(100, 0, 101, 1, 0);
    ASSERT_FALSE(set.untrackRoot(2, 100));
    ASSERT_EQ(installRoot(set, 3, 200, TrackTier::hooked), slot);  // gen wraps to 0
    EXPECT_EQ(set.withLock([&](TrackedPIDSet::State& s) { return s.roots[slot].gen; }), 0u);
    EXPECT_FALSE(set.lookup(101, 1, 0));
    EXPECT_TRUE(set.lookup(200, 0, 0));
}

TEST(TrackedPIDSet, SequenceNumbersMustGrow) {
    TrackedPIDSet set(8192);
    const auto slot = installRoot(set, 5, 100, TrackTier::hooked);
    const auto err = set.tierUpdate(5, 100, TrackTier::unlabelled);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->describe(), "replay");
    EXPECT_EQ(set.lookup(100, 0, 0)->tier, TrackTier::hooked);

    EXPECT_FALSE(set.tierUpdate(6, 4242, TrackTier::labelled));  // unknown pid: fine, seq advances
    EXPECT_EQ(set.withLock([](TrackedPIDSet::State& s) { return s.trackSeq; }), 6u);
    EXPECT_FALSE(set.tierUpdate(7, 100, TrackTier::labelled));
    EXPECT_EQ(set.lookup(100, 0, 0)->tier, TrackTier::labelled);
    EXPECT_EQ(set.untrackRoot(7, 100), TrackControlError::replay());
    EXPECT_TRUE(set.withLock([&](TrackedPIDSet::State& s) { return s.roots[slot].active; }));
    EXPECT_EQ(TrackControlError::badBody("seq").describe(), "badBody(\"seq\")");
}

TEST(TrackTier, Words) {
    EXPECT_EQ(TrackTier::bit("hooked"), 1);
    EXPECT_EQ(TrackTier::bit("labelled"), 2);
    EXPECT_EQ(TrackTier::bit("unlabelled"), 4);
    EXPECT_EQ(TrackTier::bit("Hooked"), std::nullopt);
    EXPECT_EQ(TrackTier::bit(""), std::nullopt);
}

// ---------------------------------------------------------------- a full table

TEST(TrackedPIDSet, FullTableCountsOverflowAndFlagsTheRoot) {
    TrackedPIDSet set(8192);
    for (std::int32_t pid = 1; pid <= 8190; ++pid) set.insert(pid);
    const auto slot = installRoot(set, 1, 9000, TrackTier::unlabelled);  // 8191st entry
    const auto other = installRoot(set, 2, 9001, TrackTier::unlabelled);  // 8192nd entry
    EXPECT_EQ(set.overflowCount(), 0u);

    set.insert(9500);  // legacy: counted, no root flagged
    EXPECT_TRUE(set.contains(9500));
    EXPECT_EQ(set.overflowCount(), 1u);
    EXPECT_FALSE(set.withLock([](TrackedPIDSet::State& s) { return s.roots[0].overflowed; }));

    set.noteFork(9000, 0, 9600, 1, 0);  // refused: root flagged, tier 4 sets the fallback flag
    EXPECT_EQ(set.overflowCount(), 2u);
    set.resolve(ExecProcess{.pid = 9700, .parentPID = 9001}, true);  // adoption refused likewise
    EXPECT_EQ(set.overflowCount(), 3u);
    EXPECT_EQ(set.adoptedCount(), 0u);
    EXPECT_TRUE(set.withLock([&](TrackedPIDSet::State& s) {
        return s.roots[slot].overflowed && s.roots[other].overflowed && s.unlabelledOverflowed;
    }));

    // Untracking one overflowed tier-4 root keeps the flag while the other is active.
    ASSERT_FALSE(set.untrackRoot(3, 9000));
    EXPECT_TRUE(set.withLock([](TrackedPIDSet::State& s) { return s.unlabelledOverflowed; }));
    ASSERT_FALSE(set.untrackRoot(4, 9001));
    EXPECT_FALSE(set.withLock([](TrackedPIDSet::State& s) { return s.unlabelledOverflowed; }));

    // An exit frees space.
    set.remove(10);
    set.insert(9500);
    EXPECT_TRUE(rawEntry(set, 9500));
}

// ---------------------------------------------------------------- the whole set against a model

namespace {

// An independent model of the table's rules over std::unordered_map.
struct Model {
    std::size_t limit;
    std::unordered_set<std::int32_t> legacy;
    std::unordered_map<std::int32_t, TrackedEntry> entries;
    std::array<TrackedRoot, TrackedPIDSet::kRootSlots> roots{};
    std::uint64_t overflow = 0, adopted = 0, seq = 0;
    bool unlabelledOverflowed = false;

    explicit Model(std::size_t l) : limit(l) {
        roots[0] = TrackedRoot{.tier = 0x80, .active = true, .gen = 1};
    }
    bool put(std::int32_t pid, TrackedEntry e) {
        if (pid < 1) return false;
        if (!entries.contains(pid) && entries.size() >= limit) return false;
        entries[pid] = e;
        return true;
    }
    const TrackedEntry* find(std::int32_t pid) const {
        auto it = entries.find(pid);
        return it == entries.end() ? nullptr : &it->second;
    }
    bool live(const TrackedEntry& e) const { return roots[e.rootIndex].active && roots[e.rootIndex].gen == e.rootGen; }
    void flag(std::uint16_t r) {
        ++overflow;
        roots[r].overflowed = true;
        if (roots[r].tier == 4) unlabelledOverflowed = true;
    }
    static bool wild(std::uint32_t v) { return v == 0 || v == U; }
    static bool matches(const TrackedEntry& e, std::uint32_t v, std::uint64_t st) {
        if (st != 0 && e.startUs == st) return true;
        if (e.pidVersion == U) return e.startUs == 0 || st == 0 || e.startUs == st;
        return wild(v) || v == e.pidVersion;
    }
    std::optional<TrackedHit> hitOf(const TrackedEntry& e) const {
        const auto& r = roots[e.rootIndex];
        return TrackedHit{e, r.tier, e.rootIndex, r.boundaryTalker, r.fromTrackRoot};
    }
};

}  // namespace

TEST(TrackedPIDSet, DifferentialAgainstAModelOverRandomOperations) {
    for (std::uint32_t seed : {7u, 8u, 9u, 2026u}) {
        std::mt19937 rng(seed);
        // Capacity 24 gives 64 slots holding at most 32 entries; pids 1..90 keep it full often.
        TrackedPIDSet set(24);
        Model m(32);
        const std::uint32_t versions[] = {0, 1, 2, 3, U};
        const std::uint64_t starts[] = {0, 100, 200};
        auto pid = [&] { return std::int32_t(rng() % 92) - 1; };
        auto ver = [&] { return versions[rng() % 5]; };
        auto start = [&] { return starts[rng() % 3]; };

        for (int step = 0; step < 6000; ++step) {
            const int op = int(rng() % 100);
            const std::int32_t a = pid(), b = pid();
            const std::uint32_t va = ver(), vb = ver();
            const std::uint64_t sa = start();
            if (op < 10) {  // legacy insert
                set.insert(a);
                if (a >= 1) {
                    m.legacy.insert(a);
                    if (!m.find(a) && !m.put(a, TrackedEntry{U, 0, 0, 1})) ++m.overflow;
                }
            } else if (op < 16) {  // legacy remove
                set.remove(a);
                m.legacy.erase(a);
                if (auto* e = m.find(a); e && e->rootIndex == 0) m.entries.erase(a);
            } else if (op < 40) {  // fork
                set.noteFork(a, va, b, vb, sa);
                const auto* p = a >= 1 ? m.find(a) : nullptr;
                if (p && m.live(*p) && (p->pidVersion == U || Model::wild(va) || p->pidVersion == va) && b >= 1) {
                    const TrackedEntry e{vb == 0 ? U : vb, sa, p->rootIndex, p->rootGen};
                    if (!m.put(b, e)) m.flag(e.rootIndex);
                }
            } else if (op < 60) {  // exit
                set.noteExit(a, va);
                if (auto* e = m.find(a)) {
                    const bool differs = e->pidVersion != U && va != 0 && va != e->pidVersion;
                    if (!differs && !(e->rootIndex == 0 && m.legacy.contains(a))) m.entries.erase(a);
                }
            } else if (op < 65) {  // rekey
                set.rekey(a, va);
                if (auto it = m.entries.find(a); it != m.entries.end())
                    it->second =
                        TrackedEntry{va == 0 ? U : va, it->second.startUs, it->second.rootIndex, it->second.rootGen};
            } else if (op < 68) {  // untrack one process
                set.untrackProcess(a);
                if (auto* e = m.find(a); e && e->rootIndex != 0) m.entries.erase(a);
            } else if (op < 85) {  // resolve with adoption
                const ExecProcess p{a, va, b, vb, pid(), sa};
                const auto got = set.resolve(p, true);
                std::optional<TrackedHit> want;
                const auto* own = m.find(p.pid);
                if (own && Model::matches(*own, p.pidVersion, p.startUs) && m.live(*own)) {
                    want = m.hitOf(*own);
                } else {
                    std::optional<TrackedEntry> anc;
                    const auto* par = m.find(p.parentPID);
                    const auto* orig = m.find(p.originalPPID);
                    if (par && (par->pidVersion == U || Model::wild(p.parentPIDVersion) || par->pidVersion == p.parentPIDVersion) && m.live(*par))
                        anc = *par;
                    else if (orig && m.live(*orig))
                        anc = *orig;
                    if (anc) {
                        if (p.pid >= 1) {
                            if (m.put(p.pid, TrackedEntry{p.pidVersion == 0 ? U : p.pidVersion, p.startUs, anc->rootIndex, anc->rootGen}))
                                ++m.adopted;
                            else
                                m.flag(anc->rootIndex);
                        }
                        want = m.hitOf(*anc);
                    }
                }
                ASSERT_EQ(got, want) << "seed " << seed << " step " << step;
            } else if (op < 92) {  // declare a root (slots 1..3 only, so they are reused)
                const std::uint8_t tier = std::uint8_t(1u << (rng() % 3));
                const std::uint64_t seq = ++m.seq;
                const auto slot = installRoot(set, seq, a < 1 ? 1 : a, tier, va, sa);
                std::uint16_t ms = 0;
                for (std::uint16_t i = 1; i < TrackedPIDSet::kRootSlots && !ms; ++i)
                    if (!m.roots[i].active) ms = i;
                ASSERT_EQ(slot, ms);
                m.roots[ms] = TrackedRoot{.pid = a < 1 ? 1 : a, .startUs = sa, .tier = tier, .active = true,
                                          .fromTrackRoot = true, .gen = m.roots[ms].gen + 1};
                if (!m.put(a < 1 ? 1 : a, TrackedEntry{va, sa, ms, m.roots[ms].gen})) m.flag(ms);
            } else {  // untrack a root
                const std::int32_t root = m.roots[1 + rng() % 3].pid;
                ASSERT_FALSE(set.untrackRoot(++m.seq, root));
                bool any = false;
                for (std::size_t i = 1; i < TrackedPIDSet::kRootSlots; ++i) {
                    if (m.roots[i].active && m.roots[i].pid == root) m.roots[i].active = false;
                }
                for (std::size_t i = 1; i < TrackedPIDSet::kRootSlots; ++i)
                    any = any || (m.roots[i].active && m.roots[i].overflowed && m.roots[i].tier == 4);
                m.unlabelledOverflowed = any;
            }

            // Spot checks every step, the whole table now and then.
            const std::int32_t q = pid();
            const std::uint32_t qv = ver();
            const std::uint64_t qs = start();
            std::optional<TrackedHit> want;
            if (const auto* e = m.find(q); e && Model::matches(*e, qv, qs) && m.live(*e)) want = m.hitOf(*e);
            ASSERT_EQ(set.lookup(q, qv, qs), want) << "seed " << seed << " step " << step << " pid " << q;
            ASSERT_EQ(set.contains(q), m.legacy.contains(q));
            // The file engine's one-section question: legacy pid or parent, else the pid's exact
            // lookup, else the parent's with start time 0.
            const std::int32_t qp = pid();
            const std::uint32_t qpv = ver();
            const auto found = set.legacyOrLookup(q, qv, qs, qp, qpv);
            const bool legacy = m.legacy.contains(q) || m.legacy.contains(qp);
            ASSERT_EQ(found.legacy, legacy) << "seed " << seed << " step " << step;
            if (!legacy) {
                std::optional<TrackedHit> viaParent;
                if (const auto* e = m.find(qp); e && Model::matches(*e, qpv, 0) && m.live(*e)) viaParent = m.hitOf(*e);
                ASSERT_EQ(found.hit, want ? want : viaParent) << "seed " << seed << " step " << step;
            }
            if (step % 50 == 0) {
                set.withLock([&](TrackedPIDSet::State& s) {
                    ASSERT_EQ(s.table.count(), m.entries.size());
                    for (std::int32_t p = 1; p <= 90; ++p) {
                        const TrackedEntry* e = s.table.get(p);
                        ASSERT_EQ(e != nullptr, m.find(p) != nullptr) << "seed " << seed << " pid " << p;
                        if (e) {
                            ASSERT_EQ(*e, *m.find(p));
                        }
                    }
                    for (std::size_t i = 0; i < TrackedPIDSet::kRootSlots; ++i) ASSERT_EQ(s.roots[i], m.roots[i]);
                    ASSERT_EQ(s.overflow, m.overflow);
                    ASSERT_EQ(s.adopted, m.adopted);
                    ASSERT_EQ(s.unlabelledOverflowed, m.unlabelledOverflowed);
                });
            }
        }
        EXPECT_GT(m.overflow, 0u) << "the sequence should have filled the table";
        EXPECT_GT(m.adopted, 0u);
    }
}
