#include "PermissionResponder.hpp"

#include "MountTable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <unordered_map>
#include <utility>

namespace velko::platform::es::permission {
namespace {

std::uint64_t nowNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A small file of /proc, read whole (at most 4 KiB).
std::optional<std::string> readProcFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> readLink(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const FileId&) const = default;
};

std::optional<FileId> idOfPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// A path as the process `pid` would resolve it: absolute ones in its root, relative ones in its
// working directory or, for execveat, in its directory descriptor. Resolving does not open.
std::string inCallersView(pid_t pid, const std::string& path, int dirfd = AT_FDCWD) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (!path.empty() && path[0] == '/') return proc + "/root" + path;
    const std::string base = dirfd != AT_FDCWD ? proc + "/fd/" + std::to_string(dirfd) : proc + "/cwd";
    return path.empty() ? base : base + "/" + path;
}

// Every live group of this process, for a fatal signal's handler, in one word: the group's
// descriptor, the dead pipe end that takes its number, and the descriptor that wakes its reader
// (whose poll keeps the group's file open), 21 bits each, each + 1; 0 is a free slot. Lock-free
// atomics only.
constexpr std::size_t kMaxLiveGroups = 16;
constexpr int kLiveGroupFdBits = 21;
constexpr std::uint64_t kLiveGroupFdMask = (std::uint64_t{1} << kLiveGroupFdBits) - 1;
std::atomic<std::uint64_t> gLiveGroups[kMaxLiveGroups];
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

std::uint64_t liveGroupWord(int fd, int deadFd, int stopFd) {
    std::uint64_t word = 0;
    for (const int d : {stopFd, deadFd, fd}) {
        if (d < 0 || static_cast<std::uint64_t>(d) + 1 > kLiveGroupFdMask) return 0;
        word = word << kLiveGroupFdBits | (static_cast<std::uint64_t>(d) + 1);
    }
    return word;
}

void registerLiveGroup(std::uint64_t word) {
    if (word == 0) return;
    for (auto& slot : gLiveGroups) {
        std::uint64_t free = 0;
        if (slot.compare_exchange_strong(free, word, std::memory_order_acq_rel)) return;
    }
}

void unregisterLiveGroup(std::uint64_t word) {
    if (word == 0) return;
    for (auto& slot : gLiveGroups) {
        std::uint64_t mine = word;
        if (slot.compare_exchange_strong(mine, 0, std::memory_order_acq_rel)) return;
    }
}

// Not dumpable while any group exists: a core is written with the process's descriptors still
// open, so everything the group holds would wait for the whole dump, and a core due on a held
// filesystem would wait for an answer that never comes. The setting before the first group is
// given back after the last one.
std::mutex gDumpableMu;
int gLiveResponders = 0;
int gDumpableBefore = 1;

void holdNotDumpable() {
    std::lock_guard lock(gDumpableMu);
    if (gLiveResponders++ == 0) {
        const int was = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        gDumpableBefore = was < 0 ? 1 : was;
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
}

void releaseNotDumpable() {
    std::lock_guard lock(gDumpableMu);
    if (--gLiveResponders == 0) ::prctl(PR_SET_DUMPABLE, gDumpableBefore, 0, 0, 0);
}

struct NotDumpable {
    NotDumpable() { holdNotDumpable(); }
    ~NotDumpable() { releaseNotDumpable(); }
    NotDumpable(const NotDumpable&) = delete;
    NotDumpable& operator=(const NotDumpable&) = delete;
};

// Whether a thread the kernel names is one of this process's own.
bool isOwnThread(pid_t tid, pid_t ownPid) {
    if (tid == ownPid) return true;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(tid));
    return ::access(path, F_OK) == 0;
}

// The process of a thread (its thread group), or nothing when it is gone. Most threads that
// open files lead their group: tgkill(tid, tid, 0) says so in one call, without /proc.
std::optional<pid_t> processOfThread(pid_t tid) {
    if (::syscall(SYS_tgkill, tid, tid, 0) == 0) return tid;
    const auto status = readProcFile("/proc/" + std::to_string(tid) + "/status");
    if (!status) return std::nullopt;
    const auto at = status->find("\nTgid:");
    if (at == std::string::npos) return std::nullopt;
    const long tgid = std::strtol(status->c_str() + at + 6, nullptr, 10);
    if (tgid <= 0) return std::nullopt;
    return static_cast<pid_t>(tgid);
}

// The system-call line of a thread, as /proc gives it while the thread waits in the call.
std::optional<std::string> callOfThread(pid_t pid, pid_t tid) {
    auto text = readProcFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return text;
}

// The program a loader run explicitly is asked to load ("ld.so [OPTION]... PROGRAM [ARG]..."):
// the first argument after the loader's own options.
std::optional<std::string> loaderProgramArgument(const std::vector<std::string>& argv) {
    static const char* const kWithValue[] = {"--library-path",     "--inhibit-rpath", "--audit",
                                             "--preload",          "--argv0",         "--glibc-hwcaps-prepend",
                                             "--glibc-hwcaps-mask"};
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--") return i + 1 < argv.size() ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
        if (a.rfind("--", 0) != 0) return a;
        if (std::find(std::begin(kWithValue), std::end(kWithValue), a) != std::end(kWithValue)) ++i;
    }
    return std::nullopt;
}

// Whether a file is a shared ELF object (ET_DYN): a program loader is one, with no loader of its
// own; so is a position-independent program, which names its loader.
bool isSharedElf(int fd) {
    unsigned char h[18];
    if (::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
    return std::memcmp(h,
                       "\x7f"
                       "ELF",
                       4) == 0 &&
           h[5] == 1 && h[16] == 3 && h[17] == 0;
}

// The file a process runs: the kernel's own link to it, never a path looked up again. The
// cached attributes only (AT_STATX_DONT_SYNC): a filesystem whose server stalls (FUSE, NFS) is
// never asked, so a process that runs from one cannot hold this thread up.
struct stat runningImageOf(pid_t pid) {
    struct stat st {};
    struct statx sx {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (::statx(AT_FDCWD, exe.c_str(), AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &sx) != 0) return st;
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_size = static_cast<off_t>(sx.stx_size);
    return st;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The group: its descriptor, the exec's own opens to come, and the execs under way.

class Group {
public:
    Group(int fd, int deadFd, bool opens) : fd_(fd), deadFd_(deadFd), opens_(opens) {}
    void setOpens(bool opens) { opens_.store(opens, std::memory_order_release); }
    ~Group() {
        ::close(fd_);
        ::close(deadFd_);
    }

    bool respond(int eventFd, bool allow) {
        if (retired_.load(std::memory_order_acquire)) return false;  // the kernel let go already
        fanotify_response r{};
        r.fd = eventFd;
        r.response = allow ? FAN_ALLOW : FAN_DENY;
        const bool ok = ::write(fd_, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        if (!ok) answerFailures.fetch_add(1, std::memory_order_relaxed);
        return ok;
    }
    // The open cache: evictable ignore marks for opens of files that no answer can deny (see
    // the header). Every flush starts a new epoch; a mark asked for by an event read in an
    // earlier epoch is refused, so that nothing decided before a flush outlives it.
    std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
    bool ignoreOpens(int eventFd, std::uint64_t epoch) {
        std::lock_guard lock(cacheMu_);
        if (epoch != epoch_.load(std::memory_order_relaxed)) return false;
        struct statx sx {};
        if (::statx(eventFd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_NLINK | STATX_MNT_ID, &sx) != 0) return false;
        // A regular file with one name, opened through a mount of our own namespace whose
        // filesystem is mounted nowhere else in it: the path the answer was given for is the
        // file's only path here.
        if ((sx.stx_mask & STATX_MNT_ID) == 0 || !S_ISREG(sx.stx_mode) || sx.stx_nlink != 1 ||
            !cacheableMounts_.contains(sx.stx_mnt_id))
            return false;
        // The files cached are remembered (see expectOwnOpen), at most kMaxCachedFiles of them.
        if (cachedFiles_.size() >= kMaxCachedFiles) flushLocked();
        // Not FAN_MARK_IGNORED_SURV_MODIFY: a write or a truncate of the file ends the mark.
        const bool ok = ::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_EVICTABLE, FAN_OPEN_PERM,
                                        eventFd, nullptr) == 0;
        if (ok) {
            cachedFiles_.insert(FileId{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino});
            ignoreMarks.fetch_add(1, std::memory_order_relaxed);
        }
        return ok;
    }
    // Whether opens of the file may be left to the kernel now (a mark since the last flush; the
    // kernel may have ended it since, by a write or an eviction).
    bool mayBeCached(FileId file) {
        std::lock_guard lock(cacheMu_);
        return cachedFiles_.contains(file);
    }
    // Forgets every file the kernel was told to stop asking about (every inode mark: the group's
    // other marks are filesystem marks).
    void flushIgnoreMarks() {
        std::lock_guard lock(cacheMu_);
        flushLocked();
    }
    // The mounts through which opens may be cached from now on; everything cached goes.
    void setCacheableMounts(std::set<std::uint64_t> mounts) {
        std::lock_guard lock(cacheMu_);
        flushLocked();
        cacheableMounts_ = std::move(mounts);
    }
    // The kernel lets go of everything the group holds when its last descriptor closes. The
    // number stays taken (by a pipe's read end, which refuses every write), so that an answer
    // given afterwards by a slow holder can never reach another file of this process.
    void retire() {
        retired_.store(true, std::memory_order_release);
        ::dup2(deadFd_, fd_);
    }
    int fd() const { return fd_; }
    int deadFd() const { return deadFd_; }
    bool opens() const { return opens_.load(std::memory_order_acquire); }

    // The open that the kernel makes right after an allowed exec-open, of the same file, by the
    // same thread, in the same exec call (`call`, its system-call line): one token per thread, for
    // its next event alone.
    void expectOwnOpen(pid_t tid, FileId file, std::string call, std::uint64_t until) {
        // Not for a cached file: the kernel will not ask about the exec's own open of it, and a
        // token left waiting would let a later open of the file by the same process through
        // unasked, after a rename that flushed the cache, say. An open of it is allowed anyway.
        // Not without the call: nothing would tell the exec's own open from a later one.
        if (!opens() || mayBeCached(file) || call.empty()) return;
        std::lock_guard lock(tokenMu_);
        if (tokens_.size() >= kMaxTokens) {
            std::erase_if(tokens_, [&](const auto& t) { return t.second.until < nowNanos(); });
            if (tokens_.size() >= kMaxTokens) tokens_.clear();  // the exec's own opens are asked then
        }
        tokens_[tid] = Token{file, std::move(call), until};
    }
    // Ends the thread's token, whatever its next event is; true when that event is the exec's own
    // open: the same file, in time, and the thread still in the exec call that made the token.
    bool takeOwnOpen(pid_t pid, pid_t tid, FileId file, std::uint64_t now) {
        Token token;
        {
            std::lock_guard lock(tokenMu_);
            const auto it = tokens_.find(tid);
            if (it == tokens_.end()) return false;
            token = std::move(it->second);
            tokens_.erase(it);
        }
        if (token.file != file || token.until < now) return false;
        const auto call = callOfThread(pid, tid);
        return call && *call == token.call;
    }
    void endOwnOpen(pid_t tid) {
        std::lock_guard lock(tokenMu_);
        tokens_.erase(tid);
    }

    // An exec under way, by its calling thread: the call it is in, the named file's event, and the
    // files the kernel will open for it next: a script's interpreter (true) or a program loader
    // (false).
    struct ExecUnderWay {
        std::string call;
        std::weak_ptr<HeldEvent> named;
        bool namedAllowed = false;  // the named file's event, once answered (kept after it goes)
        std::vector<std::pair<FileId, bool>> expected;
    };
    void beginExec(pid_t tid, ExecUnderWay exec) {
        if (const auto named = exec.named.lock()) exec.namedAllowed = named->answered() && named->allowed();
        std::lock_guard lock(execMu_);
        if (execs_.size() >= 4096) execs_.clear();
        execs_[tid] = std::move(exec);
    }
    // Whether `file` is a next file of the exec this thread is in, and which: a script's
    // interpreter (true) or a program loader (false); nothing when it is neither.
    std::optional<bool> nextOfExec(pid_t tid, const std::string& call, FileId file) {
        std::lock_guard lock(execMu_);
        const auto it = execs_.find(tid);
        if (it == execs_.end() || it->second.call != call) return std::nullopt;
        ExecUnderWay& e = it->second;
        if (const auto named = e.named.lock()) e.namedAllowed = named->answered() && named->allowed();
        if (!e.namedAllowed) return std::nullopt;
        std::optional<bool> found;
        for (const auto& [id, interpreter] : e.expected)
            if (id == file) found = found.value_or(false) || interpreter;
        return found;
    }
    void expectInExec(pid_t tid, FileId file, bool interpreter) {
        std::lock_guard lock(execMu_);
        if (const auto it = execs_.find(tid); it != execs_.end()) {
            if (it->second.expected.size() >= 64) return;  // a chain longer than the kernel follows
            it->second.expected.emplace_back(file, interpreter);
        }
    }
    void namedAnswered(pid_t tid, const HeldEvent* event, bool allowed) {
        std::lock_guard lock(execMu_);
        if (const auto it = execs_.find(tid); it != execs_.end()) {
            const auto named = it->second.named.lock();
            if (named.get() == event) it->second.namedAllowed = allowed;
        }
    }

    std::atomic<std::uint64_t> events{0}, ownProcess{0}, execOwnOpens{0}, delivered{0}, denied{0}, deadlineAllowed{0},
        answerFailures{0}, ignoreMarks{0}, cacheFlushes{0}, unheldAllowed{0}, readErrors{0};
    // Events read and not answered yet, and the image descriptors (HeldEvent::imageFd) still open.
    std::atomic<std::size_t> heldNow{0};

private:
    static constexpr std::size_t kMaxCachedFiles = 65536;
    void flushLocked() {
        epoch_.fetch_add(1, std::memory_order_acq_rel);
        cachedFiles_.clear();
        ::fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
        cacheFlushes.fetch_add(1, std::memory_order_relaxed);
    }

    static constexpr std::size_t kMaxTokens = 4096;
    struct Token {
        FileId file;
        std::string call;
        std::uint64_t until = 0;
    };
    const int fd_;
    const int deadFd_;
    std::atomic<bool> opens_;
    std::atomic<bool> retired_{false};
    std::mutex tokenMu_;
    std::unordered_map<pid_t, Token> tokens_;  // by thread
    std::mutex execMu_;
    std::unordered_map<pid_t, ExecUnderWay> execs_;
    std::mutex cacheMu_;  // a mark or a flush only
    std::atomic<std::uint64_t> epoch_{1};
    std::set<std::uint64_t> cacheableMounts_;  // none until the name watch runs
    std::set<FileId> cachedFiles_;              // marked since the last flush
};

// ---------------------------------------------------------------------------------------------
// One held event

HeldEvent::HeldEvent(std::shared_ptr<Group> group, Kind kind, int fd, pid_t tid, std::uint64_t readNanos,
                     std::uint64_t deadlineNanos)
    : group_(std::move(group)),
      kind_(kind),
      fd_(fd),
      tid_(tid),
      pid_(tid),
      readNanos_(readNanos),
      deadlineNanos_(deadlineNanos),
      cacheEpoch_(group_->epoch()) {
    group_->heldNow.fetch_add(1, std::memory_order_acq_rel);
}

HeldEvent::~HeldEvent() {
    // Let go of unanswered: the kernel is never left waiting on an event nobody holds.
    if (!claimed_.load(std::memory_order_acquire)) give(true, false, false);
    std::lock_guard lock(fdMu_);
    closeFdLocked();
}

bool HeldEvent::borrowFd() const {
    std::lock_guard lock(fdMu_);
    if (fd_.load(std::memory_order_relaxed) < 0) return false;
    ++borrowers_;
    return true;
}

void HeldEvent::returnFd() const {
    std::lock_guard lock(fdMu_);
    if (--borrowers_ == 0 && closeDue_) closeFdLocked();
}

void HeldEvent::closeFdLocked() const {
    const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
    const int image = imageFd_.exchange(-1, std::memory_order_acq_rel);
    if (image >= 0) {
        ::close(image);
        group_->heldNow.fetch_sub(1, std::memory_order_acq_rel);
    }
}

bool HeldEvent::setImageFd(int fd) {
    if (fd < 0) return false;
    std::lock_guard lock(fdMu_);
    if (fd_.load(std::memory_order_relaxed) < 0 || ::fstat(fd, &imageStat_) != 0) {
        ::close(fd);
        return false;
    }
    // Held with the event, so counted with the held events: the bound is on descriptors.
    const int was = imageFd_.exchange(fd, std::memory_order_acq_rel);
    if (was >= 0)
        ::close(was);
    else
        group_->heldNow.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

bool HeldEvent::answer(bool allow, bool ignoreOpens) { return give(allow, ignoreOpens, false); }

bool HeldEvent::allowAtDeadline() { return give(true, false, true); }

bool HeldEvent::give(bool allow, bool ignoreOpens, bool byWatchdog) {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
    // Answered: the descriptor goes at once (or when the last borrower is done with it), whoever
    // still holds the event.
    struct Close {
        const HeldEvent& event;
        ~Close() {
            event.group_->heldNow.fetch_sub(1, std::memory_order_acq_rel);
            std::lock_guard lock(event.fdMu_);
            if (event.borrowers_ == 0)
                event.closeFdLocked();
            else
                event.closeDue_ = true;
        }
    } close{*this};
    const int eventFd = fd();
    const bool late = byWatchdog || nowNanos() >= deadlineNanos_;
    if (late) {
        allow = true;
        ignoreOpens = false;
        group_->deadlineAllowed.fetch_add(1, std::memory_order_relaxed);
    }
    allowed_.store(allow, std::memory_order_release);
    if (allow && kind_ == Kind::exec) {
        // Before the answer: the kernel opens the file again as soon as it has it.
        struct stat st {};
        if (::fstat(eventFd, &st) == 0)
            group_->expectOwnOpen(tid_, FileId{st.st_dev, st.st_ino}, execCall_, deadlineNanos_);
    }
    if (const pid_t tid = execTid_.load(std::memory_order_acquire); tid != 0) group_->namedAnswered(tid, this, allow);
    if (allow && ignoreOpens && kind_ == Kind::open) group_->ignoreOpens(eventFd, cacheEpoch_);
    if (!allow) group_->denied.fetch_add(1, std::memory_order_relaxed);
    group_->respond(eventFd, allow);
    return !late;
}

// ---------------------------------------------------------------------------------------------
// Reading an exec's request

namespace execread {

std::optional<SyscallLine> parseSyscallLine(const std::string& text) {
    SyscallLine out;
    const char* p = text.c_str();
    char* end = nullptr;
    errno = 0;
    out.number = std::strtol(p, &end, 10);
    if (end == p || errno != 0) return std::nullopt;
    p = end;
    for (std::uint64_t& arg : out.args) {
        while (*p == ' ') ++p;
        if (p[0] != '0' || p[1] != 'x') return std::nullopt;
        arg = std::strtoull(p, &end, 16);
        if (end == p) return std::nullopt;
        p = end;
    }
    out.text = text;
    while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == ' ')) out.text.pop_back();
    return out;
}

bool isExecCall(long number) { return number == SYS_execve || number == SYS_execveat; }

std::optional<std::pair<pid_t, SyscallLine>> findExecCaller(pid_t pid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/";
    auto inExec = [&](pid_t tid) -> std::optional<SyscallLine> {
        const auto text = readProcFile(task + std::to_string(tid) + "/syscall");
        if (!text) return std::nullopt;
        auto line = parseSyscallLine(*text);
        if (!line || !isExecCall(line->number)) return std::nullopt;
        return line;
    };
    if (auto line = inExec(pid)) return std::make_pair(pid, std::move(*line));
    DIR* dir = ::opendir(task.c_str());
    if (dir == nullptr) return std::nullopt;
    std::optional<std::pair<pid_t, SyscallLine>> found;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid == pid) continue;
        if (auto line = inExec(static_cast<pid_t>(tid))) {
            found = std::make_pair(static_cast<pid_t>(tid), std::move(*line));
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::optional<std::string> readString(pid_t pid, std::uint64_t address, std::size_t max, bool* truncated) {
    if (address == 0) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() < max) {
        // Never across a page: a partial read at an unmapped page must not lose what came before.
        const std::uint64_t toPageEnd = 4096 - (address % 4096);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({toPageEnd, sizeof buf, max - out.size()}));
        iovec local{buf, want};
        iovec remote{reinterpret_cast<void*>(address), want};
        const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) return std::nullopt;
        const void* nul = std::memchr(buf, '\0', static_cast<std::size_t>(n));
        if (nul != nullptr) {
            out.append(buf, static_cast<const char*>(nul) - buf);
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
        address += static_cast<std::uint64_t>(n);
    }
    if (truncated) *truncated = true;
    return out;
}

std::optional<std::vector<std::string>> readArgv(pid_t pid, std::uint64_t address, bool* truncated) {
    if (address == 0) return std::vector<std::string>{};
    std::vector<std::uint64_t> pointers;
    std::uint64_t at = address;
    for (;;) {
        std::uint64_t batch[64];
        const std::uint64_t toPageEnd = 4096 - (at % 4096);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(toPageEnd, sizeof batch));
        iovec local{batch, want};
        iovec remote{reinterpret_cast<void*>(at), want};
        const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n < static_cast<ssize_t>(sizeof(std::uint64_t))) return std::nullopt;
        bool end = false;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(std::uint64_t); ++i) {
            if (batch[i] == 0) {
                end = true;
                break;
            }
            if (pointers.size() >= PermissionResponder::kMaxArgs) {
                *truncated = true;
                end = true;
                break;
            }
            pointers.push_back(batch[i]);
        }
        if (end) break;
        at += static_cast<std::uint64_t>(n) / sizeof(std::uint64_t) * sizeof(std::uint64_t);
    }
    std::vector<std::string> argv;
    argv.reserve(pointers.size());
    std::size_t left = PermissionResponder::kMaxArgvBytes;
    for (const std::uint64_t p : pointers) {
        bool cut = false;
        auto s = readString(pid, p, left, &cut);
        if (!s) return std::nullopt;
        left -= std::min(left, s->size() + 1);
        argv.push_back(std::move(*s));
        if (cut || left == 0) {
            *truncated = true;
            break;
        }
    }
    return argv;
}

std::optional<std::string> scriptInterpreter(int fd) {
    char buf[256];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n < 3 || buf[0] != '#' || buf[1] != '!') return std::nullopt;
    std::size_t i = 2;
    const auto size = static_cast<std::size_t>(n);
    while (i < size && (buf[i] == ' ' || buf[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < size && buf[j] != ' ' && buf[j] != '\t' && buf[j] != '\n' && buf[j] != '\0') ++j;
    if (j == i) return std::nullopt;
    return std::string(buf + i, j - i);
}

namespace {
template <typename T>
T at(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace

std::optional<std::string> elfInterpreter(int fd) {
    unsigned char h[64];
    if (::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return std::nullopt;
    if (std::memcmp(h, "\x7f" "ELF", 4) != 0 || h[5] != 1) return std::nullopt;  // little-endian only
    const bool wide = h[4] == 2;
    if (!wide && h[4] != 1) return std::nullopt;
    const std::uint64_t phoff = wide ? at<std::uint64_t>(h + 32) : at<std::uint32_t>(h + 28);
    const std::uint16_t phentsize = at<std::uint16_t>(h + (wide ? 54 : 42));
    const std::uint16_t phnum = at<std::uint16_t>(h + (wide ? 56 : 44));
    if (phentsize < (wide ? 56 : 32) || phentsize > 128 || phnum > 256) return std::nullopt;
    for (std::uint16_t i = 0; i < phnum; ++i) {
        unsigned char ph[128];
        if (::pread(fd, ph, phentsize, static_cast<off_t>(phoff + std::uint64_t(i) * phentsize)) != phentsize)
            return std::nullopt;
        if (at<std::uint32_t>(ph) != 3) continue;  // PT_INTERP
        const std::uint64_t off = wide ? at<std::uint64_t>(ph + 8) : at<std::uint32_t>(ph + 4);
        const std::uint64_t size = wide ? at<std::uint64_t>(ph + 32) : at<std::uint32_t>(ph + 16);
        if (size == 0 || size > 4096) return std::nullopt;
        std::string out(static_cast<std::size_t>(size), '\0');
        if (::pread(fd, out.data(), out.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(out.size()))
            return std::nullopt;
        if (const auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace execread

// ---------------------------------------------------------------------------------------------
// The responder

struct PermissionResponder::Impl {
    NotDumpable notDumpable;  // first made, last gone: from before the first mark to after release
    Options options;
    std::atomic<bool> deliverOpens{false}, deliverExecs{false};  // what goes to the sink now
    Sink sink;
    std::shared_ptr<Group> group;
    std::optional<FileId> systemLoader;  // the program loader this process itself runs with
    const pid_t ownPid = ::getpid();
    int stopFd = -1;
    std::uint64_t liveSlot = 0;  // its entry for a fatal signal's handler (liveGroupWord)
    int namesFd = -1;      // the name watch: new names and renames on the marked filesystems
    int mountinfoFd = -1;  // this namespace's mount table, which signals every change

    // The marks, changed by setDelivery and by the mount watch.
    mutable std::mutex markMu;
    std::vector<std::string> marked, refused;
    std::set<dev_t> markedDevices;  // the filesystems marked (for `marked` alone)
    std::set<dev_t> namedDevices;   // those the name watch marked at the last look: only there
                                    // may opens be cached
    // Filesystems mounted in other namespaces alone, marked through a folder of theirs (kept
    // open: setDelivery changes their marks through it).
    std::map<dev_t, int> foreignFolders;

    // This namespace's mount table at the last look (the fact threads name files by it).
    mutable std::mutex mountsMu;
    std::shared_ptr<const std::vector<Mount>> ownMounts = std::make_shared<const std::vector<Mount>>(readMountTable());

    std::mutex mu;  // the queues below; held only for a push or a pop
    std::condition_variable wakeWatchdog, wakeOpens, wakeExecs;
    std::deque<std::pair<std::uint64_t, std::weak_ptr<HeldEvent>>> held;  // by deadline
    std::deque<std::shared_ptr<HeldEvent>> opens, execs;
    bool stopping = false;

    std::thread reader, watchdog, openFacts, execFacts, watcher;

    mutable std::mutex releaseMu;
    std::optional<std::string> releasedWhy;  // the group was let go of, and why

    void readLoop();
    // Allows every event held now (counted as allowed at the deadline).
    void letGoOfHeld();
    // Lets go of the group: its descriptor closes, the kernel allows what it held.
    void release(std::string why);
    void watchdogLoop();
    void watchLoop();
    // Marks the filesystems of the paths to mark that are not marked yet (both groups).
    void markFilesystems(const std::vector<std::string>& paths, bool first);
    // From the mount table: the mounts of marked filesystems, watched by names, that are their
    // filesystem's only mount in this namespace.
    void updateCacheableMounts();
    bool markFolder(int folder, bool add, std::uint64_t mask);
    std::uint64_t markMask() const { return FAN_OPEN_EXEC_PERM | (deliverOpens.load() ? FAN_OPEN_PERM : 0); }
    void factsLoop(std::deque<std::shared_ptr<HeldEvent>>& queue, std::condition_variable& wake);
    void factsOf(HeldEvent& event);
    void handleOpen(const std::shared_ptr<HeldEvent>& event);
    void handleExec(const std::shared_ptr<HeldEvent>& event);
};

void PermissionResponder::Impl::readLoop() {
    // Answers this process's events before anything else, and hands the others on. No log, no
    // file opened, no lock but the queues'. It never stops while the marks stand: an error it
    // cannot get past lets go of the group.
    //
    // Every event read is a descriptor: a read that finds none to give fails (EMFILE, ENFILE) and
    // the kernel refuses that event. So a read takes at most kEventsPerRead events, and at most
    // heldBound() are held at once (past it an event is allowed at once and its descriptor closed):
    // well inside the limit, whatever piles up behind the sink.
    constexpr std::size_t kEventsPerRead = 64;
    alignas(fanotify_event_metadata) char buf[kEventsPerRead * FAN_EVENT_METADATA_LEN];
    pollfd fds[2] = {{group->fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    bool shed = false;  // every held event was let go of after the last failed read
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            release(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            release("the group's descriptor failed");
            return;
        }
        const ssize_t len = ::read(group->fd(), buf, sizeof buf);
        if (len < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (len <= 0) {
            const int error = len < 0 ? errno : 0;
            if (len < 0) group->readErrors.fetch_add(1, std::memory_order_relaxed);
            if ((error == EMFILE || error == ENFILE) && !shed) {
                // Out of descriptors (the kernel refused the event it could not give one for): let
                // go of everything held, which frees theirs, and read on.
                shed = true;
                letGoOfHeld();
                continue;
            }
            release(len < 0 ? std::string("read: ") + std::strerror(error) : std::string("read: end of file"));
            return;
        }
        shed = false;
        const std::size_t bound = PermissionResponder::heldBound();
        const std::uint64_t now = nowNanos();
        auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
        ssize_t left = len;
        for (; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
            if (m->fd < 0) continue;
            const bool perm = (m->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) != 0;
            if (!perm) {
                ::close(m->fd);
                continue;
            }
            group->events.fetch_add(1, std::memory_order_relaxed);
            if (isOwnThread(m->pid, ownPid)) {
                group->ownProcess.fetch_add(1, std::memory_order_relaxed);
                group->respond(m->fd, true);
                ::close(m->fd);
                continue;
            }
            if (group->heldNow.load(std::memory_order_acquire) >= bound) {
                group->unheldAllowed.fetch_add(1, std::memory_order_relaxed);
                group->respond(m->fd, true);
                ::close(m->fd);
                continue;
            }
            const auto kind = (m->mask & FAN_OPEN_EXEC_PERM) ? HeldEvent::Kind::exec : HeldEvent::Kind::open;
            // A control block of its own: the watchdog's weak reference keeps only that alive.
            std::shared_ptr<HeldEvent> event(
                new HeldEvent(group, kind, m->fd, m->pid, now, now + options.deadlineNanos));
            {
                std::lock_guard lock(mu);
                held.emplace_back(event->deadlineNanos(), event);
                (kind == HeldEvent::Kind::exec ? execs : opens).push_back(std::move(event));
            }
            (kind == HeldEvent::Kind::exec ? wakeExecs : wakeOpens).notify_one();
            wakeWatchdog.notify_one();
        }
    }
}

void PermissionResponder::Impl::letGoOfHeld() {
    std::vector<std::shared_ptr<HeldEvent>> all;
    {
        std::lock_guard lock(mu);
        for (const auto& [deadline, weak] : held)
            if (auto event = weak.lock()) all.push_back(std::move(event));
    }
    for (const auto& event : all) event->allowAtDeadline();
}

void PermissionResponder::Impl::release(std::string why) {
    {
        std::lock_guard lock(releaseMu);
        if (releasedWhy) return;
        releasedWhy = std::move(why);
    }
    // The kernel lets go of everything the group held, and its marks go with it.
    group->retire();
}

void PermissionResponder::Impl::watchdogLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
        if (held.empty()) {
            wakeWatchdog.wait(lock);
            continue;
        }
        const std::uint64_t deadline = held.front().first;
        const std::uint64_t now = nowNanos();
        if (now < deadline) {
            wakeWatchdog.wait_for(lock, std::chrono::nanoseconds(deadline - now));
            continue;
        }
        std::weak_ptr<HeldEvent> weak = std::move(held.front().second);
        held.pop_front();
        lock.unlock();
        if (const auto event = weak.lock()) event->allowAtDeadline();
        lock.lock();
    }
}

void PermissionResponder::Impl::watchLoop() {
    // Forgets the cache on every rename and every new name (a link is a create of an existing
    // file) on the marked filesystems, and on every change of the mount table, where it also
    // marks filesystems mounted since. A new folder alone (mkdir) holds no file yet.
    alignas(fanotify_event_metadata) char buf[8192];
    pollfd fds[3] = {{stopFd, POLLIN, 0}, {namesFd, POLLIN, 0}, {mountinfoFd, POLLPRI, 0}};
    for (;;) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) {
            bool flush = false;
            for (;;) {
                const ssize_t len = ::read(namesFd, buf, sizeof buf);
                if (len <= 0) break;
                auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
                ssize_t left = len;
                for (; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
                    if (m->fd >= 0) ::close(m->fd);
                    const bool newFolder = (m->mask & (FAN_ONDIR | FAN_CREATE)) == (FAN_ONDIR | FAN_CREATE) &&
                                           (m->mask & (FAN_MOVED_TO | FAN_Q_OVERFLOW)) == 0;
                    flush = flush || !newFolder;
                }
            }
            if (flush) group->flushIgnoreMarks();
        }
        if (fds[2].revents != 0) {
            group->setCacheableMounts({});
            markFilesystems(options.filesystemsNow ? options.filesystemsNow() : options.filesystems, false);
            updateCacheableMounts();
        }
    }
}

void PermissionResponder::Impl::markFilesystems(const std::vector<std::string>& paths, bool first) {
    // Every path again at every change: marking a marked filesystem changes nothing, and the
    // filesystem now at a path may be another one with a number a gone one had.
    std::lock_guard lock(markMu);
    std::set<dev_t> named;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 ||
            ::fanotify_mark(group->fd(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, markMask(), AT_FDCWD, path.c_str()) != 0) {
            if (first) refused.push_back(path + ": " + std::strerror(errno));
            continue;
        }
        if (markedDevices.insert(st.st_dev).second) marked.push_back(path);
        if (namesFd >= 0 && ::fanotify_mark(namesFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                            FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD, path.c_str()) == 0)
            named.insert(st.st_dev);
    }
    namedDevices = std::move(named);
}

bool PermissionResponder::Impl::markFolder(int folder, bool add, std::uint64_t mask) {
    return ::fanotify_mark(group->fd(), (add ? FAN_MARK_ADD : FAN_MARK_REMOVE) | FAN_MARK_FILESYSTEM, mask, folder,
                           nullptr) == 0;
}

void PermissionResponder::Impl::updateCacheableMounts() {
    // How often each filesystem is mounted here.
    auto table = std::make_shared<const std::vector<Mount>>(readMountTable());
    {
        std::lock_guard lock(mountsMu);
        ownMounts = table;
    }
    const std::vector<Mount>& mounts = *table;
    std::map<dev_t, int> count;
    for (const Mount& m : mounts) ++count[m.device];
    std::set<std::uint64_t> cacheable;
    {
        std::lock_guard lock(markMu);
        for (const Mount& m : mounts)
            if (count[m.device] == 1 && namedDevices.contains(m.device)) cacheable.insert(m.id);
    }
    group->setCacheableMounts(std::move(cacheable));
}

void PermissionResponder::Impl::factsLoop(std::deque<std::shared_ptr<HeldEvent>>& queue, std::condition_variable& wake) {
    for (;;) {
        std::shared_ptr<HeldEvent> event;
        {
            std::unique_lock lock(mu);
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            event = std::move(queue.front());
            queue.pop_front();
        }
        if (event->answered()) continue;  // the watchdog was first
        // Open while its facts are read, whoever answers meanwhile.
        const bool open = event->borrowFd();
        factsOf(*event);
        if (event->kind() == HeldEvent::Kind::exec) handleExec(event);
        else handleOpen(event);
        if (open) event->returnFd();
    }
}

void PermissionResponder::Impl::factsOf(HeldEvent& event) {
    event.path_ = readLink("/proc/self/fd/" + std::to_string(event.fd())).value_or(std::string());
    ::fstat(event.fd(), &event.stat_);
    // Opened through a mount of another namespace (a bind mount an agent made in a namespace of
    // its own, say): the file as this namespace names it, where a mount here reaches it.
    std::shared_ptr<const std::vector<Mount>> mounts;
    {
        std::lock_guard lock(mountsMu);
        mounts = ownMounts;
    }
    if (auto here = nameInThisNamespace(event.fd(), event.stat_, *mounts)) event.path_ = std::move(*here);
    event.pid_ = processOfThread(event.tid()).value_or(event.tid());
    event.runningImage_ = runningImageOf(event.pid());
}

void PermissionResponder::Impl::handleOpen(const std::shared_ptr<HeldEvent>& event) {
    if (group->takeOwnOpen(event->pid(), event->tid(), FileId{event->stat().st_dev, event->stat().st_ino},
                           nowNanos())) {
        group->execOwnOpens.fetch_add(1, std::memory_order_relaxed);
        event->answer(true);
        return;
    }
    if (!deliverOpens.load(std::memory_order_acquire)) {
        event->answer(true);
        return;
    }
    group->delivered.fetch_add(1, std::memory_order_relaxed);
    sink(event);
}

void PermissionResponder::Impl::handleExec(const std::shared_ptr<HeldEvent>& event) {
    // A new exec-open of the thread: whatever token it had is no longer for its next event.
    group->endOwnOpen(event->tid());
    // The thread the kernel names is the caller, waiting in its exec call.
    std::optional<std::pair<pid_t, execread::SyscallLine>> caller;
    if (const auto text = callOfThread(event->pid(), event->tid()))
        if (auto line = execread::parseSyscallLine(*text); line && execread::isExecCall(line->number))
            caller = std::make_pair(event->tid(), std::move(*line));
    if (caller) event->execCall_ = caller->second.text;  // the token, when allowed, is for this call

    if (!deliverExecs.load(std::memory_order_acquire)) {
        event->answer(true);  // only there to recognise the exec's own open
        return;
    }
    const FileId file{event->stat().st_dev, event->stat().st_ino};

    ExecRequest request;
    Group::ExecUnderWay underWay;
    std::optional<FileId> named;
    if (caller) {
        const auto& [tid, call] = *caller;
        request.tid = tid;
        underWay.call = call.text;
        const bool at = call.number == SYS_execveat;
        const std::uint64_t filenameAddress = at ? call.args[1] : call.args[0];
        const std::uint64_t argvAddress = at ? call.args[2] : call.args[1];
        const int dirfd = at ? static_cast<int>(call.args[0]) : AT_FDCWD;
        if (const auto filename = execread::readString(event->pid(), filenameAddress, 4096))
            named = idOfPath(inCallersView(event->pid(), *filename, dirfd));

        // A later exec-open of the same call, of a file the exec itself named next, and not of the
        // file the call names: a program loader is the exec's own; a script's interpreter (which
        // may be a script again, up to the kernel's depth) is a program the exec runs, judged as
        // an exec of its own, with the identity of the file the kernel opened.
        if (named != file) {
            if (const auto next = group->nextOfExec(tid, call.text, file)) {
                const auto script = execread::scriptInterpreter(event->fd());
                const auto loader = execread::elfInterpreter(event->fd());
                if (script)
                    if (const auto id = idOfPath(inCallersView(event->pid(), *script)))
                        group->expectInExec(tid, *id, true);
                if (loader)
                    if (const auto id = idOfPath(inCallersView(event->pid(), *loader)))
                        group->expectInExec(tid, *id, false);
                // The system's program loader (the one this process runs with) loads the program
                // the exec named, already judged; any other file an ELF names as its loader runs
                // as a program of its own and is judged so.
                if (!*next && systemLoader == file) {
                    group->execOwnOpens.fetch_add(1, std::memory_order_relaxed);
                    event->answer(true);
                    return;
                }
                request.chained = true;
                bool truncated = false;
                if (auto argv = execread::readArgv(event->pid(), argvAddress, &truncated))
                    request.argv = std::move(*argv);
                request.argvTruncated = truncated;
                request.interpreter = script;
                event->exec_ = std::move(request);
                group->delivered.fetch_add(1, std::memory_order_relaxed);
                sink(event);
                return;
            }
        }
        bool truncated = false;
        if (auto argv = execread::readArgv(event->pid(), argvAddress, &truncated)) request.argv = std::move(*argv);
        request.argvTruncated = truncated;
    }
    request.interpreter = execread::scriptInterpreter(event->fd());
    if (request.interpreter)
        if (const auto id = idOfPath(inCallersView(event->pid(), *request.interpreter)))
            underWay.expected.emplace_back(*id, true);
    if (const auto loader = execread::elfInterpreter(event->fd()))
        if (const auto id = idOfPath(inCallersView(event->pid(), *loader))) underWay.expected.emplace_back(*id, false);
    // A script's interpreter as the caller's exec will find it (its root, its working directory,
    // symbolic links followed): its identity is that file's, not a look-up of the "#!" text here.
    if (request.interpreter)
        event->setImageFd(::open(inCallersView(event->pid(), *request.interpreter).c_str(),
                                 O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // A program loader run on a program: a shared ELF object that names no loader itself (as the
    // loader does, under any name), asked to load a program that names a loader. The exec is
    // judged as that program's, from the program's own file.
    if (caller && !request.interpreter && isSharedElf(event->fd()) && !execread::elfInterpreter(event->fd())) {
        if (const auto program = loaderProgramArgument(request.argv)) {
            const int fd =
                ::open(inCallersView(event->pid(), *program).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            struct stat st {};
            const bool loadable =
                fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && execread::elfInterpreter(fd).has_value();
            if (!loadable) {
                if (fd >= 0) ::close(fd);
            } else if (event->setImageFd(fd)) {
                request.loadedProgram = *program;
            }
        }
    }
    event->exec_ = std::move(request);
    if (caller) {
        underWay.named = event;
        event->execTid_.store(caller->first, std::memory_order_release);
        group->beginExec(caller->first, std::move(underWay));
    }
    group->delivered.fetch_add(1, std::memory_order_relaxed);
    sink(event);
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<PermissionResponder> PermissionResponder::start(const Options& options, Sink sink, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<PermissionResponder> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    if (!sink) return fail("no sink");
    if (!options.opens && !options.execs) return fail("nothing to hold");

    // Every held event is a descriptor: a burst of openers must not run out of them (the kernel
    // denies an event it cannot give a descriptor for).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        rlimit want = files;
        want.rlim_max = std::max<rlim_t>(files.rlim_max, 65536);
        want.rlim_cur = want.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
            want.rlim_max = files.rlim_max;
            want.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &want);
        }
    }

    // Threads, not processes: an exec's own open is told from another thread's by its thread.
    const int fd =
        ::fanotify_init(FAN_CLASS_CONTENT | FAN_REPORT_TID | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                        O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) return fail(std::string("fanotify_init: ") + std::strerror(errno));
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ::close(fd);
        return fail(std::string("pipe2: ") + std::strerror(errno));
    }
    ::close(pipeFds[1]);  // the read end alone: every write to it fails

    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->deliverOpens = options.opens;
    impl->deliverExecs = options.execs;
    impl->sink = std::move(sink);
    impl->group = std::make_shared<Group>(fd, pipeFds[0], options.opens);
    impl->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->stopFd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));

    // The name watch and the mount table: without either, nothing is ever cached.
    impl->namesFd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DIR_FID | FAN_CLOEXEC | FAN_NONBLOCK |
                                        FAN_UNLIMITED_QUEUE,
                                    O_RDONLY | O_CLOEXEC);
    impl->mountinfoFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);

    // The system's program loader: the one this process runs with (read before any mark).
    if (const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC); self >= 0) {
        if (const auto loader = execread::elfInterpreter(self)) impl->systemLoader = idOfPath(*loader);
        ::close(self);
    }

    std::unique_ptr<PermissionResponder> responder(new PermissionResponder(std::move(impl)));
    Impl& r = *responder->impl_;
    r.liveSlot = liveGroupWord(r.group->fd(), r.group->deadFd(), r.stopFd);
    registerLiveGroup(r.liveSlot);
    // The threads run before the first mark: an event can arrive as soon as one is made.
    r.reader = std::thread([&r] { r.readLoop(); });
    r.watchdog = std::thread([&r] { r.watchdogLoop(); });
    r.openFacts = std::thread([&r] { r.factsLoop(r.opens, r.wakeOpens); });
    r.execFacts = std::thread([&r] { r.factsLoop(r.execs, r.wakeExecs); });

    r.markFilesystems(options.filesystems, true);
    if (r.marked.empty()) {
        std::string why = "no filesystem could be marked";
        for (const auto& r2 : r.refused) why += "; " + r2;
        return fail(why);
    }
    // The mount watch runs without the name watch too (filesystems mounted later are held); only
    // the cache needs both.
    if (r.mountinfoFd >= 0) {
        r.updateCacheableMounts();
        r.watcher = std::thread([&r] { r.watchLoop(); });
    }
    return responder;
}

PermissionResponder::PermissionResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void PermissionResponder::releaseEveryGroupNow() noexcept {
    // Async-signal-safe calls only. The group's number is given to the dead pipe end (dup2), so
    // that no answer given meanwhile reaches another file, and its reader is woken, whose poll
    // holds the group's file: with both gone, the kernel lets go of everything the group held.
    for (auto& slot : gLiveGroups) {
        const std::uint64_t word = slot.exchange(0, std::memory_order_acq_rel);
        if (word == 0) continue;
        const int fd = static_cast<int>(word & kLiveGroupFdMask) - 1;
        const int dead = static_cast<int>(word >> kLiveGroupFdBits & kLiveGroupFdMask) - 1;
        const int stop = static_cast<int>(word >> (2 * kLiveGroupFdBits) & kLiveGroupFdMask) - 1;
        ::dup2(dead, fd);
        const std::uint64_t one = 1;
        if (::write(stop, &one, sizeof one) < 0) {
            // The reader also ends at the next event it reads from the dead end.
        }
    }
}

PermissionResponder::~PermissionResponder() {
    Impl& r = *impl_;
    unregisterLiveGroup(r.liveSlot);  // before any of its descriptors goes
    const std::uint64_t one = 1;
    if (::write(r.stopFd, &one, sizeof one) < 0) {
        // Nothing else wakes the reader; it also ends when the group goes.
    }
    if (r.reader.joinable()) r.reader.join();
    if (r.watcher.joinable()) r.watcher.join();
    // Everything still held is let go of at once.
    r.group->retire();
    {
        std::lock_guard lock(r.mu);
        r.stopping = true;
    }
    r.wakeWatchdog.notify_all();
    r.wakeOpens.notify_all();
    r.wakeExecs.notify_all();
    for (std::thread* t : {&r.watchdog, &r.openFacts, &r.execFacts})
        if (t->joinable()) t->join();
    r.opens.clear();
    r.execs.clear();
    r.held.clear();
    ::close(r.stopFd);
    if (r.namesFd >= 0) ::close(r.namesFd);
    if (r.mountinfoFd >= 0) ::close(r.mountinfoFd);
    for (const auto& [device, folder] : r.foreignFolders) ::close(folder);
}

std::uint64_t PermissionResponder::oldestHeldDeadlineNanos() const {
    std::lock_guard lock(impl_->mu);
    return impl_->held.empty() ? 0 : impl_->held.front().first;
}

PermissionResponder::Counters PermissionResponder::counters() const {
    const Group& g = *impl_->group;
    Counters c;
    c.events = g.events.load();
    c.ownProcess = g.ownProcess.load();
    c.execOwnOpens = g.execOwnOpens.load();
    c.delivered = g.delivered.load();
    c.denied = g.denied.load();
    c.deadlineAllowed = g.deadlineAllowed.load();
    c.answerFailures = g.answerFailures.load();
    c.ignoreMarks = g.ignoreMarks.load();
    c.cacheFlushes = g.cacheFlushes.load();
    c.unheldAllowed = g.unheldAllowed.load();
    c.readErrors = g.readErrors.load();
    return c;
}

std::optional<std::string> PermissionResponder::released() const {
    std::lock_guard lock(impl_->releaseMu);
    return impl_->releasedWhy;
}

std::size_t PermissionResponder::heldBound() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMaxHeld;
    return std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 2), kMinHeld, kMaxHeld);
}

std::vector<std::string> PermissionResponder::marked() const {
    std::lock_guard lock(impl_->markMu);
    return impl_->marked;
}

std::vector<std::string> PermissionResponder::refused() const {
    std::lock_guard lock(impl_->markMu);
    return impl_->refused;
}

bool PermissionResponder::cachesOpens() const { return impl_->namesFd >= 0 && impl_->watcher.joinable(); }

void PermissionResponder::flushIgnoreMarks() { impl_->group->flushIgnoreMarks(); }

bool PermissionResponder::setDelivery(bool opens, bool execs) {
    Impl& r = *impl_;
    std::lock_guard lock(r.markMu);
    bool ok = true;
    const bool hadOpens = r.deliverOpens.load();
    if (opens && !hadOpens) {
        // The exec's own opens are known before the first open is held, and delivered from then.
        r.group->setOpens(true);
        r.deliverOpens = true;
        for (const std::string& path : r.marked)
            ok = ::fanotify_mark(r.group->fd(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, AT_FDCWD,
                                 path.c_str()) == 0 && ok;
        for (const auto& [device, folder] : r.foreignFolders) ok = r.markFolder(folder, true, FAN_OPEN_PERM) && ok;
    } else if (!opens && hadOpens) {
        for (const std::string& path : r.marked)
            ::fanotify_mark(r.group->fd(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, AT_FDCWD, path.c_str());
        for (const auto& [device, folder] : r.foreignFolders) r.markFolder(folder, false, FAN_OPEN_PERM);
        r.deliverOpens = false;
        r.group->setOpens(false);
    }
    r.deliverExecs = execs;
    return ok;
}

PermissionResponder::ForeignMark PermissionResponder::markForeignFilesystem(int folder) {
    Impl& r = *impl_;
    struct stat st {};
    if (::fstat(folder, &st) != 0) return ForeignMark::refused;
    std::lock_guard lock(r.markMu);
    // A filesystem marked already (or mounted here, marked or not as this namespace's selection
    // says) is never marked again through another namespace's mount.
    if (r.markedDevices.contains(st.st_dev) || r.foreignFolders.contains(st.st_dev)) return ForeignMark::known;
    for (const Mount& m : readMountTable())
        if (m.device == st.st_dev) return ForeignMark::known;
    if (r.foreignFolders.size() >= kMaxForeignFilesystems) return ForeignMark::refused;
    const int kept = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return ForeignMark::refused;
    if (!r.markFolder(kept, true, r.markMask())) {
        ::close(kept);
        return ForeignMark::refused;
    }
    r.foreignFolders.emplace(st.st_dev, kept);
    return ForeignMark::marked;
}

void PermissionResponder::forgetForeignFilesystem(dev_t device) {
    Impl& r = *impl_;
    std::lock_guard lock(r.markMu);
    const auto it = r.foreignFolders.find(device);
    if (it == r.foreignFolders.end()) return;
    r.markFolder(it->second, false, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM);
    ::close(it->second);
    r.foreignFolders.erase(it);
}

}  // namespace velko::platform::es::permission
