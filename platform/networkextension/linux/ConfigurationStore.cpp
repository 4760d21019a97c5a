#include "ConfigurationStore.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "RootFile.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/UniqueFd.hpp"

namespace velko::platform::ne::linuxnet {

namespace {
constexpr std::size_t kMaxStoreBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kShortRetry{200};

bool flag(const json::Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

WantedProviders wantedBy(const json::Json& document) {
    WantedProviders wanted;
    if (!document.is_object()) return wanted;
    if (auto f = document.find("filter"); f != document.end() && f->is_object()) {
        auto p = f->find("provider");
        wanted.filter = flag(*f, "enabled") && p != f->end() && p->is_object() && flag(*p, "filterSockets");
    }
    if (auto list = document.find("proxies"); list != document.end() && list->is_array()) {
        // The tunnel's status as the preferences layer keeps it: 3 is connected (started).
        constexpr int connected = 3;
        for (const auto& proxy : *list) {
            if (!proxy.is_object() || !flag(proxy, "enabled")) continue;
            auto protocol = proxy.find("protocol");
            auto status = proxy.find("status");
            if (protocol != proxy.end() && protocol->is_object() && status != proxy.end() &&
                status->is_number_integer() && status->get<int>() == connected) {
                wanted.proxy = true;
            }
        }
    }
    return wanted;
}

std::string chosenStorePath(const std::string& simulationFile, uid_t owner) {
    const bool simulated = std::holds_alternative<std::string>(readRootFile(simulationFile, 4096, owner));
    return simulated ? kSimulatedStorePath : kServiceStorePath;
}

StoreReading readStore(const std::string& path, uid_t owner) {
    auto result = readRootFile(path, kMaxStoreBytes, owner);
    if (std::holds_alternative<Absent>(result)) return {};
    if (auto* refused = std::get_if<Refused>(&result)) return {{}, false, false, refused->reason, refused->transient};
    auto document = json::parse(std::get<std::string>(result), json::Limits{kMaxStoreBytes, 32});
    if (!document || !document->is_object()) return {{}, false, false, path + " is not a JSON object"};
    StoreReading reading;
    reading.wanted = wantedBy(*document);
    auto filter = document->find("filter");
    reading.filterSaved = filter != document->end() && filter->is_object();
    auto proxies = document->find("proxies");
    reading.proxySaved = proxies != document->end() && proxies->is_array() && !proxies->empty();
    return reading;
}

struct StoreFollower::Engine {
    std::string path;
    std::function<void(const StoreReading&)> changed;
    std::chrono::milliseconds recheck;
    uid_t owner = 0;
    posix::UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // Set with the stop event: without a descriptor for it the loop still sees the stop at its
    // next wake.
    std::atomic<bool> stopping{false};
    std::thread thread;

    void run() {
        dispatch::setCurrentThreadName("ne.store");
        static const log::Logger log("com.velko.platform.ne", "system");
        std::optional<posix::UniqueFd> inotify;
        const std::string folder = folderOf(path);
        int watch = -1;
        std::optional<StoreReading> last;
        bool wanting = false;  // the last read failed for a shortage
        while (!stopping) {
            // Either may have failed for a shortage at start: they are made again while missing.
            if (!inotify || !inotify->valid()) inotify.emplace(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            const int ifd = inotify->get();
            if (watch < 0 && ifd >= 0) {
                watch = ::inotify_add_watch(ifd, folder.c_str(),
                                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
            }
            StoreReading now = readStore(path, owner);
            if (now.transient) {
                if (!wanting)
                    log.error("configuration store not read, the last reading stays: " + now.refused.value_or(""));
                wanting = true;
            } else {
                if (wanting) log.info("configuration store read again");
                wanting = false;
                if (!last || !(*last == now)) {
                    last = now;
                    changed(now);
                }
            }
            // A short read is tried again soon; no wait is longer than the recheck, so a stop
            // without its event is still seen.
            const auto wait = wanting ? std::min<std::chrono::milliseconds>(recheck, kShortRetry) : recheck;
            pollfd fds[2] = {{stop.get(), POLLIN, 0}, {ifd, POLLIN, 0}};
            int n = ::poll(fds, 2, static_cast<int>(wait.count()));
            if (n < 0 && errno != EINTR) {
                std::this_thread::sleep_for(kShortRetry);
                continue;
            }
            if (fds[0].revents || stopping) return;
            if (n > 0 && (fds[1].revents & POLLIN)) {
                alignas(inotify_event) char buffer[4096];
                ssize_t got;
                while ((got = ::read(ifd, buffer, sizeof buffer)) > 0) {
                    for (char* p = buffer; p < buffer + got;) {
                        auto* e = reinterpret_cast<inotify_event*>(p);
                        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                            if (watch >= 0) ::inotify_rm_watch(ifd, watch);
                            watch = -1;
                        }
                        p += sizeof(inotify_event) + e->len;
                    }
                }
            }
        }
    }
};

StoreFollower::StoreFollower(std::string path, std::function<void(const StoreReading&)> changed,
                             std::chrono::milliseconds recheck, uid_t owner)
    : engine_(std::make_shared<Engine>()) {
    engine_->owner = owner;
    engine_->path = std::move(path);
    engine_->changed = std::move(changed);
    engine_->recheck = recheck;
    engine_->thread = std::thread([e = engine_] { e->run(); });
}

StoreFollower::~StoreFollower() {
    engine_->stopping = true;
    std::uint64_t one = 1;
    (void)!::write(engine_->stop.get(), &one, sizeof one);
    if (engine_->thread.joinable()) engine_->thread.join();
}

}  // namespace velko::platform::ne::linuxnet
