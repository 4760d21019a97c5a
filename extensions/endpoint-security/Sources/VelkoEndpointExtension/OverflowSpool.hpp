#pragma once
// The on-disk overflow spool: event frames the daemon cannot take in time, kept in one
// append-only file of length-prefixed records (4-byte big-endian length, then the frame; no
// header, no separator). Delivered records are skipped by moving an in-memory read offset, and
// the file is cut to zero once everything in it has been delivered and nothing was appended
// meanwhile. The spool never retries, counts lost frames or schedules replay: it reports
// outcomes and errors and leaves the reaction to the socket client.
//
// Every file operation is made by one thread (the socket thread); depth() and discardedTotal()
// may be called from any thread. No descriptor is kept between calls, and every open refuses
// symbolic links, never blocks on what is at the path and accepts only a regular file with one
// link.
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "Buffer.hpp"
#include "Result.hpp"
#include "velko/platform/Log.hpp"

namespace velko::endpoint {

class OverflowSpool {
public:
    static constexpr const char* kSystemPath = "/var/lib/velko/es-overflow.jsonl";
    static constexpr std::int64_t kSystemMaxBytes = 268'435'456;  // 256 MiB undelivered
    static constexpr std::int64_t kMaxStoredFrame = 1'048'576;    // largest frame written
    static constexpr std::int64_t kMaxReadableFrame = 67'108'864; // largest length word accepted
    static constexpr std::int64_t kBatchBytes = 1'048'576;        // bytes per write call

    struct FileID {
        std::int64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileID&) const = default;
    };

    // Bytes read from the file. Growing it leaves the new bytes uninitialised: a read overwrites
    // them at once, and zeroing a megabyte per chunk would cost as much as reading it.
    template <class T>
    struct UninitialisedAllocator : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = UninitialisedAllocator<U>;
        };
        UninitialisedAllocator() = default;
        template <class U>
        UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
        template <class U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <class U, class... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    using ReadBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

    // What one read found. The frames are views into `bytes`, which the chunk and its copies
    // share, so a chunk stays valid for as long as it is kept; the spool reads into the same
    // buffer again once no chunk holds it.
    struct Chunk {
        std::vector<std::span<const std::uint8_t>> frames;  // oldest first
        std::int64_t discardedBytes = 0;     // unreadable bytes at the end of what was read
        std::optional<FileID> file;          // the file that was read
        std::int64_t fileSize = 0;           // its size when it was opened for this read
        std::shared_ptr<const ReadBuffer> bytes;
    };

    struct AppendOutcome {
        std::int64_t written = 0;  // the leading frames, stored
        std::int64_t refused = 0;  // the trailing frames, no room under the limits
        std::int64_t failed = 0;   // not stored because a write failed
        bool operator==(const AppendOutcome&) const = default;
    };

    class SpoolError {
    public:
        enum class Case { cannotOpen, writeFailed, readFailed, notARegularFile };
        static SpoolError cannotOpen(int err) { return {Case::cannotOpen, err}; }
        static SpoolError writeFailed(int err) { return {Case::writeFailed, err}; }
        static SpoolError readFailed(int err) { return {Case::readFailed, err}; }
        static SpoolError notARegularFile() { return {Case::notARegularFile, 0}; }

        Case kind() const { return case_; }
        // The error number; 0 for notARegularFile.
        int errorNumber() const { return errno_; }
        bool operator==(const SpoolError&) const = default;
        // e.g. cannotOpen(EACCES: Permission denied), notARegularFile
        std::string describe() const;

    private:
        SpoolError(Case c, int err) : case_(c), errno_(err) {}
        Case case_;
        int errno_;
    };

    template <class T>
    using SpoolResult = Result<T, SpoolError>;

    // Prepares the directory and the file at `path` and binds to the file found there, whose
    // records are then replayed from the start. Fails only with notARegularFile, when something
    // other than a regular file with one link is at `path`; other failures show up later as
    // cannotOpen from the first operation that opens the file.
    static SpoolResult<std::shared_ptr<OverflowSpool>> create(std::string path, std::int64_t maxBytes);

    OverflowSpool(const OverflowSpool&) = delete;
    OverflowSpool& operator=(const OverflowSpool&) = delete;

    // Appends frames (oldest first) as records. Empty frames and frames over kMaxStoredFrame are
    // set aside and not counted. A failed write is rolled back and reported as `failed`.
    SpoolResult<AppendOutcome> append(const std::vector<Frame>& frames);
    // The next undelivered frames, about `budget` bytes of records (at least one frame when a
    // complete record is available), without consuming them. A missing file is an empty chunk.
    SpoolResult<Chunk> nextChunk(std::int64_t budget);
    // Consumes the first `delivered` frames of a chunk (and its unreadable bytes when all of its
    // frames were delivered); cuts the file to zero once everything in it has been delivered.
    void commit(const Chunk& chunk, std::int64_t delivered);
    // Forgets the file's content; returns the undelivered bytes given up, when known. The file
    // itself is not touched.
    std::optional<std::int64_t> abandon();
    // Undelivered bytes; never opens the file.
    std::int64_t depth() const;
    // Bytes given up since creation: torn tails cut, unreadable bytes skipped, abandoned content.
    std::int64_t discardedTotal() const;

    const std::string& path() const { return path_; }
    std::int64_t maxBytes() const { return maxBytes_; }

private:
    struct Opened {
        int fd;
        struct stat st;
    };

    OverflowSpool(std::string path, std::int64_t maxBytes);

    SpoolResult<Opened> openRegular(int flags) const;
    void rebind(const FileID& id, std::int64_t size);  // caller holds lock_
    SpoolResult<std::int64_t> repairTail(int fd, std::int64_t size);
    // Reads up to `count` bytes at `offset` into the front of `into` (grown when too small);
    // returns how many were read.
    static SpoolResult<std::int64_t> read(int fd, std::int64_t offset, std::int64_t count, ReadBuffer& into);
    // A read buffer that no chunk holds, kept or new; caller holds lock_.
    std::shared_ptr<ReadBuffer> freeReadBuffer();
    static std::optional<int> writeAll(int fd, std::span<const std::uint8_t> bytes);
    static FileID identityOf(const struct stat& st);

    platform::log::Logger log_;
    const std::string path_;
    const std::int64_t maxBytes_;

    mutable std::mutex lock_;
    std::int64_t readOffset_ = 0;
    std::optional<FileID> readFile_;
    std::int64_t discardedTotal_ = 0;
    std::optional<std::int64_t> knownSize_;
    bool tailVerified_ = false;
    // Two kept buffers, so that a caller may hold one chunk while it asks for the next without
    // the spool allocating and touching a fresh megabyte for each.
    static constexpr std::size_t kKeptReadBuffer = 4 * 1'048'576;
    std::shared_ptr<ReadBuffer> readBuffers_[2];  // each reused while no chunk holds it
};

}  // namespace velko::endpoint
