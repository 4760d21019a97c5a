// The directory change source against real file-system changes in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "SourceRaces.hpp"
#include "velko/platform/DirectorySource.hpp"
#include "velko/test/Numbered.hpp"
#include "velko/test/TempDir.hpp"

using namespace velko::platform::dispatch;
namespace fs = std::filesystem;

namespace {

using velko::test::TempDir;

struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned seen = 0;
    int batches = 0;

    DirectorySource::Handler handler() {
        return [this](unsigned events) {
            std::lock_guard guard(mutex);
            seen |= events;
            ++batches;
            changed.notify_all();
        };
    }
    // Waits (generously) until every bit of `events` has been seen.
    bool waitFor(unsigned events) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return (seen & events) == events; });
    }
};

void touch(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

}  // namespace

TEST(DirectorySource, OnlyDirectoriesThatExistCanBeWatched) {
    TempDir tmp;
    SerialQueue queue("dirsource.test");
    EXPECT_EQ(DirectorySource::open((tmp.path() / "missing").string(), queue, [](unsigned) {}), nullptr);
    touch(tmp.path() / "file");
    EXPECT_EQ(DirectorySource::open((tmp.path() / "file").string(), queue, [](unsigned) {}), nullptr);
    EXPECT_NE(DirectorySource::open(tmp.path().string(), queue, [](unsigned) {}), nullptr);
}

TEST(DirectorySource, EntryChangesAreWritesOnTheQueue) {
    TempDir tmp;
    SerialQueue queue("dirsource.test");
    Events events;
    bool onQueue = true;
    auto source = DirectorySource::open(tmp.path().string(), queue, [&](unsigned e) {
        onQueue = onQueue && queue.isCurrent();
        events.handler()(e);
    });
    ASSERT_NE(source, nullptr);
    source->resume();
    touch(tmp.path() / "a");
    ASSERT_TRUE(events.waitFor(DirectorySource::write));
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(events.seen & (DirectorySource::remove | DirectorySource::rename | DirectorySource::revoke), 0u);
}

TEST(DirectorySource, TheDirectoryItselfMovedOrDeleted) {
    struct Case {
        const char* what;
        void (*change)(const fs::path&);
        unsigned expected;
    };
    const Case cases[] = {
        {"moved", [](const fs::path& d) { fs::rename(d, d.string() + ".old"); }, DirectorySource::rename},
        {"deleted", [](const fs::path& d) { fs::remove(d); }, DirectorySource::remove | DirectorySource::revoke},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path dir = tmp.path() / "watched";
        fs::create_directory(dir);
        SerialQueue queue("dirsource.test");
        Events events;
        auto source = DirectorySource::open(dir.string(), queue, events.handler());
        ASSERT_NE(source, nullptr);
        source->resume();
        c.change(dir);
        EXPECT_TRUE(events.waitFor(c.expected)) << c.what;
    }
}

TEST(DirectorySource, CancelFromTheHandlerStopsDelivery) {
    TempDir tmp;
    SerialQueue queue("dirsource.test");
    Events events;
    std::unique_ptr<DirectorySource> source;
    source = DirectorySource::open(tmp.path().string(), queue, [&](unsigned e) {
        source->cancel();
        events.handler()(e);
    });
    ASSERT_NE(source, nullptr);
    source->resume();
    touch(tmp.path() / "a");
    ASSERT_TRUE(events.waitFor(DirectorySource::write));
    touch(tmp.path() / "b");
    queue.sync([] {});  // anything the reader had queued before cancelling has run by now
    std::lock_guard guard(events.mutex);
    EXPECT_EQ(events.batches, 1);
}

static int lateHandlers(bool handlerCancelsToo) {
    TempDir tmp;
    int n = 0;
    return velko::platform::dispatch::testing::roundsWithLateHandlers<DirectorySource>(
        150, [&](SerialQueue& queue, DirectorySource::Handler handler) {
            return DirectorySource::open(tmp.path().string(), queue, std::move(handler));
        },
        [&] {
            const fs::path entry = tmp.path() / velko::test::numbered("e", n++ % 4);
            if (fs::exists(entry)) {
                fs::remove(entry);
            } else {
                touch(entry);
            }
        },
        handlerCancelsToo);
}

TEST(DirectorySource, CancelWaitsForAHandlerUnderWay) { EXPECT_EQ(lateHandlers(false), 0); }

TEST(DirectorySource, CancelFromTheHandlerWhileTheOwnerCancels) { EXPECT_EQ(lateHandlers(true), 0); }
