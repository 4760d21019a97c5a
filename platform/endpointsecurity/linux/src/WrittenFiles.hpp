#pragma once
// Which files each process wrote since it opened them, so that a close can say whether it
// modified its file. fanotify reports a write (FAN_MODIFY) and a close of a descriptor opened
// for writing (FAN_CLOSE_WRITE) separately, each with the acting pid and the file's handle; a
// close is "modified" when that process wrote that file since its last close of it.
//
// What is held is bounded. Past the bound the oldest written file is forgotten, and its process
// is marked: every later close of that process after a writing open is given as modified until
// the process exits. A close wrongly given as modified costs one record; one wrongly given as
// unmodified would lose the record of a change, so forgetting only ever errs the first way.
//
// Known limits (the key is the pid fanotify reports, and the kernel merges queued events):
//   - a file written by one process and closed by another (a descriptor inherited across fork)
//     is unmodified at that close: the writer's entry stays until the writer exits;
//   - two open-write-close cycles of one file by one process that the kernel merged into one
//     event read as one write and one modified close; a write merged with the close before it
//     reads as written before that close, so a later close of the same open is unmodified.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velko::platform::es::linuxkernel {

class WrittenFiles {
public:
    static constexpr std::size_t kDefaultBound = 65536;

    explicit WrittenFiles(std::size_t bound = kDefaultBound);
    WrittenFiles(const WrittenFiles&) = delete;
    WrittenFiles& operator=(const WrittenFiles&) = delete;

    // `pid` wrote the file `file` names (its filesystem and handle). True when this write began
    // a streak of forgetting: the bound was reached for the first time since the files held
    // last fell to three quarters of it (the caller logs it once).
    bool written(pid_t pid, const std::string& file);
    // `pid` closed `file` after opening it for writing: whether it was modified. The file is
    // taken out; a second close without a write between is unmodified.
    bool closed(pid_t pid, const std::string& file);
    // `pid` exited and every close of its own was read: its files and its mark go.
    void exited(pid_t pid);

    std::size_t size() const { return order_.size(); }
    // Whether `pid`'s write of `file` is held exactly (not merely covered by the mark).
    bool holds(pid_t pid, const std::string& file) const;
    // Whether some written file of `pid` was forgotten at the bound.
    bool marked(pid_t pid) const { return forgetful_.count(pid) != 0; }
    // Written files forgotten at the bound since the start.
    std::uint64_t forgotten() const { return forgotten_; }

private:
    struct Entry {
        pid_t pid;
        std::string file;
    };
    using Order = std::list<Entry>;  // oldest first
    // By pid, then by file; the keys view the entry's own string (list nodes never move).
    using Files = std::unordered_map<std::string_view, Order::iterator>;

    void forgetOldest();

    const std::size_t bound_;
    Order order_;
    std::unordered_map<pid_t, Files> byPid_;
    std::unordered_set<pid_t> forgetful_;
    std::uint64_t forgotten_ = 0;
    bool forgetting_ = false;
};

}  // namespace velko::platform::es::linuxkernel
