#include "ProcessTable.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cstring>
#include <fstream>
#include <sstream>

#include "velko/platform/Crypto.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::platform::es::linuxkernel {
namespace {

constexpr std::size_t kIdentityCacheEntries = 4096;

std::int64_t nanosOf(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Real and effective ids from /proc/PID/status ("Uid:\treal\teffective\tsaved\tfs").
std::optional<Credentials> credentialsFromProc(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return std::nullopt;
    Credentials c;
    bool uid = false, gid = false;
    std::string line;
    while (std::getline(in, line)) {
        const bool isUid = line.rfind("Uid:", 0) == 0;
        const bool isGid = line.rfind("Gid:", 0) == 0;
        if (!isUid && !isGid) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (!(fields >> real >> effective)) return std::nullopt;
        if (isUid) {
            c.uid = static_cast<uid_t>(real);
            c.euid = static_cast<uid_t>(effective);
            uid = true;
        } else {
            c.gid = static_cast<gid_t>(real);
            c.egid = static_cast<gid_t>(effective);
            gid = true;
        }
    }
    if (!uid || !gid) return std::nullopt;
    return c;
}

bool underSystemFolder(const std::string& path) {
    static const char* const kFolders[] = {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/lib32/", "/libx32/"};
    for (const char* folder : kFolders) {
        if (path.rfind(folder, 0) == 0) return true;
    }
    return false;
}

}  // namespace

std::uint32_t pidVersionOf(std::uint64_t startTicks, std::uint32_t execs) {
    return proc::pidVersionFromStartTicks(startTicks + execs);
}

bool ExecutableIdentity::isPlatformBinary(const std::string& path, const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           underSystemFolder(path);
}

// ---------------------------------------------------------------------------------------------
// The identifier

namespace {

std::uint64_t rawNanos() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// Read in turn: one slice of one file, then the next file's (and every new request first).
constexpr std::size_t kSliceBytes = 256 * 1024;
constexpr std::size_t kChunkBytes = 65536;

}  // namespace

struct ExecutableIdentity::Job {
    int fd = -1;  // owned
    std::string path;
    bool opened = false;  // `fd` is open and `id.stat` read
    Identity id;
    Key key{};
    crypto::Sha256 hasher;
    off_t at = 0;
    std::uint64_t deadline = 0;
    std::vector<std::shared_ptr<Request>> waiters;
    ~Job() {
        if (fd >= 0) ::close(fd);
    }
};

bool ExecutableIdentity::Request::finish(Identity id) {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
    identity_ = id;
    done_.store(true, std::memory_order_release);
    return true;
}

ExecutableIdentity::ExecutableIdentity() : ExecutableIdentity(Limits{}) {}

ExecutableIdentity::ExecutableIdentity(Limits limits)
    : limits_(limits), lookUpThread_([this] { lookUp(); }), readThread_([this] { read(); }) {}

ExecutableIdentity::~ExecutableIdentity() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        wake_ = nullptr;
    }
    wakeLookUp_.notify_all();
    wakeReader_.notify_all();
    lookUpThread_.join();
    readThread_.join();
    // Nothing is left waiting: what is under way goes without a cdhash.
    for (auto* queue : {&incoming_, &toRead_}) {
        for (auto& job : *queue)
            for (auto& w : job->waiters) w->finish(job->id);
        queue->clear();
    }
}

void ExecutableIdentity::setWake(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
}

ExecutableIdentity::Counts ExecutableIdentity::counts() const {
    std::lock_guard lock(mu_);
    return counts_;
}

const ExecutableIdentity::Identity& ExecutableIdentity::wait(const std::shared_ptr<Request>& request) {
    while (!request->done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return request->identity();
}

ExecutableIdentity::Key ExecutableIdentity::keyOf(const struct stat& st) {
    return Key{st.st_dev, st.st_ino, st.st_size, nanosOf(st.st_mtim), nanosOf(st.st_ctim)};
}

std::shared_ptr<ExecutableIdentity::Request> ExecutableIdentity::newRequest() {
    auto r = std::make_shared<Request>();
    r->deadline_ = rawNanos() + limits_.maxNanos;
    return r;
}

// What is known without reading the file; counts a file too large.
std::optional<ExecutableIdentity::Identity> ExecutableIdentity::answerNow(const struct stat& st,
                                                                          const std::string& path) {
    Identity id;
    id.stat = st;
    if (!S_ISREG(st.st_mode)) return id;
    id.platformBinary = isPlatformBinary(path, st);
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(keyOf(st)); it != cache_.end()) {
        id.cdhash = it->second;
        return id;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limits_.maxBytes) {
        ++counts_.tooLarge;
        return id;
    }
    return std::nullopt;
}

std::shared_ptr<ExecutableIdentity::Request> ExecutableIdentity::identify(const std::string& path) {
    auto request = newRequest();
    if (path.empty()) {
        request->finish({});
        return request;
    }
    auto job = std::make_unique<Job>();
    job->path = path;
    job->deadline = request->deadline_;
    job->waiters.push_back(request);
    start(std::move(job));
    return request;
}

std::shared_ptr<ExecutableIdentity::Request> ExecutableIdentity::identify(int fd, const struct stat& st,
                                                                          const std::string& path) {
    auto request = newRequest();
    if (auto now = answerNow(st, path)) {
        request->finish(*now);
        return request;
    }
    auto job = std::make_unique<Job>();
    job->fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (job->fd < 0) {
        Identity id;  // no descriptor to spare: as unreadable
        id.stat = st;
        id.platformBinary = isPlatformBinary(path, st);
        request->finish(id);
        return request;
    }
    job->path = path;
    job->opened = true;
    job->id.stat = st;
    job->id.platformBinary = isPlatformBinary(path, st);
    job->key = keyOf(st);
    job->deadline = request->deadline_;
    job->waiters.push_back(request);
    start(std::move(job));
    return request;
}

void ExecutableIdentity::start(std::unique_ptr<Job> job) {
    const bool opened = job->opened;  // looked up already: only to be read
    {
        std::lock_guard lock(mu_);
        if (underWay_ < limits_.maxUnderWay && !stopping_) {
            ++underWay_;
            if (opened) {
                toRead_.push_back(std::move(job));
                toReadWaiting_.store(true, std::memory_order_release);
            } else {
                incoming_.push_back(std::move(job));
            }
        } else {
            ++counts_.tooSlow;
        }
    }
    if (job) {
        for (auto& w : job->waiters) w->finish(job->id);
        return;
    }
    (opened ? wakeReader_ : wakeLookUp_).notify_one();
}

void ExecutableIdentity::toRead(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(mu_);
        toRead_.push_back(std::move(job));
        toReadWaiting_.store(true, std::memory_order_release);
    }
    wakeReader_.notify_one();
}

void ExecutableIdentity::expire(Request& request) {
    if (request.finish(Identity{})) {
        std::lock_guard lock(mu_);
        ++counts_.tooSlow;
    }
}

void ExecutableIdentity::finish(Job& job, const Identity& id) {
    for (auto& w : job.waiters) w->finish(id);
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        --underWay_;
        wake = wake_;
    }
    if (wake) wake();
}

void ExecutableIdentity::lookUp() {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(mu_);
            wakeLookUp_.wait(lock, [&] { return stopping_ || !incoming_.empty(); });
            if (stopping_) return;
            job = std::move(incoming_.front());
            incoming_.pop_front();
        }
        // O_NONBLOCK: a FIFO or a device put where an executable was never blocks us.
        job->fd = ::open(job->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (job->fd < 0 || ::fstat(job->fd, &job->id.stat) != 0) {
            Identity id;
            if (::stat(job->path.c_str(), &id.stat) != 0) id.stat = {};
            finish(*job, id);
            continue;
        }
        job->opened = true;
        job->key = keyOf(job->id.stat);
        if (auto now = answerNow(job->id.stat, job->path)) {
            finish(*job, *now);
            continue;
        }
        job->id.platformBinary = isPlatformBinary(job->path, job->id.stat);
        toRead(std::move(job));
    }
}

void ExecutableIdentity::read() {
    // Reading a large file must not take the processor from the threads that answer the kernel.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    for (;;) {
        std::deque<std::unique_ptr<Job>> fresh;
        {
            std::unique_lock lock(mu_);
            wakeReader_.wait(lock, [&] { return stopping_ || !toRead_.empty() || !reading_.empty(); });
            if (stopping_) break;
            fresh.swap(toRead_);
            toReadWaiting_.store(false, std::memory_order_release);
        }
        for (auto& job : fresh) {
            // One read of a file version however many ask for it meanwhile.
            const auto same = std::find_if(reading_.begin(), reading_.end(),
                                           [&](const std::unique_ptr<Job>& j) { return j->key == job->key; });
            if (same != reading_.end()) {
                for (auto& w : job->waiters) (*same)->waiters.push_back(std::move(w));
                (*same)->deadline = std::max((*same)->deadline, job->deadline);
                std::lock_guard lock(mu_);
                --underWay_;
                continue;
            }
            reading_.push_back(std::move(job));
        }
        for (std::size_t i = 0; i < reading_.size();) {
            if (slice(*reading_[i])) {
                reading_.erase(reading_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
            if (toReadWaiting_.load(std::memory_order_acquire)) break;  // new files first
        }
    }
    for (auto& job : reading_) finish(*job, job->id);
    reading_.clear();
}

// Reads one slice of the file; true once the job is finished.
bool ExecutableIdentity::slice(Job& job) {
    if (rawNanos() >= job.deadline) {
        {
            std::lock_guard lock(mu_);
            ++counts_.tooSlow;
        }
        finish(job, job.id);  // stat and platform flag, no cdhash
        return true;
    }
    std::vector<std::uint8_t> buffer(kChunkBytes);
    for (std::size_t done = 0; done < kSliceBytes;) {
        const ssize_t n = ::pread(job.fd, buffer.data(), buffer.size(), job.at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            finish(job, job.id);
            return true;
        }
        if (n == 0) {
            const crypto::Digest digest = job.hasher.finish();
            Identity id = job.id;
            std::memcpy(id.cdhash.data(), digest.data(), ES_CDHASH_LEN);
            {
                std::lock_guard lock(mu_);
                if (order_.size() >= kIdentityCacheEntries) {
                    cache_.erase(order_.front());
                    order_.pop_front();
                }
                if (cache_.emplace(job.key, id.cdhash).second) order_.push_back(job.key);
            }
            finish(job, id);
            return true;
        }
        job.at += n;
        done += static_cast<std::size_t>(n);
        job.hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

bool ProcessTable::sameImage(const ProcessFacts& a, const ProcessFacts& b) const {
    return a.pid == b.pid && a.startTicks == b.startTicks && a.execs == b.execs && a.executable == b.executable;
}

std::shared_ptr<ExecutableIdentity::Request> ProcessTable::identityOf(ProcessFacts& facts) {
    if (facts.identified) return nullptr;
    auto it = processes_.find(facts.pid);
    const bool entry = it != processes_.end() && sameImage(it->second, facts);
    if (!facts.identity && entry) facts.identity = it->second.identity;
    if (!facts.identity) facts.identity = identities_.identify(facts.executable);
    if (entry && !it->second.identified) it->second.identity = facts.identity;
    return facts.identity;
}

std::optional<ProcessFacts> ProcessTable::fromProc(pid_t pid) {
    auto info = proc::stat(pid);
    if (!info || info->state == 'Z' || info->state == 'X') return std::nullopt;
    ProcessFacts f;
    f.pid = pid;
    f.startTicks = info->startTicks;
    f.version = pidVersionOf(f.startTicks, 0);
    f.cred = credentialsFromProc(pid).value_or(Credentials{});
    f.ppid = info->ppid;
    // Its parent at birth is gone from the record if it was re-parented before we looked.
    f.originalPpid = info->ppid;
    f.groupId = info->pgrp;
    f.sessionId = info->session;
    f.tty = proc::terminalPath(info->ttyNr);
    f.responsiblePid = pid;
    f.responsibleVersion = f.version;
    f.executable = proc::executablePath(pid).value_or("");
    f.args = proc::arguments(pid).value_or(std::vector<std::string>{});
    f.cwd = proc::currentDirectory(pid).value_or("");
    return f;
}

void ProcessTable::loadRunning() {
    for (pid_t pid : proc::listPids()) {
        if (processes_.count(pid) != 0) continue;
        if (auto f = fromProc(pid)) processes_.emplace(pid, std::move(*f));
    }
}

const ProcessFacts* ProcessTable::known(pid_t pid) const {
    auto it = processes_.find(pid);
    return it == processes_.end() ? nullptr : &it->second;
}

const ProcessFacts* ProcessTable::find(pid_t pid) {
    if (auto* f = known(pid)) return f;
    auto f = fromProc(pid);
    if (!f) return nullptr;
    return &processes_.emplace(pid, std::move(*f)).first->second;
}

bool ProcessTable::isCurrent(const ProcessFacts& facts) const {
    const auto info = proc::stat(facts.pid);
    return !info || info->startTicks == facts.startTicks;
}

const ProcessFacts* ProcessTable::current(pid_t pid) {
    if (auto it = processes_.find(pid); it != processes_.end()) {
        if (isCurrent(it->second)) return &it->second;
        processes_.erase(it);
    }
    return find(pid);
}

std::uint32_t ProcessTable::versionOf(pid_t pid) const {
    if (auto* f = known(pid)) return f->version;
    return proc::pidVersion(pid).value_or(0);
}

std::pair<ProcessFacts, ProcessFacts> ProcessTable::fork(const ForkEvent& event) {
    ProcessFacts parent;
    if (auto* p = find(event.parent)) {
        parent = *p;
    } else {
        parent.pid = event.parent;
        parent.responsiblePid = event.parent;
    }
    ProcessFacts child = parent;
    child.pid = event.child;
    child.startTicks = event.childStartTicks;
    child.execs = 0;
    child.version = pidVersionOf(child.startTicks, 0);
    child.cred = event.cred;
    child.ppid = event.childPpid;
    child.originalPpid = event.childPpid;
    processes_[event.child] = child;
    return {std::move(parent), std::move(child)};
}

std::pair<ProcessFacts, ProcessFacts> ProcessTable::exec(const ExecEvent& event) {
    ProcessFacts before;
    if (auto* p = known(event.pid); p && p->startTicks == event.startTicks) {
        before = *p;
    } else if (auto f = fromProc(event.pid); f && f->startTicks == event.startTicks) {
        // Seen first at its exec: /proc already shows the new image, so only the ids it had
        // before are known; its version is the one before any exec of ours.
        before = *f;
        before.execs = 0;
        before.version = pidVersionOf(before.startTicks, 0);
    } else {
        before.pid = event.pid;
        before.startTicks = event.startTicks;
        before.version = pidVersionOf(event.startTicks, 0);
        before.cred = event.cred;
        before.responsiblePid = event.pid;
        before.responsibleVersion = before.version;
    }
    ProcessFacts after = before;
    after.execs = before.execs + 1;
    after.version = pidVersionOf(after.startTicks, after.execs);
    after.cred = event.cred;
    if (event.ppid) after.ppid = *event.ppid;
    if (event.sessionId) after.sessionId = *event.sessionId;
    if (auto info = proc::stat(event.pid); info && info->startTicks == event.startTicks) {
        after.groupId = info->pgrp;
        after.sessionId = info->session;
        after.tty = proc::terminalPath(info->ttyNr);
    }
    after.executable = event.executable;
    if (after.executable.empty()) after.executable = proc::executablePath(event.pid).value_or("");
    after.args = event.args;
    if (!event.cwd.empty()) after.cwd = event.cwd;
    if (after.responsiblePid == event.pid) after.responsibleVersion = after.version;
    after.identified = false;
    after.identity = identities_.identify(after.executable);
    processes_[event.pid] = after;
    return {std::move(before), std::move(after)};
}

std::optional<ProcessFacts> ProcessTable::exit(const ExitEvent& event) {
    auto it = processes_.find(event.pid);
    if (it == processes_.end()) return std::nullopt;
    if (event.startTicks != 0 && it->second.startTicks != event.startTicks) return std::nullopt;
    ProcessFacts facts = std::move(it->second);
    processes_.erase(it);
    return facts;
}

ProcessSpec ProcessTable::spec(const ProcessFacts& given) const {
    const ProcessFacts* known = &given;
    ProcessFacts identified;
    if (!given.identified) {
        // Filled in from the request when it is done (a message waits for it; if not, the
        // message goes without, as for an unreadable file).
        identified = given;
        if (given.identity && given.identity->done()) {
            const auto& id = given.identity->identity();
            identified.identified = true;
            identified.platformBinary = id.platformBinary;
            identified.cdhash = id.cdhash;
            identified.executableStat = id.stat;
            auto it = processes_.find(given.pid);
            if (it != processes_.end() && !it->second.identified && sameImage(it->second, given)) {
                it->second.identified = true;
                it->second.identity = nullptr;
                it->second.platformBinary = id.platformBinary;
                it->second.cdhash = id.cdhash;
                it->second.executableStat = id.stat;
            }
        }
        known = &identified;
    }
    const ProcessFacts& f = *known;
    ProcessSpec p = ProcessSpec::make(f.pid, f.version);
    p.token = makeAuditToken(f.pid, f.version, f.cred.euid, f.cred.egid, static_cast<std::uint32_t>(f.sessionId));
    p.token.val[0] = f.cred.uid;  // the audit user: the real user the process runs for
    p.token.val[3] = f.cred.uid;
    p.token.val[4] = f.cred.gid;
    p.ppid = f.ppid;
    p.originalPpid = f.originalPpid;
    p.parentToken = makeAuditToken(f.ppid, versionOf(f.ppid));
    p.responsibleToken = makeAuditToken(f.responsiblePid, f.responsibleVersion);
    p.groupId = f.groupId;
    p.sessionId = f.sessionId;
    if (f.tty) p.tty = FileSpec(*f.tty);
    p.platformBinary = f.platformBinary;
    p.cdhash = f.cdhash;
    p.executable = FileSpec(f.executable);
    p.executable.stat = f.executableStat;
    p.startTime = proc::startTimeFromTicks(f.startTicks);
    return p;
}

}  // namespace velko::platform::es::linuxkernel
