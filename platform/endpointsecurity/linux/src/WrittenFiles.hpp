#pragma once
// Which files each process wrote since it opened them, so that a close can say whether it
// modified its file. fanotify reports a write (FAN_MODIFY) and a close of a descriptor opened
// for writing (FAN_CLOSE_WRITE) separately, each with the acting pid and the file's handle; a
// close is "modified" when that process wrote that file since its last close of it.
//
// A descriptor shared across fork is closed (for the kernel: its last reference dropped) by
// whichever process lets go of it last, often not the one that wrote through it (a shell's
// `{ a; b; } > out`: a and b write, the shell closes). So a close also counts as modified while
// another process has written the file and not closed it, and a process that exits leaves its
// written files, not closed by it, to the next close of each by anyone.
//
// What is held is bounded. Past the bound the oldest written file is forgotten, and its process
// is marked: every later close of that process after a writing open is given as modified until
// the process exits. A close wrongly given as modified costs one record; one wrongly given as
// unmodified would lose the record of a change, so forgetting a live process's file only ever
// errs the first way. A file an exited process left is forgotten without such a mark (its closer
// is not known): its close then reads unmodified, after 65,536 newer writes; the caller logs it.
//
// Known limits, from the kernel merging a process's events on one file while they wait unread:
//   - two open-write-close cycles of one file by one process read as one write and one modified
//     close; a write merged with the close before it reads as written before that close, so a
//     later close of the same open is unmodified;
//   - a close merged into the closer's own still unread open (a shell's short `{ a; b; } > out`
//     while the reader lags) is read before the other processes' writes through the descriptor,
//     and reads unmodified.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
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
    // `pid` exited and every close of its own was read: its mark goes, and the files it wrote and
    // did not close are left to their next close by any process.
    void exited(pid_t pid);

    // The owner of the files exited processes left.
    static constexpr pid_t kExited = -1;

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

    void add(pid_t pid, const std::string& file);
    void remove(Order::iterator entry);
    std::optional<Order::iterator> find(pid_t pid, std::string_view file) const;
    void forgetOldest();

    const std::size_t bound_;
    Order order_;
    std::unordered_map<pid_t, Files> byPid_;
    std::unordered_map<std::string, std::size_t> writers_;  // by file: its entries
    std::unordered_set<pid_t> forgetful_;
    std::uint64_t forgotten_ = 0;
    bool forgetting_ = false;
};

}  // namespace velko::platform::es::linuxkernel
