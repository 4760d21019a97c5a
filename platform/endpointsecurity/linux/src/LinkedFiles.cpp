#include "LinkedFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>

#include "MountTable.hpp"

#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"

namespace velko::platform::es::linuxkernel {
namespace {

const log::Logger& linkedLog() {
    static const log::Logger logger("com.velko.platform.endpointsecurity", "linux");
    return logger;
}

struct Walker {
    std::map<std::pair<dev_t, ino_t>, std::string>& out;
    const std::function<bool(const std::string&)> wanted;
    // Mount points of FUSE, network and pseudo filesystems: never looked into (their server could
    // keep the walk for ever).
    const std::set<std::string>& notLocal;
    const std::atomic<bool>& stop;
    bool full = false;

    void add(const std::string& path, const struct stat& st) {
        if (!S_ISREG(st.st_mode) || !wanted(path)) return;
        if (out.size() >= LinkedFiles::kMaxFiles) {
            full = true;
            return;
        }
        out.emplace(std::make_pair(st.st_dev, st.st_ino), path);
    }
    // The folder open at `dir` (taken), named `path`.
    void folder(int dir, const std::string& path, int depth) {
        DIR* d = ::fdopendir(dir);
        if (d == nullptr) {
            ::close(dir);
            return;
        }
        while (!full && !stop.load(std::memory_order_relaxed)) {
            const dirent* e = ::readdir(d);
            if (e == nullptr) break;
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path == "/" ? "/" + name : path + "/" + name;
            if (notLocal.contains(child)) continue;
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (depth >= LinkedFiles::kMaxDepth) continue;
                const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) folder(sub, child, depth + 1);
            } else {
                add(child, st);
            }
        }
        ::closedir(d);
    }
};

}  // namespace

bool LinkedFiles::Selection::covers(const std::string& path) const {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return path.starts_with(p); }) ||
           std::find(literals.begin(), literals.end(), path) != literals.end();
}

LinkedFiles::LinkedFiles() : thread_([this] { run(); }) {}

LinkedFiles::~LinkedFiles() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LinkedFiles::select(std::vector<std::string> prefixes, std::vector<std::string> literals) {
    Selection sel{std::move(prefixes), std::move(literals)};
    std::sort(sel.prefixes.begin(), sel.prefixes.end());
    std::sort(sel.literals.begin(), sel.literals.end());
    {
        std::lock_guard lock(mu_);
        if (sel == selection_) return;
        selection_ = std::move(sel);
        files_.clear();
        due_ = true;
    }
    wake_.notify_all();
}

void LinkedFiles::named(const std::string& path) {
    {
        std::lock_guard lock(mu_);
        if (!selection_.covers(path)) return;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard lock(mu_);
    if (files_.size() < kMaxFiles) files_.insert_or_assign(std::make_pair(st.st_dev, st.st_ino), path);
}

std::optional<std::string> LinkedFiles::selectedNameOf(dev_t device, ino_t inode, const std::string& openedAs) const {
    std::string name;
    {
        std::lock_guard lock(mu_);
        if (files_.empty() || selection_.covers(openedAs)) return std::nullopt;
        const auto it = files_.find(std::make_pair(device, inode));
        if (it == files_.end()) return std::nullopt;
        name = it->second;
    }
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 || st.st_dev != device || st.st_ino != inode) return std::nullopt;
    return name;
}

bool LinkedFiles::truncated() const {
    std::lock_guard lock(mu_);
    return truncated_;
}

std::uint64_t LinkedFiles::walks() const {
    std::lock_guard lock(mu_);
    return walks_;
}

bool LinkedFiles::walk(const Selection& sel, std::map<Key, std::string>& out, const std::atomic<bool>& stop) {
    // The mounts not to look into, and the one each folder to walk is on.
    std::set<std::string> notLocal;
    for (const auto& m : permission::readMountTable())
        if (!permission::isLocalFilesystemType(m.type) && m.mountPoint != "/") notLocal.insert(m.mountPoint);
    auto onLocal = [&](const std::string& path) {
        return std::none_of(notLocal.begin(), notLocal.end(), [&](const std::string& at) {
            return path == at || (path.starts_with(at) && path[at.size()] == '/');
        });
    };
    Walker w{out, [&](const std::string& path) { return sel.covers(path); }, notLocal, stop};
    for (const std::string& literal : sel.literals) {
        struct stat st {};
        if (onLocal(literal) && ::lstat(literal.c_str(), &st) == 0) w.add(literal, st);
    }
    for (const std::string& prefix : sel.prefixes) {
        // The folder the prefix's last component is in: every entry there that starts with it.
        std::string folder = prefix.substr(0, prefix.rfind('/') + 1);
        if (folder.empty()) continue;
        if (folder.size() > 1) folder.pop_back();
        if (!onLocal(folder)) continue;
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir >= 0) w.folder(dir, folder, 0);
        if (w.full) break;
    }
    return !w.full;
}

void LinkedFiles::run() {
    dispatch::setCurrentThreadName("es.linked");
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || due_; });
        if (stopping_) return;
        due_ = false;
        const Selection sel = selection_;
        lock.unlock();
        std::map<Key, std::string> found;
        const bool whole = walk(sel, found, stopping_);
        lock.lock();
        if (stopping_) return;
        if (due_ || !(sel == selection_)) continue;  // changed meanwhile: walked again
        // Names made during the walk are kept beside what it found.
        found.merge(files_);
        files_ = std::move(found);
        const bool tell = !whole && !truncated_;
        truncated_ = !whole;
        ++walks_;
        if (tell) {
            lock.unlock();  // the delivery thread takes this lock: no log line is written under it
            linkedLog().error("selected folders hold more than " + std::to_string(kMaxFiles) +
                              " files: one past them opened by another of its names is judged by that name");
            lock.lock();
        }
    }
}

}  // namespace velko::platform::es::linuxkernel
