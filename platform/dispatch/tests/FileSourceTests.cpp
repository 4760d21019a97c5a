// The file change source against real file-system changes in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "SourceRaces.hpp"
#include "velko/platform/FileSource.hpp"
#include "velko/test/TempDir.hpp"

using namespace velko::platform::dispatch;
namespace fs = std::filesystem;

namespace {

using velko::test::TempDir;

struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned seen = 0;
    FileSource::Handler handler() {
        return [this](unsigned events) {
            std::lock_guard guard(mutex);
            seen |= events;
            changed.notify_all();
        };
    }
    bool waitFor(unsigned events) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return (seen & events) == events; });
    }
    unsigned take() {
        std::lock_guard guard(mutex);
        return std::exchange(seen, 0u);
    }
};

void write(const fs::path& p, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(p, std::ios::out | mode) << text;
}

}  // namespace

TEST(FileSource, OnlyFilesThatExistCanBeWatched) {
    TempDir tmp("velko-filesource");
    SerialQueue queue("filesource.test");
    EXPECT_EQ(FileSource::open((tmp.path() / "missing").string(), queue, [](unsigned) {}), nullptr);
    EXPECT_EQ(FileSource::open(tmp.path().string(), queue, [](unsigned) {}), nullptr);
    write(tmp.path() / "f", "x");
    EXPECT_NE(FileSource::open((tmp.path() / "f").string(), queue, [](unsigned) {}), nullptr);
}

TEST(FileSource, WritesAndExtensionsOnTheQueue) {
    TempDir tmp("velko-filesource");
    const fs::path file = tmp.path() / "ne-control";
    write(file, "abc");
    SerialQueue queue("filesource.test");
    Events events;
    // Set by every delivery, also by those that come while the test reads it.
    std::atomic<bool> offQueue = false;
    auto source = FileSource::open(file.string(), queue, [&](unsigned e) {
        if (!queue.isCurrent()) offQueue = true;
        events.handler()(e);
    });
    ASSERT_NE(source, nullptr);
    source->resume();
    write(file, "more", std::ios::app);
    ASSERT_TRUE(events.waitFor(FileSource::write | FileSource::extend));
    EXPECT_FALSE(offQueue);
    events.take();
    // Rewriting in place to the same size is a write, not an extension.
    {
        std::fstream f(file, std::ios::in | std::ios::out);
        f << "ABCDEFG";
    }
    ASSERT_TRUE(events.waitFor(FileSource::write));
    queue.sync([] {});
    EXPECT_EQ(events.take() & (FileSource::rename | FileSource::remove), 0u);
}

TEST(FileSource, RenameDeleteAndReplacementEndTheWatch) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& file);
        unsigned expected;
    };
    const Case cases[] = {
        {"renamed away", [](const fs::path& f) { fs::rename(f, f.string() + ".old"); }, FileSource::rename},
        {"deleted", [](const fs::path& f) { fs::remove(f); }, FileSource::remove},
        {"deleted while held open",
         [](const fs::path& f) {
             std::ifstream held(f);  // the link goes while a descriptor still pins the inode
             fs::remove(f);
         },
         FileSource::remove},
        {"replaced by rename",
         [](const fs::path& f) {
             write(f.string() + ".tmp", "new");
             fs::rename(f.string() + ".tmp", f);
         },
         FileSource::remove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("velko-filesource");
        const fs::path file = tmp.path() / "ne-control";
        write(file, "{}");
        SerialQueue queue("filesource.test");
        Events events;
        auto source = FileSource::open(file.string(), queue, events.handler());
        ASSERT_NE(source, nullptr);
        source->resume();
        c.change(file);
        EXPECT_TRUE(events.waitFor(c.expected));
        source->cancel();
    }
}

TEST(FileSource, NothingAfterCancel) {
    TempDir tmp("velko-filesource");
    const fs::path file = tmp.path() / "f";
    write(file, "x");
    SerialQueue queue("filesource.test");
    Events events;
    auto source = FileSource::open(file.string(), queue, events.handler());
    source->resume();
    source->cancel();
    source->cancel();
    write(file, "changed");
    queue.sync([] {});
    EXPECT_EQ(events.take(), 0u);
}

static int lateHandlers(bool handlerCancelsToo) {
    TempDir tmp("velko-filesource");
    const fs::path file = tmp.path() / "f";
    write(file, "x");
    return velko::platform::dispatch::testing::roundsWithLateHandlers<FileSource>(
        150, [&](SerialQueue& queue, FileSource::Handler handler) {
            return FileSource::open(file.string(), queue, std::move(handler));
        },
        [&] { write(file, "more", std::ios::app); }, handlerCancelsToo);
}

TEST(FileSource, CancelWaitsForAHandlerUnderWay) { EXPECT_EQ(lateHandlers(false), 0); }

// Both cancels touch the reader thread and the descriptors: one after the other.
TEST(FileSource, CancelFromTheHandlerWhileTheOwnerCancels) { EXPECT_EQ(lateHandlers(true), 0); }
