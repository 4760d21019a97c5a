#include "TrackControl.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velko/test/TempDir.hpp"
#include "velko/test/Golden.hpp"
#include "support/SignedControlFrames.hpp"

namespace velko::endpoint {
namespace {

using platform::json::Json;

const std::string kKey = "track-secret";
SecretProvider keyProvider() {
    return [] { return std::optional<std::vector<std::uint8_t>>(testsupport::keyBytes(kKey)); };
}

TrackControl::ParseResult parseText(const std::string& text) { return TrackControl::parse(Json::parse(text)); }

std::string describe(const TrackControl::ParseResult& r) {
    if (std::holds_alternative<std::monostate>(r)) return "none";
    if (const auto* e = std::get_if<TrackControlError>(&r)) return e->describe();
    return std::get<TrackControl>(r).describe();
}

TEST(TrackControlParse, TableOfBodies) {
    struct Case {
        const char* body;
        std::string expect;
    };
    const std::string root = "trackRoot(seq=5, pid=100, ";
    const Case cases[] = {
        {R"({"type":"grant_set","v":1,"seq":1,"pid":100})", "none"},
        {R"({"type":7,"v":1,"seq":1,"pid":100})", "none"},
        {R"({"v":1,"seq":1,"pid":100})", "none"},
        {R"({"type":"untrack_root","v":2,"seq":1,"pid":100})", "badBody(\"v\")"},
        {R"({"type":"untrack_root","v":true,"seq":1,"pid":100})", "badBody(\"v\")"},
        {R"({"type":"untrack_root","seq":1,"pid":100})", "badBody(\"v\")"},
        {R"({"type":"untrack_root","v":1.5,"seq":1,"pid":100})", "badBody(\"v\")"},
        {R"({"type":"untrack_root","v":1.0,"seq":1,"pid":100})", "untrackRoot(seq=1, pid=100)"},
        {R"({"type":"untrack_root","v":1,"seq":0,"pid":100})", "badBody(\"seq\")"},
        {R"({"type":"untrack_root","v":1,"seq":-3,"pid":100})", "badBody(\"seq\")"},
        {R"({"type":"untrack_root","v":1,"pid":100})", "badBody(\"seq\")"},
        {R"({"type":"untrack_root","v":1,"seq":18446744073709551615,"pid":100})", "badBody(\"seq\")"},
        {R"({"type":"untrack_root","v":1,"seq":9223372036854775807,"pid":100})",
         "untrackRoot(seq=9223372036854775807, pid=100)"},
        {R"({"type":"untrack_root","v":1,"seq":1,"pid":1})", "badBody(\"pid\")"},
        {R"({"type":"untrack_root","v":1,"seq":1,"pid":2147483648})", "badBody(\"pid\")"},
        {R"({"type":"untrack_root","v":1,"seq":1,"pid":"100"})", "badBody(\"pid\")"},
        {R"({"type":"untrack_root","v":1,"seq":1,"pid":2147483647})", "untrackRoot(seq=1, pid=2147483647)"},
        {R"({"type":"untrack_root","v":1,"seq":1,"pid":2,"tier":"bogus"})", "untrackRoot(seq=1, pid=2)"},
        {R"({"type":"tier_update","v":1,"seq":1,"pid":100,"tier":"bogus"})", "badBody(\"tier\")"},
        {R"({"type":"tier_update","v":1,"seq":1,"pid":100})", "badBody(\"tier\")"},
        {R"({"type":"tier_update","v":1,"seq":1,"pid":100,"tier":"labelled"})",
         "tierUpdate(seq=1, pid=100, tier=labelled)"},
        {R"({"type":"track_root","v":1,"seq":5,"pid":100,"tier":"Hooked"})", "badBody(\"tier\")"},
        {R"({"type":"track_root","v":1,"seq":5,"pid":100,"tier":"hooked"})",
         root + "pidVersion=unknown, startUs=0, tier=hooked, boundaryTalker=false)"},
        {R"({"type":"track_root","v":1,"seq":5,"pid":100,"tier":"unlabelled","pid_version":4294967296,
             "start_us":-1,"boundary_talker":1})",
         root + "pidVersion=unknown, startUs=0, tier=unlabelled, boundaryTalker=false)"},
        {R"({"type":"track_root","v":1,"seq":5,"pid":100,"tier":"hooked","pid_version":4294967303,
             "start_us":1700000000123456,"boundary_talker":true})",
         root + "pidVersion=7, startUs=1700000000123456, tier=hooked, boundaryTalker=true)"},
        {R"({"type":"track_root","v":1,"seq":5,"pid":100,"tier":"hooked","pid_version":0})",
         root + "pidVersion=unknown, startUs=0, tier=hooked, boundaryTalker=false)"},
        {R"({"type":"track_root","v":1,"seq":5,"pid":100,"tier":"hooked","pid_version":"9"})",
         root + "pidVersion=unknown, startUs=0, tier=hooked, boundaryTalker=false)"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(parseText(c.body)), c.expect) << c.body;
}

// A snapshot as a tree:
//   100 -> 101 -> 103
//       -> 102 (tty shell session leader) -> 104 -> 105
//   200 -> 201       300 is its own parent
std::vector<ProcSnapshotEntry> sampleSnapshot() {
    return {{1, 0, 0, false},     {100, 1, 10, false},  {101, 100, 11, false}, {102, 100, 12, true},
            {103, 101, 13, false}, {104, 102, 14, false}, {105, 104, 15, false}, {200, 1, 20, false},
            {201, 200, 21, false}, {300, 300, 30, false}};
}

std::vector<std::int32_t> pidsOf(const std::vector<ProcSnapshotEntry>& entries) {
    std::vector<std::int32_t> out;
    for (const auto& e : entries) out.push_back(e.pid);
    return out;
}

TEST(KernelDescendants, BreadthFirstAndTheBoundary) {
    const auto snap = sampleSnapshot();
    EXPECT_EQ(pidsOf(kernelDescendants(100, snap, false)), (std::vector<std::int32_t>{101, 102, 103, 104, 105}));
    EXPECT_EQ(pidsOf(kernelDescendants(100, snap, true)), (std::vector<std::int32_t>{101, 103}));
    EXPECT_TRUE(kernelDescendants(300, snap, false).empty());
    EXPECT_EQ(pidsOf(kernelDescendants(1, snap, false)).size(), 8u);  // 300 is nobody's child
    EXPECT_TRUE(kernelDescendants(999, snap, false).empty());
}

TEST(KernelDescendants, CyclesAreVisitedOnce) {
    // 10 -> 11 -> 12 -> 11 (a snapshot can be inconsistent while processes come and go).
    const std::vector<ProcSnapshotEntry> snap = {{11, 10, 0, false}, {12, 11, 0, false}, {11, 12, 0, false}};
    EXPECT_EQ(pidsOf(kernelDescendants(10, snap, false)), (std::vector<std::int32_t>{11, 12}));
}

class TrackControlApplierTest : public ::testing::Test {
protected:
    TrackedPIDSet tracked{8192};
    std::vector<ProcSnapshotEntry> snap = sampleSnapshot();
    TrackControlApplier applier{keyProvider(), tracked, [this] { return snap; }};

    TrackControlApplier::Outcome send(const Json& body) { return applier.apply(testsupport::envelopeSignedHere(body.dump(), kKey)); }
    static Json trackRoot(std::uint64_t seq, std::int32_t pid, bool boundary = false) {
        return Json{{"type", "track_root"}, {"v", 1}, {"seq", seq}, {"pid", pid}, {"tier", "labelled"},
                    {"boundary_talker", boundary}};
    }
    std::optional<TrackedHit> hit(std::int32_t pid) { return tracked.lookup(pid, 0, 0); }
};

TEST_F(TrackControlApplierTest, EnvelopeFailuresAndForeignFrames) {
    EXPECT_EQ(applier.apply(std::string_view("not json")).kind, TrackControlApplier::Outcome::Kind::notTrackControl);
    const std::string wrongKey = testsupport::envelopeSignedHere(trackRoot(1, 100).dump(), "other");
    EXPECT_EQ(applier.apply(wrongKey), TrackControlApplier::Outcome::rejected(TrackControlError::badBody("envelope")));
    TrackControlApplier noSecret{[] { return std::optional<std::vector<std::uint8_t>>(); }, tracked, [this] { return snap; }};
    EXPECT_EQ(noSecret.apply(testsupport::envelopeSignedHere(trackRoot(1, 100).dump(), kKey)),
              TrackControlApplier::Outcome::rejected(TrackControlError::badBody("envelope")));
    EXPECT_EQ(send(Json{{"type", "kernel_policy"}, {"v", 1}}).describe(), "notTrackControl");
    EXPECT_FALSE(hit(100));
}

TEST_F(TrackControlApplierTest, TrackRootTakesDescendantsAndMovesThemFromAnotherTree) {
    ASSERT_EQ(send(trackRoot(3, 101)).kind, TrackControlApplier::Outcome::Kind::applied);
    ASSERT_TRUE(hit(103));
    const std::uint16_t firstSlot = hit(103)->rootIndex;

    const auto outcome = send(trackRoot(4, 100, true));
    EXPECT_EQ(outcome.describe(),
              "applied(trackRoot(seq=4, pid=100, pidVersion=unknown, startUs=0, tier=labelled, boundaryTalker=true))");
    for (std::int32_t pid : {100, 101, 103}) {
        ASSERT_TRUE(hit(pid)) << pid;
        EXPECT_NE(hit(pid)->rootIndex, firstSlot) << pid;
        EXPECT_EQ(hit(pid)->tier, TrackTier::labelled);
        EXPECT_TRUE(hit(pid)->boundaryTalker);
    }
    // The shell below the boundary and its subtree stay out.
    for (std::int32_t pid : {102, 104, 105, 200}) EXPECT_FALSE(hit(pid)) << pid;
    tracked.withLock([&](TrackedPIDSet::State& s) {
        EXPECT_EQ(s.trackSeq, 4u);
        EXPECT_EQ(s.table.get(103)->startUs, 13u);
        EXPECT_EQ(s.table.get(103)->pidVersion, kUnknownPidVersion);
    });
}

TEST_F(TrackControlApplierTest, ReplayAndSequenceAcrossKinds) {
    EXPECT_EQ(send(trackRoot(5, 100)).kind, TrackControlApplier::Outcome::Kind::applied);
    EXPECT_EQ(send(trackRoot(5, 200)), TrackControlApplier::Outcome::rejected(TrackControlError::replay()));
    EXPECT_FALSE(hit(201));
    const Json update{{"type", "tier_update"}, {"v", 1}, {"seq", 6}, {"pid", 100}, {"tier", "hooked"}};
    EXPECT_EQ(send(update).kind, TrackControlApplier::Outcome::Kind::applied);
    EXPECT_EQ(hit(101)->tier, TrackTier::hooked);
    EXPECT_EQ(send(update), TrackControlApplier::Outcome::rejected(TrackControlError::replay()));
    const Json untrack{{"type", "untrack_root"}, {"v", 1}, {"seq", 7}, {"pid", 100}};
    EXPECT_EQ(send(untrack).kind, TrackControlApplier::Outcome::Kind::applied);
    EXPECT_FALSE(hit(101));
    EXPECT_EQ(send(trackRoot(2, 200)), TrackControlApplier::Outcome::rejected(TrackControlError::replay()));
}

TEST_F(TrackControlApplierTest, FullRootSlotsKeepTheSequenceNumber) {
    tracked.withLock([](TrackedPIDSet::State& s) {
        for (std::size_t i = 1; i < TrackedPIDSet::kRootSlots; ++i) s.roots[i].active = true;
    });
    EXPECT_EQ(send(trackRoot(9, 200)), TrackControlApplier::Outcome::rejected(TrackControlError::noRootSlot()));
    tracked.withLock([](TrackedPIDSet::State& s) {
        EXPECT_EQ(s.trackSeq, 0u);
        s.roots[17].active = false;
    });
    EXPECT_EQ(send(trackRoot(9, 200)).kind, TrackControlApplier::Outcome::Kind::applied);
    EXPECT_EQ(hit(201)->rootIndex, 17);
}

TEST(TrackControlApplierOverflow, AFullTableMarksTheRootAndStillApplies) {
    TrackedPIDSet tracked{8};  // room for 16 entries
    std::vector<ProcSnapshotEntry> snap;
    for (std::int32_t pid = 1001; pid <= 1040; ++pid) snap.push_back({pid, 1000, 0, false});
    TrackControlApplier applier{keyProvider(), tracked, [&] { return snap; }};
    const Json body{{"type", "track_root"}, {"v", 1}, {"seq", 1}, {"pid", 1000}, {"tier", "unlabelled"}};
    EXPECT_EQ(applier.apply(testsupport::envelopeSignedHere(body.dump(), kKey)).kind,
              TrackControlApplier::Outcome::Kind::applied);
    EXPECT_GT(tracked.overflowCount(), 0u);
    tracked.withLock([](TrackedPIDSet::State& s) {
        EXPECT_TRUE(s.roots[1].overflowed);
        EXPECT_TRUE(s.unlabelledOverflowed);
    });
}

// A real process tree under a pseudo-terminal (see tools/pty_session_tree.py).
class PtySessionTree {
public:
    PtySessionTree() {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
        const std::string script =
            test::sourceFile("extensions/endpoint-security/Tests/VelkoEndpointExtensionTests/tools/pty_session_tree.py");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        stdin_ = toChild[1];
        std::string line;
        char c;
        while (::read(fromChild[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(fromChild[0]);
        if (auto j = platform::json::parse(line)) info_ = *j;
    }
    ~PtySessionTree() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    std::int32_t pid(const char* key) const { return info_.is_object() ? info_.value(key, 0) : 0; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    Json info_;
};

TEST(TrackControlRealTree, BoundaryStopsAtTheShellSessionLeaderOnAPty) {
    PtySessionTree tree;
    const std::int32_t root = tree.pid("root"), plain = tree.pid("plain"), shell = tree.pid("shell"),
                       below = tree.pid("below_shell");
    ASSERT_GT(root, 1);
    ASSERT_GT(below, 1) << "the shell under the pseudo-terminal did not start its child";

    const auto snap = execWardenProcessSnapshot();
    const auto shellEntry = std::find_if(snap.begin(), snap.end(), [&](const auto& e) { return e.pid == shell; });
    ASSERT_NE(shellEntry, snap.end());
    EXPECT_TRUE(shellEntry->ttyShellSessionLeader);
    EXPECT_EQ(shellEntry->ppid, root);
    EXPECT_GT(shellEntry->startUs, 0u);
    const auto plainEntry = std::find_if(snap.begin(), snap.end(), [&](const auto& e) { return e.pid == plain; });
    ASSERT_NE(plainEntry, snap.end());
    EXPECT_FALSE(plainEntry->ttyShellSessionLeader);

    auto contains = [](const std::vector<ProcSnapshotEntry>& v, std::int32_t pid) {
        return std::any_of(v.begin(), v.end(), [&](const auto& e) { return e.pid == pid; });
    };
    const auto open = kernelDescendants(root, snap, false);
    EXPECT_TRUE(contains(open, plain) && contains(open, shell) && contains(open, below));
    const auto bounded = kernelDescendants(root, snap, true);
    EXPECT_TRUE(contains(bounded, plain));
    EXPECT_FALSE(contains(bounded, shell) || contains(bounded, below));

    // The same through a frame that Python signed, with the live snapshot.
    test::TempDir dir;
    test::writeFile(dir.file("secret"), kKey + "\n");
    TrackedPIDSet tracked{8192};
    TrackControlApplier applier{[&] { return testsupport::readKeyFile(dir.file("secret")); }, tracked};
    const Json body{{"type", "track_root"}, {"v", 1},         {"seq", 1},
                    {"pid", root},          {"tier", "hooked"}, {"boundary_talker", true}};
    const std::string frame = testsupport::envelopeSignedByPython(body.dump(), dir.file("secret"));
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(applier.apply(frame).kind, TrackControlApplier::Outcome::Kind::applied);
    EXPECT_TRUE(tracked.lookup(root, 0, 0));
    EXPECT_TRUE(tracked.lookup(plain, 0, 0));
    EXPECT_FALSE(tracked.lookup(shell, 0, 0));
    EXPECT_FALSE(tracked.lookup(below, 0, 0));
}

}  // namespace
}  // namespace velko::endpoint
