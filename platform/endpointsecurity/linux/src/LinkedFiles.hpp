#pragma once
// The files under the target paths that clients select (target-path muting inverted, as the file
// guard does), known by device and inode: what names a file opened through another of its names.
// A file with several names (a hard link made anywhere on its filesystem, before or after) shows
// in a held open under the name it was opened by, which may be outside every selected path while
// the file itself is under one; such an open is judged under the name the file has there.
//
// The files are found by walking the selected folders, on a thread of its own, whenever the
// selection changes (at most kMaxFiles files, kMaxDepth folders deep, no symbolic link followed,
// never into a FUSE, network or pseudo filesystem),
// and every name made under them since (a create, a rename or a link into them, as the file
// events report it) is added. A name found is used only while it still names that very file.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velko::platform::es::linuxkernel {

class LinkedFiles {
public:
    static constexpr std::size_t kMaxFiles = 100'000;
    static constexpr int kMaxDepth = 32;

    LinkedFiles();
    ~LinkedFiles();
    LinkedFiles(const LinkedFiles&) = delete;
    LinkedFiles& operator=(const LinkedFiles&) = delete;

    // The selected paths now: prefixes (every path that starts with one) and literal paths. A new
    // selection is walked afresh; the same one again changes nothing.
    void select(std::vector<std::string> prefixes, std::vector<std::string> literals);
    // A name made at `path` (created, moved or linked there): remembered when it is selected.
    void named(const std::string& path);
    // The selected name of the file (device, inode) other than `openedAs`, when `openedAs` is not
    // selected itself and the file has such a name now; nothing otherwise.
    std::optional<std::string> selectedNameOf(dev_t device, ino_t inode, const std::string& openedAs) const;
    // Whether the last walk stopped at kMaxFiles; walks made (for tests).
    bool truncated() const;
    std::uint64_t walks() const;

private:
    struct Selection {
        std::vector<std::string> prefixes, literals;
        bool operator==(const Selection&) const = default;
        bool covers(const std::string& path) const;
    };
    using Key = std::pair<dev_t, ino_t>;
    void run();
    // Walks `sel` into `out` (no lock held).
    static bool walk(const Selection& sel, std::map<Key, std::string>& out, const std::atomic<bool>& stop);

    mutable std::mutex mu_;
    std::condition_variable wake_;
    Selection selection_;
    bool due_ = false, truncated_ = false;
    std::atomic<bool> stopping_{false};  // also read by a walk under way, without the lock
    std::uint64_t walks_ = 0;
    std::map<Key, std::string> files_;
    std::thread thread_;
};

}  // namespace velko::platform::es::linuxkernel
