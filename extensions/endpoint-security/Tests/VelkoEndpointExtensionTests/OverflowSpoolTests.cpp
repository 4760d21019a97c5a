#include "OverflowSpool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "velko/platform/Log.hpp"
#include "velko/test/TempDir.hpp"

using velko::endpoint::Frame;
using velko::endpoint::OverflowSpool;
using Bytes = std::vector<std::uint8_t>;
using SpoolError = OverflowSpool::SpoolError;
using Outcome = OverflowSpool::AppendOutcome;
namespace fs = std::filesystem;

namespace {

Frame fr(std::size_t n, char fill = 'x') { return Frame(n, static_cast<std::uint8_t>(fill)); }

Bytes word(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

Bytes rec(std::size_t n, char fill = 'x') {
    Bytes out(4 + n, static_cast<std::uint8_t>(fill));
    const Bytes length = word(static_cast<std::uint32_t>(n));
    std::copy(length.begin(), length.end(), out.begin());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class SpoolTest : public testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path();
        path = (dir / "es-overflow.jsonl").string();
    }
    std::shared_ptr<OverflowSpool> make(std::int64_t maxBytes = OverflowSpool::kSystemMaxBytes) {
        auto r = OverflowSpool::create(path, maxBytes);
        EXPECT_TRUE(r.ok()) << r.error().describe();
        return r.ok() ? r.value() : nullptr;
    }

    Bytes fileBytes() const {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void writeFile(const Bytes& b, const std::string& at = {}) const {
        std::ofstream out(at.empty() ? path : at, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Replaces the file by a new one (a new inode) with these bytes.
    void replaceFile(const Bytes& b) const {
        const std::string tmp = path + ".new";
        writeFile(b, tmp);
        fs::rename(tmp, path);
    }
    std::int64_t fileSize() const { return static_cast<std::int64_t>(fs::file_size(path)); }

    static std::vector<Frame> framesOf(const OverflowSpool::Chunk& c) {
        std::vector<Frame> out;
        for (const auto f : c.frames) out.emplace_back(f.begin(), f.end());
        return out;
    }
    static OverflowSpool::Chunk chunk(OverflowSpool& s, std::int64_t budget) {
        auto r = s.nextChunk(budget);
        EXPECT_TRUE(r.ok()) << r.error().describe();
        return r.ok() ? r.value() : OverflowSpool::Chunk{};
    }
    static Outcome append(OverflowSpool& s, const std::vector<Frame>& frames) {
        auto r = s.append(frames);
        EXPECT_TRUE(r.ok()) << r.error().describe();
        return r.ok() ? r.value() : Outcome{-1, -1, -1};
    }

    velko::test::TempDir tmp{"velko-spool"};
    fs::path dir;
    std::string path;
};

// Puts a Unix socket at `at` (the listening descriptor is closed; the file stays).
void bindSocketAt(const std::string& at) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(at.size(), sizeof addr.sun_path);
    std::copy(at.begin(), at.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << at;
    ::close(fd);
}

}  // namespace

TEST_F(SpoolTest, AppendWritesLengthPrefixedRecordsInAFileOfMode0600) {
    path = (dir / "a" / "b" / "es-overflow.jsonl").string();  // missing parents are created
    auto s = make();
    ASSERT_TRUE(s);
    EXPECT_EQ(append(*s, {fr(10, 'a'), fr(20, 'b'), fr(30, 'c')}), (Outcome{3, 0, 0}));
    const Bytes expect = cat({{0, 0, 0, 0x0A}, Bytes(10, 'a'), {0, 0, 0, 0x14}, Bytes(20, 'b'), {0, 0, 0, 0x1E},
                              Bytes(30, 'c')});
    EXPECT_EQ(fileBytes(), expect);
    EXPECT_EQ(fileSize(), 72);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(s->depth(), 72);

    auto c = chunk(*s, 1 << 20);
    EXPECT_EQ(framesOf(c), (std::vector<Frame>{fr(10, 'a'), fr(20, 'b'), fr(30, 'c')}));
    EXPECT_EQ(c.discardedBytes, 0);
    EXPECT_EQ(c.fileSize, 72);
}

TEST_F(SpoolTest, AppendSetsAsideEmptyAndOversizeFrames) {
    auto s = make();
    EXPECT_EQ(append(*s, {fr(0), fr(1'048'577)}), (Outcome{0, 0, 0}));
    EXPECT_EQ(fileSize(), 0);
    EXPECT_EQ(append(*s, {fr(0), fr(5, 'p'), fr(1'048'577), fr(1'048'576, 'q')}), (Outcome{2, 0, 0}));
    EXPECT_EQ(fileSize(), 9 + 1'048'580);
    auto c = chunk(*s, 1 << 20);
    ASSERT_EQ(c.frames.size(), 1u);  // the big record does not fit a 1 MiB chunk after the first
    EXPECT_EQ(framesOf(c)[0], fr(5, 'p'));
    s->commit(c, 1);
    c = chunk(*s, 1 << 20);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(framesOf(c)[0], fr(1'048'576, 'q'));
}

TEST_F(SpoolTest, LimitsOnUndeliveredBytesAndOnFileSize) {
    struct Row {
        const char* name;
        std::int64_t maxBytes;
        std::vector<std::size_t> frames;
        Outcome outcome;
    };
    const Row rows[] = {
        {"two of three fit", 100, {40, 40, 10}, {2, 1, 0}},
        {"exactly at the limit", 100, {46, 46}, {2, 0, 0}},
        {"later smaller frame still refused", 100, {40, 60, 1}, {1, 2, 0}},
        {"none fits", 100, {97}, {0, 1, 0}},
        {"all fit", 1000, {40, 40, 10}, {3, 0, 0}},
        {"largest possible limit", INT64_MAX, {40, 40, 10}, {3, 0, 0}},
        {"no room at all", 0, {1}, {0, 1, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(path);
        auto s = make(r.maxBytes);
        std::vector<Frame> frames;
        std::int64_t bytes = 0;
        for (auto n : r.frames) frames.push_back(fr(n));
        for (std::int64_t i = 0; i < r.outcome.written; ++i) bytes += 4 + static_cast<std::int64_t>(r.frames[i]);
        EXPECT_EQ(append(*s, frames), r.outcome);
        EXPECT_EQ(fileSize(), bytes);
    }
}

TEST_F(SpoolTest, DeadBytesAtTheFrontCountAgainstTheFileLimit) {
    writeFile(cat({rec(46), rec(46), rec(46), rec(26)}));  // 150 bytes delivered below, 30 left
    auto s = make(100);
    auto c = chunk(*s, 150);
    ASSERT_EQ(c.frames.size(), 3u);
    s->commit(c, 3);
    EXPECT_EQ(s->depth(), 30);
    // 30 + 44 = 74 undelivered bytes would be fine, but the file would reach 224 > 200.
    EXPECT_EQ(append(*s, {fr(40)}), (Outcome{0, 1, 0}));
    EXPECT_EQ(fileSize(), 180);
    // A frame that keeps the file at 200 bytes fits.
    EXPECT_EQ(append(*s, {fr(16)}), (Outcome{1, 0, 0}));
    EXPECT_EQ(fileSize(), 200);
}

TEST_F(SpoolTest, TornTailIsReportedByReadsAndCutByTheNextAppend) {
    writeFile(cat({rec(10, 'a'), word(50), Bytes(20, 'z')}));
    velko::platform::log::CaptureSink sink;
    auto s = make();
    auto c = chunk(*s, 1 << 20);
    EXPECT_EQ(framesOf(c), std::vector<Frame>{fr(10, 'a')});
    EXPECT_EQ(c.discardedBytes, 24);
    EXPECT_EQ(s->discardedTotal(), 0);  // not consumed yet

    EXPECT_EQ(append(*s, {fr(3, 'n')}), (Outcome{1, 0, 0}));
    EXPECT_EQ(s->discardedTotal(), 24);
    EXPECT_TRUE(sink.contains("spool: cut 24 unreadable bytes from the end of the file"));
    EXPECT_EQ(fileBytes(), cat({rec(10, 'a'), rec(3, 'n')}));
    c = chunk(*s, 1 << 20);
    EXPECT_EQ(framesOf(c), (std::vector<Frame>{fr(10, 'a'), fr(3, 'n')}));
    EXPECT_EQ(c.discardedBytes, 0);
}

TEST_F(SpoolTest, TailWrittenBehindTheSpoolsBackIsRepairedBeforeTheNextAppend) {
    auto s = make();
    EXPECT_EQ(append(*s, {fr(5, 'a')}), (Outcome{1, 0, 0}));
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const Bytes torn = cat({word(9), Bytes(2, 'q')});
        out.write(reinterpret_cast<const char*>(torn.data()), static_cast<std::streamsize>(torn.size()));
    }
    EXPECT_EQ(append(*s, {fr(6, 'b')}), (Outcome{1, 0, 0}));
    EXPECT_EQ(s->discardedTotal(), 6);
    EXPECT_EQ(fileBytes(), cat({rec(5, 'a'), rec(6, 'b')}));
}

TEST_F(SpoolTest, UnreadableLengthWordDiscardsEverythingAfterIt) {
    struct Row {
        const char* name;
        Bytes bad;
    };
    const Row rows[] = {
        {"zero length", cat({word(0), rec(8)})},
        {"above 64 MiB", cat({word(67'108'865), rec(8)})},
        {"runs past the end", cat({word(67'108'864), rec(8)})},
        {"three stray bytes", Bytes{1, 2, 3}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(path);
        writeFile(cat({rec(7, 'a'), rec(9, 'b'), r.bad}));
        auto s = make();
        auto c = chunk(*s, 1 << 20);
        EXPECT_EQ(framesOf(c), (std::vector<Frame>{fr(7, 'a'), fr(9, 'b')}));
        EXPECT_EQ(c.discardedBytes, static_cast<std::int64_t>(r.bad.size()));
        s->commit(c, 2);
        EXPECT_EQ(s->discardedTotal(), static_cast<std::int64_t>(r.bad.size()));
        EXPECT_EQ(fileSize(), 0);  // everything consumed: cut to zero
        EXPECT_EQ(s->depth(), 0);
    }
}

TEST_F(SpoolTest, ChunkBudget) {
    struct Row {
        std::int64_t budget;
        std::size_t frames;
    };
    writeFile(cat({rec(56, '1'), rec(56, '2'), rec(56, '3'), rec(56, '4')}));  // 60-byte records
    auto s = make();
    const Row rows[] = {{100, 1}, {120, 2}, {130, 2}, {180, 3}, {240, 4}, {1 << 20, 4}, {1, 1}, {0, 1}, {-5, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.budget);
        auto c = chunk(*s, r.budget);
        EXPECT_EQ(c.frames.size(), r.frames);
        EXPECT_EQ(c.discardedBytes, 0);
        if (!c.frames.empty()) {
            EXPECT_EQ(framesOf(c).front(), fr(56, '1'));
        }
    }
    // Reading does not consume.
    EXPECT_EQ(s->depth(), 240);
}

TEST_F(SpoolTest, FirstRecordLargerThanTheBudgetIsReturnedWhole) {
    writeFile(cat({rec(4996, 'w'), rec(3, 'v')}));
    auto s = make();
    auto c = chunk(*s, 100);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(framesOf(c)[0], fr(4996, 'w'));
    s->commit(c, 1);
    c = chunk(*s, 100);
    EXPECT_EQ(framesOf(c), std::vector<Frame>{fr(3, 'v')});
}

TEST_F(SpoolTest, CommitAdvancesPastDeliveredFramesOnly) {
    writeFile(cat({rec(10, 'a'), rec(11, 'b'), rec(12, 'c'), word(0), Bytes(5, 'z')}));  // 9 unreadable
    auto s = make();
    auto c = chunk(*s, 1 << 20);
    ASSERT_EQ(c.frames.size(), 3u);
    ASSERT_EQ(c.discardedBytes, 9);

    s->commit(c, 2);
    EXPECT_EQ(s->discardedTotal(), 0);
    EXPECT_EQ(s->depth(), 16 + 9);
    auto rest = chunk(*s, 1 << 20);
    EXPECT_EQ(framesOf(rest), std::vector<Frame>{fr(12, 'c')});
    EXPECT_EQ(rest.discardedBytes, 9);

    s->commit(rest, 0);   // nothing delivered: nothing moves
    s->commit(rest, -3);
    EXPECT_EQ(s->depth(), 25);

    s->commit(rest, 99);  // all delivered: the unreadable bytes go too
    EXPECT_EQ(s->discardedTotal(), 9);
    EXPECT_EQ(fileSize(), 0);
    EXPECT_EQ(s->depth(), 0);
    EXPECT_TRUE(chunk(*s, 1 << 20).frames.empty());
}

TEST_F(SpoolTest, FileIsCutOnlyWhenNothingWasAppendedSinceTheRead) {
    auto s = make();
    append(*s, {fr(10), fr(20)});
    auto c = chunk(*s, 1 << 20);
    append(*s, {fr(7, 'n')});  // arrives during the replay
    s->commit(c, 2);
    EXPECT_EQ(fileSize(), 14 + 24 + 11);
    EXPECT_EQ(s->depth(), 11);
    auto next = chunk(*s, 1 << 20);
    EXPECT_EQ(framesOf(next), std::vector<Frame>{fr(7, 'n')});
    s->commit(next, 1);
    EXPECT_EQ(fileSize(), 0);
    EXPECT_EQ(s->depth(), 0);
    // Appending after the cut starts a fresh file and reads work from its start.
    append(*s, {fr(4, 'k')});
    EXPECT_EQ(framesOf(chunk(*s, 1 << 20)), std::vector<Frame>{fr(4, 'k')});
}

TEST_F(SpoolTest, ExistingFileIsReplayedFromTheStartAndLeftoverTmpRemoved) {
    writeFile(cat({rec(3, 'a'), rec(4, 'b')}));
    writeFile(Bytes{1, 2, 3}, path + ".tmp");
    auto s = make();
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_EQ(s->depth(), 15);
    EXPECT_EQ(framesOf(chunk(*s, 1 << 20)), (std::vector<Frame>{fr(3, 'a'), fr(4, 'b')}));

    // A directory by that name is not a leftover file and stays.
    fs::create_directory(path + ".tmp");
    make();
    EXPECT_TRUE(fs::is_directory(path + ".tmp"));
}

TEST_F(SpoolTest, ReplacedOrShrunkFileIsReadFromItsStart) {
    writeFile(cat({rec(46), rec(46), rec(46), rec(26)}));
    auto s = make();
    auto c = chunk(*s, 150);
    s->commit(c, 3);  // read offset 150
    EXPECT_EQ(s->depth(), 30);

    replaceFile(cat({rec(5, 'r'), rec(6, 's')}));  // another file (a new inode)
    EXPECT_EQ(s->depth(), 19);  // a file the spool does not know: all of it
    EXPECT_EQ(framesOf(chunk(*s, 1 << 20)), (std::vector<Frame>{fr(5, 'r'), fr(6, 's')}));

    // A chunk of the old file commits nothing into the new one.
    s->commit(c, 3);
    EXPECT_EQ(s->depth(), 19);

    // The same file shortened below the offset.
    auto c2 = chunk(*s, 9);
    s->commit(c2, 1);
    EXPECT_EQ(s->depth(), 10);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    writeFile(rec(2, 't'));  // same inode, 6 bytes < offset 9
    EXPECT_EQ(framesOf(chunk(*s, 1 << 20)), std::vector<Frame>{fr(2, 't')});
}

TEST_F(SpoolTest, MissingFileReadsEmptyAndIsCreatedByTheNextAppend) {
    auto s = make();
    fs::remove(path);
    auto r = s->nextChunk(1 << 20);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().frames.empty());
    EXPECT_EQ(r.value().discardedBytes, 0);
    EXPECT_FALSE(r.value().file.has_value());
    EXPECT_EQ(s->depth(), 0);
    ::umask(022);
    EXPECT_EQ(append(*s, {fr(8)}), (Outcome{1, 0, 0}));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(s->depth(), 12);
}

TEST_F(SpoolTest, AbandonGivesUpUndeliveredBytesAndLeavesTheFile) {
    Bytes content;
    for (int i = 0; i < 10; ++i) content = cat({content, rec(46, static_cast<char>('a' + i))});  // 500 bytes
    writeFile(content);
    auto s = make();
    auto c = chunk(*s, 200);
    ASSERT_EQ(c.frames.size(), 4u);
    s->commit(c, 4);  // read offset 200
    EXPECT_EQ(s->abandon(), std::optional<std::int64_t>(300));
    EXPECT_EQ(s->discardedTotal(), 300);
    EXPECT_EQ(fileBytes(), content);
    // Unbound now: a second abandon knows nothing, and the file is read from its start again.
    EXPECT_EQ(s->abandon(), std::nullopt);
    EXPECT_EQ(s->discardedTotal(), 300);
    EXPECT_EQ(chunk(*s, 1 << 20).frames.size(), 10u);
}

TEST_F(SpoolTest, SomethingOtherThanASoleRegularFileIsRefused) {
    struct Kind {
        const char* name;
        void (*place)(const std::string& path, const fs::path& dir);
    };
    const Kind kinds[] = {
        {"symbolic link to a regular file",
         [](const std::string& p, const fs::path& d) {
             std::ofstream(d / "target") << "x";
             fs::create_symlink(d / "target", p);
         }},
        {"dangling symbolic link", [](const std::string& p, const fs::path& d) { fs::create_symlink(d / "nowhere", p); }},
        {"directory", [](const std::string& p, const fs::path&) { fs::create_directory(p); }},
        {"socket", [](const std::string& p, const fs::path&) { bindSocketAt(p); }},
        {"fifo", [](const std::string& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"second hard link",
         [](const std::string& p, const fs::path& d) {
             std::ofstream(d / "other") << "x";
             fs::create_hard_link(d / "other", p);
         }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        fs::remove_all(dir);
        fs::create_directory(dir);
        path = (dir / "s").string();  // short, for the socket's address

        // At creation.
        k.place(path, dir);
        auto created = OverflowSpool::create(path, 1 << 20);
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(created.error(), SpoolError::notARegularFile());

        // After creation: the file is replaced underneath.
        fs::remove_all(path);
        auto s = make();
        ASSERT_TRUE(s);
        append(*s, {fr(10), fr(10)});
        auto c = chunk(*s, 14);
        fs::remove(path);
        k.place(path, dir);
        auto a = s->append({fr(3)});
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error(), SpoolError::notARegularFile());
        auto n = s->nextChunk(1 << 20);
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error(), SpoolError::notARegularFile());
        EXPECT_EQ(s->depth(), 0);
        s->commit(c, 1);  // moves the offset, touches nothing
        EXPECT_EQ(fs::symlink_status(path).type() == fs::file_type::regular ? 1 : 0,
                  std::string(k.name) == "second hard link" ? 1 : 0);
        EXPECT_EQ(s->abandon(), std::optional<std::int64_t>(14));  // 28 known, 14 delivered
    }
}

TEST_F(SpoolTest, FailedWriteIsRolledBackAndReportedAsFailed) {
    auto s = make();
    ASSERT_EQ(append(*s, {fr(100, 'a')}), (Outcome{1, 0, 0}));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = 1'500'000;  // room for the first 1 MiB batch, not the second
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    velko::platform::log::CaptureSink sink;
    auto r = s->append({fr(1'048'576, 'b'), fr(1'048'576, 'c'), fr(10, 'd')});
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (Outcome{1, 0, 2}));
    EXPECT_TRUE(sink.contains("spool write failed (errno " + std::to_string(EFBIG) + ") after 1 of 3 frames"))
        << testing::PrintToString(sink.messages());
    EXPECT_EQ(fileSize(), 104 + 1'048'580);  // the partial second batch is gone

    // The spool carries on from the rolled-back end.
    EXPECT_EQ(append(*s, {fr(2, 'e')}), (Outcome{1, 0, 0}));
    std::vector<Frame> all;
    for (int i = 0; i < 4; ++i) {
        auto c = chunk(*s, 1 << 20);
        for (auto& f : c.frames) all.emplace_back(f.begin(), f.end());
        EXPECT_EQ(c.discardedBytes, 0);
        s->commit(c, static_cast<std::int64_t>(c.frames.size()));
    }
    EXPECT_EQ(all, (std::vector<Frame>{fr(100, 'a'), fr(1'048'576, 'b'), fr(2, 'e')}));
    EXPECT_EQ(fileSize(), 0);
}

TEST_F(SpoolTest, ManySmallFramesRoundTripAcrossBatchesAndChunks) {
    auto s = make();
    std::vector<Frame> in;
    for (int i = 0; i < 5000; ++i) {
        std::string t = "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + std::string(static_cast<std::size_t>(i % 700), 'p') + "\"}";
        in.emplace_back(t.begin(), t.end());
    }
    EXPECT_EQ(append(*s, in).written, 5000);
    std::vector<Frame> out;
    for (int guard = 0; guard < 1000 && s->depth() > 0; ++guard) {
        auto c = chunk(*s, 65'536);
        ASSERT_FALSE(c.frames.empty());
        for (const auto f : c.frames) out.emplace_back(f.begin(), f.end());
        s->commit(c, static_cast<std::int64_t>(c.frames.size()));
    }
    EXPECT_EQ(out, in);
    EXPECT_EQ(fileSize(), 0);
}

// Chunks are views into the spool's read buffer: one that is still kept must not be overwritten
// by the next read, and the buffer is read into again once no chunk holds it.
TEST_F(SpoolTest, KeptChunkStaysIntactAcrossLaterReads) {
    auto s = make();
    ASSERT_EQ(append(*s, {fr(10, 'a'), fr(10, 'b')}).written, 2);
    const auto kept = chunk(*s, 1);
    ASSERT_EQ(framesOf(kept), std::vector<Frame>{fr(10, 'a')});
    s->commit(kept, 1);
    ASSERT_EQ(append(*s, {fr(10, 'c')}).written, 1);
    {
        const auto next = chunk(*s, 1 << 20);
        EXPECT_EQ(framesOf(next), (std::vector<Frame>{fr(10, 'b'), fr(10, 'c')}));
        EXPECT_NE(next.bytes, kept.bytes);
    }
    EXPECT_EQ(framesOf(kept), std::vector<Frame>{fr(10, 'a')});
    const auto* reused = kept.bytes.get();
    const auto again = chunk(*s, 1 << 20);
    EXPECT_NE(again.bytes.get(), reused);  // `kept` still holds the first buffer
    EXPECT_EQ(framesOf(again), (std::vector<Frame>{fr(10, 'b'), fr(10, 'c')}));
}

// A caller may hold chunks while it reads the next: each read lands in a buffer no kept chunk
// uses, however many are kept, and a buffer is read into again once its chunk is gone.
TEST_F(SpoolTest, EveryKeptChunkKeepsItsOwnBuffer) {
    auto s = make();
    ASSERT_EQ(append(*s, {fr(10, 'a'), fr(20, 'b'), fr(30, 'c'), fr(40, 'd')}).written, 4);
    std::vector<OverflowSpool::Chunk> kept;
    for (int i = 0; i < 3; ++i) {
        kept.push_back(chunk(*s, 1));
        s->commit(kept.back(), 1);
    }
    EXPECT_EQ(framesOf(kept[0]), std::vector<Frame>{fr(10, 'a')});
    EXPECT_EQ(framesOf(kept[1]), std::vector<Frame>{fr(20, 'b')});
    EXPECT_EQ(framesOf(kept[2]), std::vector<Frame>{fr(30, 'c')});
    EXPECT_NE(kept[0].bytes, kept[1].bytes);
    EXPECT_NE(kept[1].bytes, kept[2].bytes);
    EXPECT_NE(kept[0].bytes, kept[2].bytes);
    const auto* freed = kept[1].bytes.get();
    kept.erase(kept.begin() + 1);
    const auto last = chunk(*s, 1 << 20);
    EXPECT_EQ(last.bytes.get(), freed);
    EXPECT_EQ(framesOf(last), std::vector<Frame>{fr(40, 'd')});
    EXPECT_EQ(framesOf(kept[0]), std::vector<Frame>{fr(10, 'a')});
    EXPECT_EQ(framesOf(kept[1]), std::vector<Frame>{fr(30, 'c')});
}

TEST(SpoolError, TextForm) {
    EXPECT_EQ(SpoolError::notARegularFile().describe(), "notARegularFile");
    EXPECT_EQ(SpoolError::cannotOpen(EACCES).describe(), "cannotOpen(EACCES: Permission denied)");
    EXPECT_EQ(SpoolError::readFailed(EIO).describe(), "readFailed(EIO: Input/output error)");
    EXPECT_NE(SpoolError::cannotOpen(EACCES), SpoolError::cannotOpen(ENOENT));
}
