#include "Authorisations.hpp"

#include <mntent.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "Backends.hpp"
#include "Client.hpp"
#include "MessageBuilding.hpp"
#include "velko/platform/EsLinux.hpp"
#include "velko/platform/Log.hpp"

namespace velko::platform::es::linuxkernel {
namespace {

const log::Logger& authLog() {
    static const log::Logger logger("com.velko.platform.endpointsecurity", "linux");
    return logger;
}

constexpr std::int32_t kFread = 0x1;  // fanotify does not say how a file was opened: a read

std::uint64_t clockNanos(clockid_t id) {
    timespec t{};
    ::clock_gettime(id, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// The event's time: when the responder read it, on the wall clock and in mach time.
void stamp(MessageSpec& m, const HeldEvent& event) {
    const std::uint64_t raw = clockNanos(CLOCK_MONOTONIC_RAW);
    const std::uint64_t age = raw > event.readNanos() ? raw - event.readNanos() : 0;
    const std::uint64_t wall = clockNanos(CLOCK_REALTIME) - age;
    timespec t{};
    t.tv_sec = static_cast<time_t>(wall / 1'000'000'000ull);
    t.tv_nsec = static_cast<long>(wall % 1'000'000'000ull);
    m.at(t, nanosToMachTicks(event.readNanos()));
    m.withDeadline(nanosToMachTicks(event.deadlineNanos()));
}

FileSpec fileOf(const HeldEvent& event) {
    FileSpec f(event.path());
    f.stat = event.stat();
    return f;
}

// The acting process as the message gives it, with its executable's facts those of the file
// it really runs (not of whatever its path names in this namespace): what decides whether it is
// one of the product's own programs.
ProcessSpec actorSpec(const ProcessTable& table, const ProcessFacts& actor, const HeldEvent& event) {
    ProcessSpec p = table.spec(actor);
    p.executable.stat = event.runningImage();
    return p;
}

}  // namespace

std::vector<std::string> localFilesystems(const std::string& mountsFile) {
    static const std::set<std::string> kLocal = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs", "reiserfs",
                                                 "vfat", "exfat", "ntfs", "ntfs3", "zfs", "tmpfs"};
    std::vector<std::string> out;
    FILE* f = ::setmntent(mountsFile.c_str(), "r");
    if (f == nullptr) return out;
    std::set<std::string> devices;
    mntent entry{};
    char buf[4096];
    while (::getmntent_r(f, &entry, buf, sizeof buf) != nullptr) {
        if (!kLocal.contains(entry.mnt_type)) continue;
        struct stat st {};
        if (::stat(entry.mnt_dir, &st) != 0) continue;
        // One mark per filesystem: a bind mount or a second mount of it adds nothing.
        if (!devices.insert(std::to_string(st.st_dev)).second) continue;
        out.emplace_back(entry.mnt_dir);
    }
    ::endmntent(f);
    return out;
}

Authorisations::Authorisations(std::optional<std::vector<std::string>> filesystems, std::uint64_t deadlineNanos)
    : filesystems_(std::move(filesystems)), deadlineNanos_(deadlineNanos), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Authorisations::~Authorisations() {
    want(false, false);
    ::close(wakeFd_);
}

void Authorisations::flushCache() {
    std::lock_guard lock(armMu_);
    if (responder_) responder_->flushIgnoreMarks();
}

std::optional<permission::PermissionResponder::Counters> Authorisations::counters() const {
    std::lock_guard lock(armMu_);
    if (!responder_) return std::nullopt;
    return responder_->counters();
}

std::uint64_t Authorisations::oldestHeldDeadlineNanos() const {
    std::lock_guard lock(armMu_);
    return responder_ ? responder_->oldestHeldDeadlineNanos() : 0;
}

std::uint64_t Authorisations::unheldAllowed() const {
    std::lock_guard lock(armMu_);
    return pastUnheldAllowed_.load() + (responder_ ? responder_->counters().unheldAllowed : 0);
}

void Authorisations::recoverReleased() {
    std::unique_lock arm(armMu_, std::try_to_lock);  // never waits for a group being made
    if (!arm.owns_lock()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!responder_) {
        // A group that is wanted but could not be made (descriptors short, nothing to mark yet)
        // is tried again every second, as a released one is.
        if ((opens_ || execs_) && (!lastStart_ || now - *lastStart_ >= std::chrono::seconds(1)))
            startLocked(opens_, execs_);
        return;
    }
    const auto why = responder_->released();
    if (!why) return;
    if (!releasedSince_) {
        releasedSince_ = now;
        ++releases_;
        authLog().error("permission group released: " + *why +
                        "; nothing is held until a new group is made, in a second");
        return;
    }
    if (now - *releasedSince_ < std::chrono::seconds(1)) return;
    releasedSince_.reset();
    pastUnheldAllowed_ += responder_->counters().unheldAllowed;
    responder_.reset();
    heldForeign_.clear();
    {
        std::lock_guard lock(mu_);
        queue_.clear();
    }
    startLocked(opens_, execs_);
}

bool Authorisations::holds(bool opens, bool execs) const {
    std::lock_guard lock(armMu_);
    return responder_ != nullptr && (!opens || opens_) && (!execs || execs_);
}

void Authorisations::want(bool opens, bool execs) {
    std::lock_guard arm(armMu_);
    if (opens == opens_ && execs == execs_ && (responder_ != nullptr) == (opens || execs)) return;
    if (responder_ && (opens || execs)) {
        // Another kind joins or leaves: the same group changes its marks, holding on to its events.
        if (!responder_->setDelivery(opens, execs)) authLog().error("permission group: an open mark was refused");
        opens_ = opens;
        execs_ = execs;
        authLog().info(std::string("permission group now holds ") + (opens ? "opens" : "") +
                       (opens && execs ? " and " : "") + (execs ? "execs" : ""));
        return;
    }
    // The old group goes first: the kernel lets go of what it held (allowed).
    if (responder_) pastUnheldAllowed_ += responder_->counters().unheldAllowed;
    responder_.reset();
    heldForeign_.clear();
    {
        std::lock_guard lock(mu_);
        queue_.clear();
    }
    opens_ = opens;
    execs_ = execs;
    releasedSince_.reset();
    if (!opens && !execs) {
        authLog().info("permission group closed");
        return;
    }
    startLocked(opens, execs);
}

void Authorisations::startLocked(bool opens, bool execs) {
    lastStart_ = std::chrono::steady_clock::now();
    permission::PermissionResponder::Options options;
    options.filesystems = filesystems_ ? *filesystems_ : localFilesystems();
    // Filesystems mounted later: the list's paths again, or every local filesystem then.
    if (!filesystems_) options.filesystemsNow = [] { return localFilesystems(); };
    options.opens = opens;
    options.execs = execs;
    options.deadlineNanos = deadlineNanos_;
    std::string error;
    responder_ = permission::PermissionResponder::start(
        options,
        [this](std::shared_ptr<HeldEvent> event) {
            {
                std::lock_guard lock(mu_);
                queue_.push_back(std::move(event));
            }
            const std::uint64_t one = 1;
            (void)!::write(wakeFd_, &one, sizeof one);
        },
        &error);
    if (!responder_) {
        if (error != lastError_) authLog().error("no permission group: " + error);
        lastError_ = error;
        return;
    }
    lastError_.clear();
    std::string marked;
    for (const auto& m : responder_->marked()) marked += (marked.empty() ? "" : ", ") + m;
    authLog().info(std::string("permission group holds ") + (opens ? "opens" : "") + (opens && execs ? " and " : "") +
                   (execs ? "execs" : "") + " on " + marked);
    for (const auto& r : responder_->refused()) authLog().error("permission mark refused: " + r);
    if (opens && !responder_->cachesOpens())
        authLog().error("open cache off: renames or the mount table cannot be watched; every open is asked");
    if (foreign_) foreign_([this](int folder, const std::string& where) { markForeignLocked(folder, where); });
}

void Authorisations::setForeignFilesystems(std::function<void(const ForeignOffer&)> foreign) {
    std::lock_guard lock(armMu_);
    foreign_ = std::move(foreign);
}

void Authorisations::markForeign(int folder, const std::string& where) {
    std::lock_guard lock(armMu_);
    markForeignLocked(folder, where);
}

void Authorisations::markForeignLocked(int folder, const std::string& where) {
    if (!responder_) return;
    struct stat st {};
    const bool known = ::fstat(folder, &st) == 0;
    switch (responder_->markForeignFilesystem(folder)) {
        case permission::PermissionResponder::ForeignMark::marked:
            authLog().info("permission marks on the filesystem at " + where);
            if (known) heldForeign_.insert(st.st_dev);
            break;
        case permission::PermissionResponder::ForeignMark::known:
            if (known) heldForeign_.insert(st.st_dev);
            break;
        case permission::PermissionResponder::ForeignMark::refused:
            authLog().error("permission mark refused: the filesystem at " + where);
            break;
    }
}

void Authorisations::forgetForeign(dev_t device) {
    std::lock_guard lock(armMu_);
    heldForeign_.erase(device);
    if (responder_) responder_->forgetForeignFilesystem(device);
}

std::vector<dev_t> Authorisations::heldForeign() const {
    std::lock_guard lock(armMu_);
    return {heldForeign_.begin(), heldForeign_.end()};
}

void Authorisations::drain(const std::function<void(std::shared_ptr<HeldEvent>)>& handle) {
    recoverReleased();
    std::uint64_t count = 0;
    (void)!::read(wakeFd_, &count, sizeof count);
    for (;;) {
        std::shared_ptr<HeldEvent> event;
        {
            std::lock_guard lock(mu_);
            if (queue_.empty()) return;
            event = std::move(queue_.front());
            queue_.pop_front();
        }
        if (!event->answered()) handle(std::move(event));
    }
}

MessageSpec authOpenMessage(const ProcessTable& table, const ProcessFacts& actor, const HeldEvent& event,
                            const std::optional<std::string>& name) {
    FileSpec file = fileOf(event);
    if (name) file.path = *name;
    MessageSpec m = msg::authOpen(actorSpec(table, actor, event), std::move(file), kFread);
    stamp(m, event);
    return m;
}

std::shared_ptr<ExecutableIdentity::Request> execImageIdentity(ProcessTable& table, const HeldEvent& event) {
    const permission::ExecRequest none;
    const permission::ExecRequest& request = event.exec() ? *event.exec() : none;
    return event.withFd([&](int fd) {
        // The program loader run on a program, or a script's interpreter: the file the responder
        // opened as the caller finds it. A program a "#!" line or an ELF named, and any other
        // exec: the file the kernel opened. The identifier reads its own copy of the descriptor.
        const bool ofImage = !request.chained && (request.loadedProgram || request.interpreter);
        if (!ofImage) return table.identities().identify(fd, event.stat(), event.path());
        // Closed with the event's own descriptor: none when it is gone, or was never opened.
        if (fd < 0 || event.imageFd() < 0) return table.identities().identify(std::string());
        const std::string& path = request.loadedProgram ? *request.loadedProgram : *request.interpreter;
        return table.identities().identify(event.imageFd(), event.imageStat(), path);
    });
}

MessageSpec authExecMessage(ProcessTable& table, const ProcessFacts& before, const HeldEvent& event,
                            const ExecutableIdentity::Identity& image) {
    const permission::ExecRequest none;
    const permission::ExecRequest& request = event.exec() ? *event.exec() : none;

    // The new image: the same process with the next version, as the exec will make it.
    ProcessFacts after = before;
    after.execs = before.execs + 1;
    after.version = pidVersionOf(after.startTicks, after.execs);
    std::optional<FileSpec> script;
    const ExecutableIdentity::Identity& id = image;
    if (request.loadedProgram) {
        // The program loader run on a program: judged as that program, from its own file.
        after.executable = *request.loadedProgram;
    } else if (request.chained) {
        // A program a script's "#!" line named, as the kernel opened it: judged as that program.
        after.executable = event.path();
    } else if (request.interpreter) {
        // A script: the image is its interpreter, the script the file the exec named.
        script = fileOf(event);
        after.executable = *request.interpreter;
    } else {
        after.executable = event.path();
    }
    after.identified = true;
    after.identity = nullptr;
    after.platformBinary = id.platformBinary;
    after.cdhash = id.cdhash;
    after.executableStat = id.stat;
    after.args = request.argv;

    std::vector<TokenSpec> args(request.argv.begin(), request.argv.end());
    MessageSpec m =
        msg::authExec(actorSpec(table, before, event), table.spec(after), std::move(args), std::move(script));
    if (!before.cwd.empty()) m.fileB = FileSpec(before.cwd);
    stamp(m, event);
    return m;
}

void offerHeld(const std::vector<std::shared_ptr<es_client_t>>& clients, const MessageSpec& spec,
               std::shared_ptr<HeldEvent> event) {
    // What the clients said so far; the kernel hears the first deny, or the last allow.
    struct Join {
        std::shared_ptr<HeldEvent> event;
        std::atomic<int> waiting{0};
        std::int32_t fflag = 0;
        std::atomic<bool> cache{false};  // every client so far agrees the open may be cached
        void allowed() {
            if (waiting.fetch_sub(1, std::memory_order_acq_rel) == 1) event->answer(true, cache.load());
        }
    };
    auto join = std::make_shared<Join>();
    join->event = std::move(event);
    join->fflag = spec.flags;
    // An open whose path could not be read is allowed on doubt: never cached.
    join->cache = spec.type == ES_EVENT_TYPE_AUTH_OPEN && !clients.empty() && !join->event->path().empty();
    join->waiting.store(static_cast<int>(clients.size()) + 1);  // + this call, until every offer is made
    const std::uint64_t authId = nextAuthId();
    for (const auto& client : clients) {
        auto message = std::make_unique<OwnedMessage>(spec);
        message->message().auth_id = authId;
        auto counted = std::make_shared<std::atomic<bool>>(false);
        bool mutedByTarget = false;
        const auto fate = client->offer(
            std::move(message),
            [join, counted](const HandledReport&) {
                // After the handler: a client that gave no answer (or too late) lets it through.
                if (!counted->exchange(true)) {
                    join->cache = false;
                    join->allowed();
                }
            },
            [join, counted](const HandledReport& r) {
                const bool allow = r.flagsAnswer ? (r.flags & static_cast<std::uint32_t>(join->fflag)) ==
                                                       static_cast<std::uint32_t>(join->fflag)
                                                 : r.result == ES_AUTH_RESULT_ALLOW;
                if (counted->exchange(true)) return false;
                const bool inTime = clockNanos(CLOCK_MONOTONIC_RAW) < join->event->deadlineNanos();
                if (!allow) return join->event->answer(false) || inTime;
                if (!r.cacheRequested || !r.flagsAnswer || r.flags != 0xFFFFFFFFu) join->cache = false;
                join->allowed();
                return inTime;
            },
            &mutedByTarget);
        if (fate != HandledReport::Fate::delivered) {
            if (!counted->exchange(true)) {
                if (fate != HandledReport::Fate::muted || !mutedByTarget) join->cache = false;
                join->allowed();
            }
        }
    }
    join->allowed();  // this call's own share: nothing more will be offered
}

}  // namespace velko::platform::es::linuxkernel

namespace velko::platform::es {

void releaseHeldAuthorisationsNow() noexcept { permission::PermissionResponder::releaseEveryGroupNow(); }

}  // namespace velko::platform::es
