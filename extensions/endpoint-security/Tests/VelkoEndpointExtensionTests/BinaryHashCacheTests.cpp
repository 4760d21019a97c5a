#include "BinaryHashCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velko/test/Numbered.hpp"
#include "velko/test/TempDir.hpp"
#include "velko/test/Shell.hpp"

#include <velko/platform/Log.hpp>

using velko::endpoint::BinaryHashCache;

namespace {

using velko::test::TempDir;
using velko::test::writeFile;

// The digest as coreutils computes it.
std::string sha256sum(const std::string& path) {
    const std::string out = velko::test::commandOutput("sha256sum " + velko::test::shellQuoted(path));
    return out.substr(0, out.find(' '));
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Sets the modification time explicitly, so a test never depends on the clock moving between
// two writes.
void setMtime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs `hash` on a thread of its own and waits, with a generous deadline, for it to return. A
// blocked open or read shows as a failure instead of a hung suite.
std::optional<std::optional<std::string>> hashReturns(const std::string& path) {
    auto cache = std::make_shared<BinaryHashCache>(8);
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = promise->get_future();
    std::thread([cache, promise, path] { promise->set_value(cache->hash(path)); }).detach();
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    EXPECT_EQ(cache->hits() + cache->misses(), 0u) << path;
    return result.get();
}

}  // namespace

TEST(BinaryHashCache, DigestsEqualSha256sumOfRealFiles) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"one-byte", "x"},
        {"text", "#!/bin/sh\necho hello\n"},
        {"one-chunk", randomBytes(65'536, 1)},
        {"chunks-and-a-bit", randomBytes(3 * 65'536 + 17, 2)},
        {"name with spaces", randomBytes(1000, 3)},
    };
    BinaryHashCache cache(16);
    for (const auto& [name, content] : files) {
        const std::string path = dir.file(name);
        writeFile(path, content);
        const auto got = cache.hash(path);
        ASSERT_TRUE(got.has_value()) << name;
        EXPECT_EQ(*got, sha256sum(path)) << name;
        EXPECT_EQ(got->size(), 64u);
    }
    EXPECT_EQ(*cache.hash(dir.file("empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A real executable of this machine.
    const auto ls = cache.hash("/usr/bin/ls");
    ASSERT_TRUE(ls.has_value());
    EXPECT_EQ(*ls, sha256sum("/usr/bin/ls"));
}

TEST(BinaryHashCache, WhatIsNotARegularFileYieldsNothingAtOnce) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO that a writer holds open with data in it, so a read would wait for more.
    const std::string fedFifo = dir.file("fed-fifo");
    ASSERT_EQ(::mkfifo(fedFifo.c_str(), 0600), 0);
    const int reader = ::open(fedFifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = ::open(fedFifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "abc", 3), 3);
    ::mkdir(dir.file("directory").c_str(), 0700);

    for (const std::string& path : {fifo, fedFifo, std::string("/dev/zero"), std::string("/dev/null"),
                                    dir.file("directory"), dir.file("missing"), std::string("")}) {
        const auto returned = hashReturns(path);
        ASSERT_TRUE(returned.has_value()) << path << " did not return";
        EXPECT_FALSE(returned->has_value()) << path;
    }
    ::close(writer);
    ::close(reader);
}

TEST(BinaryHashCache, AFileLargerThanTheBoundYieldsNothingAtOnceAndIsCounted) {
    TempDir dir;
    const std::string huge = dir.file("huge");
    writeFile(huge, "\x7f" "ELF");
    ASSERT_EQ(::truncate(huge.c_str(), off_t(1) << 40), 0);  // sparse: minutes of reading, no space

    BinaryHashCache cache(8);
    const auto returned = hashReturns(huge);
    ASSERT_TRUE(returned.has_value()) << "hashing a terabyte did not return";
    EXPECT_FALSE(returned->has_value());
    EXPECT_FALSE(cache.hash(huge).has_value());
    EXPECT_EQ(cache.tooLarge(), 1u);
    EXPECT_EQ(cache.misses(), 0u);
}

TEST(BinaryHashCache, SymbolicLinkAsLastComponentIsRefused) {
    TempDir dir;
    const std::string target = dir.file("target");
    writeFile(target, "payload");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.file("link-to-device").c_str()), 0);
    ::mkdir(dir.file("real-dir").c_str(), 0700);
    writeFile(dir.file("real-dir/inner"), "inner");
    ASSERT_EQ(::symlink(dir.file("real-dir").c_str(), dir.file("dir-link").c_str()), 0);

    BinaryHashCache cache(8);
    EXPECT_FALSE(cache.hash(dir.file("link")).has_value());
    EXPECT_FALSE(cache.hash(dir.file("link-to-device")).has_value());
    EXPECT_EQ(cache.hits() + cache.misses(), 0u);
    // Only the last component is checked; a link to a folder earlier in the path is followed.
    EXPECT_EQ(cache.hash(dir.file("dir-link/inner")), sha256sum(dir.file("real-dir/inner")));
    EXPECT_EQ(cache.hash(target), sha256sum(target));
}

TEST(BinaryHashCache, HitsAndInvalidation) {
    TempDir dir;
    const std::string path = dir.file("tool");
    writeFile(path, "version one");
    setMtime(path, 1'600'000'000);
    BinaryHashCache cache(8);

    const auto first = cache.hash(path);
    EXPECT_EQ(first, sha256sum(path));
    EXPECT_EQ(cache.misses(), 1u);
    EXPECT_EQ(cache.hits(), 0u);
    EXPECT_EQ(cache.hash(path), first);
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_EQ(cache.misses(), 1u);

    // Touched: new times, same content, a new key.
    setMtime(path, 1'600'000'100);
    EXPECT_EQ(cache.hash(path), first);
    EXPECT_EQ(cache.misses(), 2u);

    // Rewritten in place with the same size: the new content is served, never the old digest.
    writeFile(path, "version two");
    setMtime(path, 1'600'000'200);
    const auto second = cache.hash(path);
    EXPECT_EQ(second, sha256sum(path));
    EXPECT_NE(second, first);
    EXPECT_EQ(cache.misses(), 3u);

    // Replaced by a rename: a new inode.
    const std::string replacement = dir.file("tool.new");
    writeFile(replacement, "version three");
    setMtime(replacement, 1'600'000'200);
    ASSERT_EQ(::rename(replacement.c_str(), path.c_str()), 0);
    EXPECT_EQ(cache.hash(path), sha256sum(path));
    EXPECT_EQ(cache.misses(), 4u);
    EXPECT_EQ(cache.hits(), 1u);
}

TEST(BinaryHashCache, EvictsOldestInsertedFirstNotLeastUsed) {
    TempDir dir;
    for (const char* name : {"A", "B", "C"}) writeFile(dir.file(name), name);
    BinaryHashCache cache(2);
    struct Step {
        const char* file;
        bool hit;
    };
    // A and B fill the cache; the hit on A does not refresh it, so C evicts A, then A evicts B.
    const std::vector<Step> steps = {{"A", false}, {"B", false}, {"A", true}, {"C", false},
                                     {"B", true},  {"A", false}, {"C", true}, {"B", false}};
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(cache.hash(dir.file(steps[i].file)), sha256sum(dir.file(steps[i].file))) << i;
        (steps[i].hit ? hits : misses) += 1;
        EXPECT_EQ(cache.hits(), hits) << "step " << i;
        EXPECT_EQ(cache.misses(), misses) << "step " << i;
        EXPECT_LE(cache.size(), 2u);
    }
}

TEST(BinaryHashCache, LogsEveryFiveThousandthHit) {
    TempDir dir;
    const std::string path = dir.file("tool");
    writeFile(path, "x");
    BinaryHashCache cache(4);
    velko::platform::log::CaptureSink sink;
    ASSERT_TRUE(cache.hash(path).has_value());  // the miss
    for (int i = 1; i <= 4999; ++i) ASSERT_TRUE(cache.hash(path).has_value());
    EXPECT_TRUE(sink.entries().empty());
    ASSERT_TRUE(cache.hash(path).has_value());  // hit 5000
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subsystem, "com.velko.security.es-extension");
    EXPECT_EQ(entries[0].category, "hashcache");
    EXPECT_EQ(entries[0].level, velko::platform::log::Level::info);
    EXPECT_EQ(entries[0].message, "binary hash cache: 5000 hits, 1 misses");
    ASSERT_TRUE(cache.hash(path).has_value());  // hit 5001
    EXPECT_EQ(sink.entries().size(), 1u);
}

TEST(BinaryHashCache, DigestOfDescriptorReadsFromTheStart) {
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, randomBytes(70'000, 9));
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 5000, SEEK_SET), 5000);
    EXPECT_EQ(BinaryHashCache::digest(fd), sha256sum(path));
    ::close(fd);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_FALSE(BinaryHashCache::digest(pipeFds[0]).has_value());  // cannot seek
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_FALSE(BinaryHashCache::digest(-1).has_value());
}

TEST(BinaryHashCache, ManyCallersAgree) {
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i) {
        paths.push_back(dir.file(velko::test::numbered("f", i)));
        writeFile(paths.back(), randomBytes(100'000 + i, 100 + i));
        expected.push_back(sha256sum(paths.back()));
    }
    BinaryHashCache cache(4);
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const std::size_t i = static_cast<std::size_t>(round + t) % paths.size();
                if (cache.hash(paths[i]) != expected[i]) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
    EXPECT_EQ(cache.hits() + cache.misses(), 400u);
    EXPECT_LE(cache.size(), 4u);
}

namespace {
// Bytes this process has read through read calls so far, as the kernel counts them.
std::uint64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}
}  // namespace

TEST(BinaryHashCache, AHitDoesNotReadTheFile) {
    if (!std::ifstream("/proc/self/io")) GTEST_SKIP() << "no per-process I/O counters here";
    TempDir dir;
    const std::string path = dir.file("big");
    writeFile(path, randomBytes(4 << 20, 5));
    BinaryHashCache cache(4);

    const std::uint64_t beforeMiss = bytesReadSoFar();
    ASSERT_TRUE(cache.hash(path).has_value());
    const std::uint64_t afterMiss = bytesReadSoFar();
    ASSERT_TRUE(cache.hash(path).has_value());
    const std::uint64_t afterHit = bytesReadSoFar();

    EXPECT_GE(afterMiss - beforeMiss, std::uint64_t{4} << 20);  // the miss read the whole file
    EXPECT_LT(afterHit - afterMiss, std::uint64_t{64} << 10);   // the hit read at most /proc/self/io
    EXPECT_EQ(cache.hits(), 1u);
}
