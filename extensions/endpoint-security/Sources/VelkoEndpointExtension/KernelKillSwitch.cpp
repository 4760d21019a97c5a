#include "KernelKillSwitch.hpp"

#include <unistd.h>

namespace velko::endpoint {

using platform::dispatch::DirectorySource;

namespace {

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

KernelKillSwitch::KernelKillSwitch(std::string path, std::function<void(bool)> onChange)
    : log_("com.velko.security.extension", "killswitch"),
      path_(std::move(path)),
      dirPath_(parentOf(path_)),
      onChange_(std::move(onChange)),
      queue_("com.velko.security.extension.killswitch") {}

KernelKillSwitch::~KernelKillSwitch() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    dropSource();
}

bool KernelKillSwitch::isPresent() const { return ::access(path_.c_str(), F_OK) == 0; }

void KernelKillSwitch::rearm() {
    {
        std::lock_guard guard(lock_);
        if (source_ || stopping_) return;
    }
    auto source = DirectorySource::open(dirPath_, queue_, [this](unsigned events) { handleEvents(events); });
    if (!source) return;  // no folder yet: the next poll tries again
    {
        std::lock_guard guard(lock_);
        if (source_ || stopping_) return;  // another re-arm won; ours is cancelled on return
        source_ = std::move(source);
        // Resumed under the lock so that a concurrent drop cannot free it meanwhile; resuming
        // only starts the reader thread and calls nothing of ours.
        source_->resume();
    }
}

void KernelKillSwitch::publish(bool present) {
    // Publications from start-up and from the queue can race. Each one holds the publication
    // lock until its listener call has returned, so the listener hears the changes in the order
    // they were decided and its last call always matches the published state.
    std::lock_guard ordered(publishLock_);
    {
        std::lock_guard guard(lock_);
        if (last_ == present) return;
        last_ = present;
    }
    log_.info(std::string("kernel AUTH kill switch: ") + (present ? "SET" : "clear"));
    if (onChange_) onChange_(present);
}

void KernelKillSwitch::poll() {
    queue_.async([this] {
        publish(isPresent());
        rearm();
    });
}

void KernelKillSwitch::handleEvents(unsigned events) {
    publish(isPresent());
    if (events & (DirectorySource::remove | DirectorySource::rename | DirectorySource::revoke)) {
        // The folder went away, moved or was revoked: watch whatever stands at the path next.
        dropSource();
        queue_.async([this] { rearm(); });
    }
}

void KernelKillSwitch::dropSource() {
    std::unique_ptr<DirectorySource> source;
    {
        std::lock_guard guard(lock_);
        source = std::move(source_);
    }
    if (source) source->cancel();
}

void KernelKillSwitch::drain() {
    // The first pass may run before a handler that is under way has queued its re-arm; the
    // second is queued behind that re-arm.
    queue_.sync([] {});
    queue_.sync([] {});
}

std::optional<bool> KernelKillSwitch::lastPublished() const {
    std::lock_guard guard(lock_);
    return last_;
}

bool KernelKillSwitch::isWatching() const {
    std::lock_guard guard(lock_);
    return source_ != nullptr;
}

}  // namespace velko::endpoint
