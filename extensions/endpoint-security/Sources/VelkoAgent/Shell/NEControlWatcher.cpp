#include "Shell/NEControlWatcher.hpp"

#include <sys/stat.h>

namespace velko::agent {

namespace dispatch = platform::dispatch;
using FileSource = dispatch::FileSource;

namespace {

// The vnode event bits as the platform numbers them, for the log line.
unsigned long vnodeFlags(unsigned events) {
    unsigned long flags = 0;
    if (events & FileSource::remove) flags |= 0x1;
    if (events & FileSource::write) flags |= 0x2;
    if (events & FileSource::extend) flags |= 0x4;
    if (events & FileSource::rename) flags |= 0x20;
    if (events & FileSource::revoke) flags |= 0x40;
    return flags;
}

struct DispatchTimer final : NEControlWatcher::Timer {
    dispatch::Timer timer;
    DispatchTimer(dispatch::SerialQueue& queue, NEControlWatcher::Duration first,
                  std::optional<NEControlWatcher::Duration> interval, std::function<void()> fire)
        : timer(queue, first, interval, std::move(fire)) {}
    void cancel() override { timer.cancel(); }
};

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

NEControlWatcher::TimerFactory NEControlWatcher::dispatchTimers() {
    // The leeway only lets the system coalesce wake-ups; these timers fire on time.
    return [](dispatch::SerialQueue& queue, Duration first, std::optional<Duration> interval, Duration,
              std::function<void()> fire) -> std::unique_ptr<Timer> {
        return std::make_unique<DispatchTimer>(queue, first, interval, std::move(fire));
    };
}

NEControlWatcher::NEControlWatcher(ProxyActivator& proxy, FilterActivator& filter, NEControlContext control,
                                   TimerFactory timers)
    : proxy_(proxy),
      filter_(filter),
      control_(std::move(control)),
      timers_(std::move(timers)),
      controlDir_(parentOf(control_.controlPath)) {}

NEControlWatcher::~NEControlWatcher() {
    queue_.sync([this] {
        cancelAll();
        alive_.reset();
    });
}

std::function<void()> NEControlWatcher::guarded(std::function<void()> work) {
    std::weak_ptr<int> weak = alive_;
    return [weak, work = std::move(work)] {
        if (!weak.expired()) work();
    };
}

void NEControlWatcher::start() {
    queue_.async(guarded([this] { startWatching(); }));
}

void NEControlWatcher::stop() {
    queue_.async(guarded([this] { cancelAll(); }));
}

void NEControlWatcher::cancelAll() {
    if (retryTimer_) retryTimer_->cancel();
    retryTimer_.reset();
    if (expiryTimer_) expiryTimer_->cancel();
    expiryTimer_.reset();
    if (dirSource_) dirSource_->cancel();  // closes the directory watch
    dirSource_.reset();
    if (source_) source_->cancel();  // closes the file watch
    source_.reset();
}

void NEControlWatcher::startWatching() {
    cancelAll();
    startTeardownWatch();
    std::weak_ptr<int> weak = alive_;
    auto source = FileSource::open(control_.controlPath, queue_, [this, weak](unsigned events) {
        if (weak.expired()) return;
        handleFileChange();
        if (events & (FileSource::rename | FileSource::remove)) {
            log_.info("Control file inode replaced (flags=" + std::to_string(vnodeFlags(events)) +
                      ") — re-arming watch");
            startWatching();
        }
    });
    if (!source) {
        log_.info("Control file not found at " + control_.controlPath + " — will retry");
        scheduleRetry();
        return;
    }
    log_.info("Watching control file: " + control_.controlPath);
    source_ = std::move(source);
    source_->resume();
    handleFileChange();
}

void NEControlWatcher::startTeardownWatch() {
    std::weak_ptr<int> weak = alive_;
    auto source = dispatch::DirectorySource::open(controlDir_, queue_, [this, weak](unsigned events) {
        if (weak.expired()) return;
        if (events & dispatch::DirectorySource::write) handleTeardownIfRequested();
        // A folder moved, deleted or replaced would leave both watches on the old one: watch
        // what is at the paths now.
        constexpr unsigned gone =
            dispatch::DirectorySource::rename | dispatch::DirectorySource::remove | dispatch::DirectorySource::revoke;
        if (events & gone) {
            log_.info("Control dir " + controlDir_ + " replaced — re-arming watches");
            startWatching();
        }
    });
    if (!source) {
        log_.info("Control dir not found at " + controlDir_ + " — teardown watch off");
        return;
    }
    dirSource_ = std::move(source);
    dirSource_->resume();
    handleTeardownIfRequested();
}

void NEControlWatcher::scheduleRetry() {
    retryTimer_ = timers_(queue_, retryPeriod, retryPeriod, Duration::zero(), guarded([this] {
                              if (!exists(control_.controlPath)) return;
                              if (retryTimer_) retryTimer_->cancel();
                              retryTimer_.reset();
                              startWatching();
                          }));
}

void NEControlWatcher::handleFileChange() {
    if (expiryTimer_) expiryTimer_->cancel();
    expiryTimer_.reset();
    auto file = NEControlState::readTrusted(control_.controlPath, control_.trust);
    std::optional<std::string> action = file ? NEControlState::action(file->contents) : std::nullopt;
    if (!action) {
        log_.debug("Could not parse control file — ignoring");
        return;
    }
    if (*action == "disable") {
        const auto verdict = control_.verdict();
        if (verdict.isDisabled()) {
            log_.info("Received 'disable' command — deactivating NE proxy and content filter");
            proxy_.deactivate();
            filter_.deactivate();
            scheduleExpiry();
        } else {
            log_.info("'disable' in control file has expired (" + verdict.describe() +
                      ") — activating NE proxy and content filter");
            activateBothLanes();
        }
        return;
    }
    if (*action == "enable") {
        log_.info("Received 'enable' command — activating NE proxy and content filter");
        activateBothLanes();
        return;
    }
    log_.info("Unknown action '" + *action + "' in control file — ignoring");
}

void NEControlWatcher::scheduleExpiry() {
    auto file = NEControlState::readTrusted(control_.controlPath, control_.trust);
    if (!file) return;
    const auto now = control_.clock->wallNow();
    const double age = std::chrono::duration<double>(now - file->mtime).count();
    if (age < 0 || age > NEControlState::disablePeriodSeconds) return;  // future or implausible: in force until changed
    const auto expiry =
        file->mtime + std::chrono::seconds(static_cast<long long>(NEControlState::disablePeriodSeconds));
    const Duration delay = std::max<Duration>(std::chrono::duration_cast<Duration>(expiry - now), smallestExpiryDelay);
    expiryTimer_ = timers_(queue_, delay, std::nullopt, expiryLeeway, guarded([this] {
                               if (expiryTimer_) expiryTimer_->cancel();
                               expiryTimer_.reset();
                               if (control_.verdict().isDisabled()) return;
                               log_.info("Panic button expired after 24h — re-activating NE proxy and content filter");
                               activateBothLanes();
                           }));
}

void NEControlWatcher::handleTeardownIfRequested() {
    if (control_.teardown->seen()) return;
    if (!control_.teardownRequested()) return;
    log_.info("Teardown sentinel appeared — removing NE configurations");
    if (expiryTimer_) expiryTimer_->cancel();
    expiryTimer_.reset();
    if (!control_.teardownRequested()) return;
    filter_.tearDown("teardown requested by uninstall — removing NE configurations");
}

void NEControlWatcher::activateBothLanes() {
    proxy_.activate();
    filter_.activate();
}

}  // namespace velko::agent
