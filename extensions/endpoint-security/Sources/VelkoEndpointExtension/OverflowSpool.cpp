#include "OverflowSpool.hpp"

#include "velko/platform/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace velko::endpoint {

namespace {

// Flags of every open: never follow a final symbolic link, never wait on a FIFO or device,
// never become a controlling terminal, never leak into a child.
constexpr int kOpenSafety = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void putBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

bool isSoleRegular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

std::string num(std::int64_t v) { return std::to_string(v); }

using Descriptor = platform::posix::UniqueFd;

}  // namespace

std::string OverflowSpool::SpoolError::describe() const {
    const char* name = "";
    switch (case_) {
        case Case::cannotOpen: name = "cannotOpen"; break;
        case Case::writeFailed: name = "writeFailed"; break;
        case Case::readFailed: name = "readFailed"; break;
        case Case::notARegularFile: return "notARegularFile";
    }
    std::string out(name);
    out += '(';
    if (const char* symbol = ::strerrorname_np(errno_)) {
        out += symbol;
        out += ": ";
        out += ::strerrordesc_np(errno_);
    } else {
        out += "errno " + std::to_string(errno_);
    }
    out += ')';
    return out;
}

OverflowSpool::FileID OverflowSpool::identityOf(const struct stat& st) {
    return FileID{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

OverflowSpool::OverflowSpool(std::string path, std::int64_t maxBytes)
    : log_("com.velko.security.extension", "spool"), path_(std::move(path)), maxBytes_(maxBytes) {}

OverflowSpool::SpoolResult<std::shared_ptr<OverflowSpool>> OverflowSpool::create(std::string path,
                                                                               std::int64_t maxBytes) {
    std::shared_ptr<OverflowSpool> spool(new OverflowSpool(std::move(path), maxBytes));
    const std::string& p = spool->path_;

    std::error_code ignored;
    const auto parent = std::filesystem::path(p).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);

    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenSafety, 0600);
        if (fd >= 0) ::close(fd);
    } else if (!isSoleRegular(st)) {
        return SpoolError::notARegularFile();
    }

    if (::lstat(p.c_str(), &st) == 0 && isSoleRegular(st)) {
        spool->readFile_ = identityOf(st);
        spool->knownSize_ = static_cast<std::int64_t>(st.st_size);
    }

    const std::string leftover = p + ".tmp";
    if (::lstat(leftover.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(leftover.c_str());
    return spool;
}

OverflowSpool::SpoolResult<OverflowSpool::Opened> OverflowSpool::openRegular(int flags) const {
    int fd = ::open(path_.c_str(), flags | kOpenSafety, 0600);
    if (fd < 0) {
        const int err = errno;
        // A symbolic link, a directory, a socket, or a FIFO or device with nobody behind it.
        if (err == ELOOP || err == EISDIR || err == EOPNOTSUPP || err == ENXIO)
            return SpoolError::notARegularFile();
        return SpoolError::cannotOpen(err);
    }
    Opened opened{fd, {}};
    if (::fstat(fd, &opened.st) != 0) {
        const int err = errno;
        ::close(fd);
        return SpoolError::cannotOpen(err);
    }
    if (!isSoleRegular(opened.st)) {
        ::close(fd);
        if (S_ISREG(opened.st.st_mode) && opened.st.st_nlink == 0) return SpoolError::cannotOpen(ENOENT);
        return SpoolError::notARegularFile();
    }
    return opened;
}

void OverflowSpool::rebind(const FileID& id, std::int64_t size) {
    if (!readFile_ || *readFile_ != id || readOffset_ > size) {
        readFile_ = id;
        readOffset_ = 0;
        knownSize_ = size;
        tailVerified_ = false;
    } else if (!knownSize_ || *knownSize_ != size) {
        tailVerified_ = false;
    }
}

OverflowSpool::SpoolResult<std::int64_t> OverflowSpool::read(int fd, std::int64_t offset, std::int64_t count,
                                                             ReadBuffer& into) {
    if (count < 1) return std::int64_t{0};
    if (into.size() < static_cast<std::size_t>(count)) into.resize(static_cast<std::size_t>(count));
    std::int64_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd, into.data() + got, static_cast<std::size_t>(count - got), offset + got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return SpoolError::readFailed(errno);
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

std::optional<int> OverflowSpool::writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

OverflowSpool::SpoolResult<std::int64_t> OverflowSpool::repairTail(int fd, std::int64_t size) {
    std::int64_t p;
    {
        std::lock_guard guard(lock_);
        p = std::min(size, readOffset_);
    }
    ReadBuffer word(4);
    while (p + 4 <= size) {
        auto got = read(fd, p, 4, word);
        if (!got) return got.error();
        if (got.value() < 4) break;
        const std::int64_t len = bigEndian32(word.data());
        if (len == 0 || len > kMaxReadableFrame || p + 4 + len > size) break;
        p += 4 + len;
    }
    if (p >= size) return std::int64_t{0};
    if (::ftruncate(fd, p) != 0) return SpoolError::writeFailed(errno);
    const std::int64_t cut = size - p;
    {
        std::lock_guard guard(lock_);
        discardedTotal_ += cut;
    }
    log_.error("spool: cut " + num(cut) + " unreadable bytes from the end of the file");
    return cut;
}

OverflowSpool::SpoolResult<OverflowSpool::AppendOutcome> OverflowSpool::append(const std::vector<Frame>& frames) {
    std::vector<const Frame*> kept;
    kept.reserve(frames.size());
    for (const auto& f : frames)
        if (!f.empty() && static_cast<std::int64_t>(f.size()) <= kMaxStoredFrame) kept.push_back(&f);
    if (kept.empty()) return AppendOutcome{};

    auto opened = openRegular(O_RDWR | O_APPEND | O_CREAT);
    if (!opened) return opened.error();
    Descriptor fd(opened.value().fd);
    std::int64_t size = static_cast<std::int64_t>(opened.value().st.st_size);

    bool verified;
    {
        std::lock_guard guard(lock_);
        rebind(identityOf(opened.value().st), size);
        verified = tailVerified_;
    }
    if (!verified) {
        auto cut = repairTail(fd.get(), size);
        if (!cut) return cut.error();
        size -= cut.value();
        std::lock_guard guard(lock_);
        tailVerified_ = true;
    }

    std::int64_t base;
    {
        std::lock_guard guard(lock_);
        knownSize_ = size;
        base = std::min(size, readOffset_);
    }

    const auto total = static_cast<std::int64_t>(kept.size());
    std::int64_t fitting = 0;
    std::int64_t end = size;
    for (; fitting < total; ++fitting) {
        const std::int64_t next = end + 4 + static_cast<std::int64_t>(kept[fitting]->size());
        if (next - base > maxBytes_ || next - maxBytes_ > maxBytes_) break;  // file at most twice the limit
        end = next;
    }
    AppendOutcome outcome;
    outcome.refused = total - fitting;
    if (fitting == 0) return outcome;

    std::vector<std::uint8_t> batch;
    batch.reserve(static_cast<std::size_t>(std::min<std::int64_t>(kBatchBytes + 4, end - size)));
    std::int64_t committedOffset = size;  // end of the last batch written completely
    std::int64_t framesDone = 0;          // frames in those batches
    std::int64_t framesInBatch = 0;
    std::optional<int> writeError;
    auto flush = [&] {
        if (auto err = writeAll(fd.get(), batch)) {
            writeError = err;
            return false;
        }
        committedOffset += static_cast<std::int64_t>(batch.size());
        framesDone += framesInBatch;
        batch.clear();
        framesInBatch = 0;
        return true;
    };
    for (std::int64_t i = 0; i < fitting && !writeError; ++i) {
        const Frame& f = *kept[i];
        if (!batch.empty() && batch.size() + 4 + f.size() > static_cast<std::size_t>(kBatchBytes) && !flush()) break;
        putBigEndian32(batch, static_cast<std::uint32_t>(f.size()));
        batch.insert(batch.end(), f.begin(), f.end());
        ++framesInBatch;
    }
    if (!writeError && !batch.empty()) flush();

    if (writeError) {
        if (::ftruncate(fd.get(), committedOffset) != 0) {
            const int cutErr = errno;
            {
                std::lock_guard guard(lock_);
                tailVerified_ = false;
            }
            log_.fault("spool rollback failed (errno " + num(cutErr) + "); frames past offset " +
                       num(committedOffset) + " may be partial");
        }
        log_.error("spool write failed (errno " + num(*writeError) + ") after " + num(framesDone) + " of " +
                   num(fitting) + " frames");
        outcome.failed = fitting - framesDone;
    }
    outcome.written = framesDone;

    {
        std::lock_guard guard(lock_);
        if (tailVerified_)
            knownSize_ = committedOffset;
        else
            knownSize_.reset();
    }
    if (framesDone > 0 && ::fsync(fd.get()) != 0) log_.error("spool fsync failed (errno " + num(errno) + ")");
    return outcome;
}

OverflowSpool::SpoolResult<OverflowSpool::Chunk> OverflowSpool::nextChunk(std::int64_t budget) {
    Chunk chunk;
    auto opened = openRegular(O_RDONLY);
    if (!opened) {
        if (opened.error() == SpoolError::cannotOpen(ENOENT)) return chunk;
        return opened.error();
    }
    Descriptor fd(opened.value().fd);
    const auto size = static_cast<std::int64_t>(opened.value().st.st_size);
    const FileID id = identityOf(opened.value().st);
    chunk.file = id;
    chunk.fileSize = size;

    std::int64_t start;
    std::shared_ptr<ReadBuffer> buffer;
    {
        std::lock_guard guard(lock_);
        rebind(id, size);
        start = readOffset_;
        buffer = freeReadBuffer();
    }
    std::int64_t available = size - start;
    if (available <= 0) return chunk;

    ReadBuffer& buf = *buffer;
    auto first = read(fd.get(), start, std::min(std::max<std::int64_t>(budget, 4), available), buf);
    if (!first) return first.error();
    std::int64_t have = first.value();
    if (have == 0) return chunk;
    if (have < std::min(std::max<std::int64_t>(budget, 4), available)) available = have;
    chunk.bytes = buffer;

    std::int64_t p = 0;
    while (true) {
        if (have - p < 4) {
            if (have >= available) chunk.discardedBytes = available - p;
            break;
        }
        const std::int64_t len = bigEndian32(buf.data() + p);
        if (len == 0 || len > kMaxReadableFrame || p + 4 + len > available) {
            chunk.discardedBytes = available - p;
            break;
        }
        if (p + 4 + len > have) {
            if (!chunk.frames.empty()) break;
            // The first record alone is larger than the budget: read it whole.
            auto whole = read(fd.get(), start, p + 4 + len, buf);
            if (!whole) return whole.error();
            have = whole.value();
            if (have < p + 4 + len) {
                chunk.discardedBytes = std::max<std::int64_t>(have - p, 0);
                break;
            }
        }
        chunk.frames.emplace_back(buf.data() + p + 4, static_cast<std::size_t>(len));
        p += 4 + len;
        if (p >= budget || p >= available) break;
    }
    return chunk;
}

std::shared_ptr<OverflowSpool::ReadBuffer> OverflowSpool::freeReadBuffer() {
    // Only this spool holds a buffer when no chunk read into it is still around. A buffer grown
    // for one very large record is not kept.
    for (auto& kept : readBuffers_)
        if (kept && kept.use_count() == 1 && kept->size() <= kKeptReadBuffer) return kept;
    for (auto& kept : readBuffers_)
        if (!kept || kept.use_count() == 1) return kept = std::make_shared<ReadBuffer>();
    return std::make_shared<ReadBuffer>();  // both held by chunks: this one is not kept
}

void OverflowSpool::commit(const Chunk& chunk, std::int64_t delivered) {
    const std::int64_t d = std::max<std::int64_t>(delivered, 0);
    const auto frameCount = static_cast<std::int64_t>(chunk.frames.size());
    const std::int64_t n = std::min(d, frameCount);
    std::int64_t advance = 0;
    for (std::int64_t i = 0; i < n; ++i) advance += 4 + static_cast<std::int64_t>(chunk.frames[i].size());
    const std::int64_t skipped = d >= frameCount ? chunk.discardedBytes : 0;
    advance += skipped;
    if (advance == 0) return;

    std::int64_t offset;
    {
        std::lock_guard guard(lock_);
        if (!chunk.file || !readFile_ || *readFile_ != *chunk.file) return;
        readOffset_ += advance;
        discardedTotal_ += skipped;
        offset = readOffset_;
    }

    // Undelivered bytes remain in the file as it was read: nothing to cut, no need to look.
    if (offset < chunk.fileSize) return;
    auto opened = openRegular(O_WRONLY);
    if (!opened) return;
    Descriptor fd(opened.value().fd);
    const auto size = static_cast<std::int64_t>(opened.value().st.st_size);
    if (identityOf(opened.value().st) != *chunk.file || offset < size || size != chunk.fileSize) return;
    if (::ftruncate(fd.get(), 0) == 0) {
        std::lock_guard guard(lock_);
        readOffset_ = 0;
        knownSize_ = 0;
    } else {
        log_.error("spool truncate after drain failed (errno " + num(errno) + ")");
    }
}

std::optional<std::int64_t> OverflowSpool::abandon() {
    std::lock_guard guard(lock_);
    std::optional<std::int64_t> lost;
    if (knownSize_) lost = std::max<std::int64_t>(*knownSize_ - readOffset_, 0);
    discardedTotal_ += lost.value_or(0);
    readFile_.reset();
    knownSize_.reset();
    readOffset_ = 0;
    tailVerified_ = false;
    return lost;
}

std::int64_t OverflowSpool::depth() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0 || !isSoleRegular(st)) return 0;
    const auto size = static_cast<std::int64_t>(st.st_size);
    std::lock_guard guard(lock_);
    if (readFile_ && *readFile_ == identityOf(st)) return std::max<std::int64_t>(size - readOffset_, 0);
    return size;
}

std::int64_t OverflowSpool::discardedTotal() const {
    std::lock_guard guard(lock_);
    return discardedTotal_;
}

}  // namespace velko::endpoint
