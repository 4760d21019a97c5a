#pragma once
// Limits write events to one recorded write per process per interval. Writes left out are
// counted, and the next recorded write (or the process's exit record) carries how many.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ProcessKey.hpp"

namespace velko::endpoint {

class WriteCoalescer {
public:
    using Now = std::function<std::uint64_t()>;

    struct Entry {
        // Time of the last recorded write; absent for an entry handed over by an exec.
        std::optional<std::uint64_t> lastForward;
        std::int64_t pending = 0;  // writes left out since then
        bool operator==(const Entry&) const = default;
    };

    struct Counters {
        std::uint64_t coalesced = 0;       // writes left out
        std::uint64_t evicted = 0;         // entries removed to make room for a new process
        std::uint64_t evictedPending = 0;  // left-out writes of those entries
        std::uint64_t exitUnsent = 0;      // left-out writes of unwatched processes that exited
        bool operator==(const Counters&) const = default;
    };

    struct Verdict {
        bool coalesce = false;
        std::int64_t carried = 0;  // for a forward: writes left out since the previous recorded one
        static Verdict leaveOut() { return {true, 0}; }
        static Verdict forward(std::int64_t carried) { return {false, carried}; }
        bool operator==(const Verdict&) const = default;
    };

    static constexpr std::uint64_t defaultIntervalNanos = 5'000'000'000ULL;
    static constexpr std::int64_t defaultCapacity = 4096;

    // `now` defaults to the raw monotonic clock.
    WriteCoalescer(std::uint64_t intervalNanos, std::int64_t capacity, Now now = {});

    Verdict write(const ProcessKey& key);
    // Moves a pending count from the image before an exec to the new image (same pid).
    void execed(const ProcessKey& from, const ProcessKey& to);
    // Removes an exiting process's entry and returns its pending count (0 when none). For a process
    // that was not watched no record will carry the count, so it goes to exitUnsent.
    std::int64_t exited(const ProcessKey& key, bool watched);

    Counters counters() const;
    std::size_t size() const;
    std::optional<Entry> entry(const ProcessKey& key) const;

private:
    void freeOneSlot(std::uint64_t now, std::uint64_t interval);

    std::uint64_t intervalNanos_;
    std::int64_t capacity_;
    Now now_;
    mutable std::mutex lock_;
    std::unordered_map<ProcessKey, Entry> entries_;
    Counters counters_;
};

}  // namespace velko::endpoint
