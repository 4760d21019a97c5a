#include "BinaryHashCache.hpp"

#include "velko/platform/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <velko/platform/Crypto.hpp>

namespace velko::endpoint {
namespace {

constexpr std::size_t kChunk = 65'536;

using Descriptor = platform::posix::UniqueFd;

}  // namespace

BinaryHashCache::BinaryHashCache(std::size_t maxEntries)
    : maxEntries_(maxEntries), log_("com.velko.security.es-extension", "hashcache") {}

std::optional<std::string> BinaryHashCache::hash(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;

    // Without a successful fstat the file's kind is unknown, and reading what is not a regular
    // file could stall, so nothing is read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size > kMaxHashedBytes) {
        std::lock_guard lock(mutex_);
        ++tooLarge_;
        return std::nullopt;
    }

    const Key key{static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_size),         static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                  static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
    {
        std::unique_lock lock(mutex_);
        if (auto it = entries_.find(key); it != entries_.end()) {
            const std::uint64_t hits = ++hits_;
            const std::uint64_t misses = misses_;
            std::string found = it->second;
            lock.unlock();
            if (hits % 5000 == 0) {
                log_.info("binary hash cache: " + std::to_string(hits) + " hits, " + std::to_string(misses) +
                          " misses");
            }
            return found;
        }
        ++misses_;
    }

    // Hashed outside the lock so a large executable never blocks other lookups.
    std::optional<std::string> computed = digest(fd.get());
    if (!computed) return std::nullopt;

    std::lock_guard lock(mutex_);
    if (entries_.count(key) != 0) return computed;  // another caller stored it meanwhile
    if (entries_.size() >= maxEntries_ && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    entries_.emplace(key, *computed);
    order_.push_back(key);
    return computed;
}

std::optional<std::string> BinaryHashCache::digest(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(kChunk);
    platform::crypto::Sha256 hasher;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    const platform::crypto::Digest d = hasher.finish();
    return platform::crypto::hexLower(d);
}

std::uint64_t BinaryHashCache::hits() const {
    std::lock_guard lock(mutex_);
    return hits_;
}

std::uint64_t BinaryHashCache::misses() const {
    std::lock_guard lock(mutex_);
    return misses_;
}

std::uint64_t BinaryHashCache::tooLarge() const {
    std::lock_guard lock(mutex_);
    return tooLarge_;
}

std::size_t BinaryHashCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace velko::endpoint
