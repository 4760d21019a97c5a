#include "ProcessTable.hpp"

#include <fcntl.h>
#include <unistd.h>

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

ExecutableIdentity::Identity ExecutableIdentity::of(const std::string& path) {
    Identity id;
    if (path.empty()) return id;
    // O_NONBLOCK: a FIFO or a device put where an executable was never blocks the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (::stat(path.c_str(), &id.stat) != 0) id.stat = {};
        return id;
    }
    id = ofDescriptor(fd, path);
    ::close(fd);
    return id;
}

ExecutableIdentity::Identity ExecutableIdentity::ofDescriptor(int fd, const std::string& path) {
    Identity id;
    if (::fstat(fd, &id.stat) != 0 || !S_ISREG(id.stat.st_mode)) return id;
    id.platformBinary = isPlatformBinary(path, id.stat);
    const Key key{id.stat.st_dev, id.stat.st_ino, id.stat.st_size, nanosOf(id.stat.st_mtim), nanosOf(id.stat.st_ctim)};
    if (auto it = cache_.find(key); it != cache_.end()) {
        id.cdhash = it->second;
        return id;
    }
    crypto::Sha256 hasher;
    std::vector<std::uint8_t> buffer(65536);
    bool ok = true;
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        at += n;
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (!ok) return id;
    const crypto::Digest digest = hasher.finish();
    std::memcpy(id.cdhash.data(), digest.data(), ES_CDHASH_LEN);
    if (order_.size() >= kIdentityCacheEntries) {
        cache_.erase(order_.front());
        order_.erase(order_.begin());
    }
    cache_.emplace(key, id.cdhash);
    order_.push_back(key);
    return id;
}

void ProcessTable::identify(ProcessFacts& facts) const {
    const auto id = identities_.of(facts.executable);
    facts.platformBinary = id.platformBinary;
    facts.cdhash = id.cdhash;
    facts.executableStat = id.stat;
    facts.identified = true;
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
    identify(after);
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
        identified = given;
        identify(identified);
        auto it = processes_.find(given.pid);
        if (it != processes_.end() && it->second.startTicks == given.startTicks && !it->second.identified &&
            it->second.executable == given.executable) {
            it->second.identified = true;
            it->second.platformBinary = identified.platformBinary;
            it->second.cdhash = identified.cdhash;
            it->second.executableStat = identified.executableStat;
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
