// The identity of executables, read on the identifier's own thread within its bounds: real files
// in a temporary folder, digests checked against sha256sum.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ProcessTable.hpp"
#include "velko/test/TempDir.hpp"

namespace velko::platform::es::linuxkernel {
namespace {

using Identity = ExecutableIdentity::Identity;
using Request = ExecutableIdentity::Request;

std::string hex(const std::array<std::uint8_t, ES_CDHASH_LEN>& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The first 20 bytes of the file's SHA-256, as sha256sum reads it.
std::string sha256sumPrefix(const std::string& path) {
    FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    if (p == nullptr) return {};
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    return std::string(buf, n).substr(0, 2 * ES_CDHASH_LEN);
}

void sparseFile(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd,
                       "\x7f"
                       "ELF",
                       4, 0),
              4);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

const Identity& waitFor(const std::shared_ptr<Request>& request) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!request->done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(request->done());
    return request->identity();
}

const std::array<std::uint8_t, ES_CDHASH_LEN> kNone{};

TEST(ExecutableIdentity, FilesAreIdentifiedByTheirContentOrGetNoCdhashWhenTheyCannotBe) {
    test::TempDir dir("vlk-identity");
    const std::string program = dir.file("program");
    std::filesystem::copy_file(std::filesystem::canonical("/bin/true"), program);
    const std::string link = dir.file("link");
    std::filesystem::create_symlink(program, link);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
    const std::string large = dir.file("large");
    sparseFile(large, 8 << 20);

    ExecutableIdentity::Limits limits;
    limits.maxBytes = 4 << 20;
    ExecutableIdentity identities(limits);
    struct Row {
        std::string path;
        bool hashed;
    };
    for (const Row& row : {Row{program, true}, Row{link, false}, Row{fifo, false}, Row{dir.str(), false},
                           Row{large, false}, Row{dir.file("missing"), false}}) {
        SCOPED_TRACE(row.path);
        const auto request = identities.identify(row.path);
        const Identity& id = waitFor(request);
        if (row.hashed) {
            EXPECT_EQ(hex(id.cdhash), sha256sumPrefix(row.path));
            EXPECT_TRUE(S_ISREG(id.stat.st_mode));
        } else {
            EXPECT_EQ(id.cdhash, kNone);
        }
    }
    EXPECT_EQ(identities.counts().tooLarge, 1u);
    EXPECT_EQ(identities.counts().tooSlow, 0u);

    // A file version seen before, or one too large, is answered at once from its descriptor.
    for (const std::string& path : {program, large}) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        const auto request = identities.identify(fd, st, path);
        ::close(fd);
        EXPECT_TRUE(request->done()) << path;
    }
    EXPECT_EQ(identities.counts().tooLarge, 2u);
}

TEST(ExecutableIdentity, AFileNotReadWithinTheTimeBoundGetsNoCdhashAndIsCounted) {
    test::TempDir dir("vlk-identity");
    const std::string big = dir.file("big");
    sparseFile(big, 256 << 20);  // far more than a millisecond's reading anywhere
    ExecutableIdentity::Limits limits;
    limits.maxNanos = 1'000'000;
    ExecutableIdentity identities(limits);
    const auto request = identities.identify(big);
    const Identity& id = waitFor(request);
    EXPECT_EQ(id.cdhash, kNone);
    EXPECT_EQ(id.stat.st_size, 256 << 20);
    EXPECT_EQ(identities.counts().tooSlow, 1u);
}

TEST(ExecutableIdentity, ASmallFileIsNotKeptWaitingBehindALargeOneAndTheLargeOneIsReadWhole) {
    test::TempDir dir("vlk-identity");
    const std::string big = dir.file("big");
    sparseFile(big, 768 << 20);
    const std::string small = dir.file("small");
    std::filesystem::copy_file(std::filesystem::canonical("/bin/true"), small);
    ExecutableIdentity::Limits limits;
    limits.maxNanos = 120'000'000'000ull;
    ExecutableIdentity identities(limits);

    const auto large = identities.identify(big);
    const auto quick = identities.identify(small);
    waitFor(quick);
    EXPECT_FALSE(large->done()) << "the small file waited for the large one";
    EXPECT_EQ(hex(quick->identity().cdhash), sha256sumPrefix(small));
    EXPECT_EQ(hex(waitFor(large).cdhash), sha256sumPrefix(big));
}

}  // namespace
}  // namespace velko::platform::es::linuxkernel
