#pragma once
// SHA-256 of executables, remembered by file identity so that an image that starts again and
// again is read once. Opening never follows a final symbolic link and never waits: only regular
// files are read, so a FIFO or a device at the path yields nothing at once.
#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <velko/platform/Log.hpp>

namespace velko::endpoint {

class BinaryHashCache {
public:
    // The identity of one version of a file, from fstat of the opened file. A rewritten,
    // replaced or touched file gets a new key, so a stale digest is never served.
    struct Key {
        std::uint64_t device = 0;  // dev_t is 64 bits here; kept whole so devices never collide
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t mtimeSec = 0;
        std::int64_t mtimeNsec = 0;
        std::int64_t ctimeSec = 0;
        std::int64_t ctimeNsec = 0;
        auto operator<=>(const Key&) const = default;
    };

    // Larger files are not read: one executable of any size must not keep the caller's queue
    // reading for minutes (a sparse file of a terabyte costs nothing to make).
    static constexpr std::int64_t kMaxHashedBytes = std::int64_t(1) << 30;

    explicit BinaryHashCache(std::size_t maxEntries);

    // Lower-case hex SHA-256 of the regular file at `path`, or nothing (no such file, a
    // symbolic link as the last component, not a regular file, unreadable, larger than
    // kMaxHashedBytes: counted in tooLarge()).
    std::optional<std::string> hash(const std::string& path);

    // Lower-case hex SHA-256 of the whole content of an open descriptor, read from offset 0.
    static std::optional<std::string> digest(int fd);

    std::uint64_t hits() const;
    std::uint64_t misses() const;
    std::uint64_t tooLarge() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<Key, std::string> entries_;
    std::deque<Key> order_;  // insertion order, oldest first
    const std::size_t maxEntries_;
    const platform::log::Logger log_;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
    std::uint64_t tooLarge_ = 0;
};

}  // namespace velko::endpoint
