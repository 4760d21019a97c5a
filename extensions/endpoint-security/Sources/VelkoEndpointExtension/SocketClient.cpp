#include "SocketClient.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

namespace velko::endpoint {
namespace {

constexpr const char* kSubsystem = "com.velko.security.extension";
constexpr std::string_view kCapabilities[] = {
    "kernel_policy_schema", "exec", "deny_grant", "tiers", "track_root", "exec_identity", "exec_argv_tokens",
};

// Decodes one UTF-8 scalar at `i`; returns it and advances `i`, or returns nothing (and advances
// by one byte) for an ill-formed sequence: overlong forms, surrogates and values above U+10FFFF
// are ill-formed.
std::optional<char32_t> decodeScalar(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    if (i + len > s.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (!decodeScalar(s, i)) return false;
    }
    return true;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Unicode white space and newlines: the separators (Zs, Zl, Zp), U+0009 to U+000D and U+0085.
bool isWhiteSpaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` must be valid UTF-8.
std::string trimWhiteSpace(std::string_view s) {
    std::size_t start = 0;
    std::size_t end = 0;  // one past the last scalar that is not white space
    bool seen = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const auto cp = decodeScalar(s, i);
        if (cp && isWhiteSpaceOrNewline(*cp)) continue;
        if (!seen) start = at, seen = true;
        end = i;
    }
    return seen ? std::string(s.substr(start, end - start)) : std::string();
}

std::string oneDecimal(double value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

void sleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace

std::string jsonQuoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = decodeScalar(text, i).value_or(0xFFFD);
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            default:
                if (cp < 0x20) {
                    out += "\\u00";
                    out += kHex[cp >> 4];
                    out += kHex[cp & 0xF];
                } else {
                    appendUtf8(out, cp);
                }
        }
    }
    out += '"';
    return out;
}

std::optional<std::string> readTrimmedTextFile(const std::string& path) {
    // Non-blocking open and a regular file only: whatever sits at the path, reading it must not
    // hold the socket thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        break;
    }
    ::close(fd);
    if (!isValidUtf8(content)) return std::nullopt;
    std::string trimmed = trimWhiteSpace(content);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

SocketClient::SocketClient(std::shared_ptr<OverflowSpool> spool, double writeStallTimeout, Settings settings)
    : log_(kSubsystem, "socket"),
      settings_(std::move(settings)),
      clock_(settings_.clock != nullptr ? settings_.clock : &platform::clock::systemClock()),
      writeStallTimeout_(writeStallTimeout),
      buffer_(kRingCapacity),
      spool_(std::move(spool)),
      controlScratch_(kReceiveBufferBytes, 0) {
    backoffClock_ = [clock = clock_] { return clock->uptimeSeconds(); };
    if (!spool_) log_.error("OverflowSpool disabled — events the daemon cannot take will be dropped (counted)");
}

SocketClient::~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<OverflowSpool> SocketClient::makeProductionSpool() {
    auto created = OverflowSpool::create(OverflowSpool::kSystemPath, OverflowSpool::kSystemMaxBytes);
    if (!created) {
        platform::log::Logger(kSubsystem, "spool")
            .error(std::string("OverflowSpool unavailable at ") + OverflowSpool::kSystemPath + ": " +
                   created.error().describe());
        return nullptr;
    }
    return std::move(created).value();
}

std::optional<SocketClient::Bytes> SocketClient::controlFrameKey(const std::string& path) {
    auto text = readTrimmedTextFile(path);
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

std::string SocketClient::authHandshakeJSON(std::string_view secret) {
    std::string json = "{\"type\":\"auth\",\"secret\":";
    json += jsonQuoted(secret);
    json += ",\"control\":true,\"capabilities\":[";
    bool first = true;
    for (auto cap : kCapabilities) {
        if (!first) json += ',';
        first = false;
        json += jsonQuoted(cap);
    }
    json += "]}";
    return json;
}

// ---- thread and cycles ----

void SocketClient::connect() {
    std::weak_ptr<SocketClient> weak = weak_from_this();
    std::thread([weak] {
        if (auto self = weak.lock()) self->runLoop();
    }).detach();
}

void SocketClient::runLoop() {
    for (;;) {
        if (haltIfAsked()) {
            // The process is ending; this thread writes nothing more.
            for (;;) sleepSeconds(3600);
        }
        const double pause = runCycle();
        if (pause > 0) sleepSeconds(pause);
    }
}

bool SocketClient::spoolRingAndHalt(double timeout) {
    std::unique_lock lock(haltMu_);
    haltAsked_ = true;
    return haltCv_.wait_for(lock, std::chrono::duration<double>(timeout), [this] { return halted_; });
}

bool SocketClient::haltIfAsked() {
    {
        std::lock_guard lock(haltMu_);
        if (!haltAsked_) return false;
        if (halted_) return true;
    }
    const std::int64_t count = buffer_.count();
    if (count > 0) {
        log_.info("stopping: " + std::to_string(count) + " frames of the ring go to the spool");
        spill(buffer_.takeOldest(count), false);
    }
    {
        std::lock_guard lock(haltMu_);
        halted_ = true;
    }
    haltCv_.notify_all();
    return true;
}

double SocketClient::runCycle() { return connected_.load() ? connectedCycle() : notConnectedCycle(); }

double SocketClient::connectedCycle() {
    // Heartbeat first.
    if (!flushHeartbeat()) {
        disconnect();
        return 0;
    }
    const std::int64_t half = buffer_.capacity() / 2;
    const bool more = drainSpool(kSpoolBytesPerCycle, half);
    if (!connected_.load()) return 0;
    // The spool goes before the ring, unless the ring is half full.
    if (!(more && buffer_.count() < half)) drainBuffer();
    if (!connected_.load()) return 0;
    if (drainControlFrames() && fd_ >= 0) {
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n != 0) return kDrainInterval;
    }
    disconnect();
    return 0;
}

double SocketClient::notConnectedCycle() {
    if (spool_ && !spoolUnusable_) {
        if (spillBlockedUntilDrain_ && spool_->depth() == 0) spillBlockedUntilDrain_ = false;
        const std::int64_t count = buffer_.count();
        if (!spillBlockedUntilDrain_ && backoffClock_() >= spillRetryAt_ && count >= buffer_.capacity() / 2) {
            spill(buffer_.takeOldest(count - buffer_.capacity() / 4), true);
        }
    }
    if (uptime() < nextAttemptAt_) return kSpillInterval;
    return attemptConnection() ? 0 : kSpillInterval;
}

// ---- connecting ----

bool SocketClient::peerIsTrusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        log_.error(std::string("cannot read the daemon socket's peer credentials (") + strerrorname_np(errno) +
                   "); disconnecting without sending anything");
        return false;
    }
    if (cred.uid != settings_.requiredPeerUid) {
        log_.error("daemon socket peer (pid " + std::to_string(cred.pid) + ") runs as uid " + std::to_string(cred.uid) +
                   ", not uid " + std::to_string(settings_.requiredPeerUid) +
                   "; disconnecting without sending anything");
        return false;
    }
    return true;
}

int SocketClient::openConnectedSocket(const std::string& path) {
    // The daemon's own limit on socket paths: path plus terminating zero in 104 bytes.
    if (path.size() + 1 > kMaxSocketPathBytes) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Non-blocking connect with a bounded wait: a daemon whose backlog is full (EAGAIN) or that
    // never completes the connection must not hold the socket thread.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        const int waitMs = static_cast<int>(std::max(0.0, settings_.connectTimeout) * 1000);
        int ready;
        do {
            ready = ::poll(&p, 1, waitMs);
        } while (ready < 0 && errno == EINTR);
        int soError = 0;
        socklen_t len = sizeof soError;
        if (ready != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool SocketClient::attemptConnection() {
    nextAttemptAt_ = uptime() + kReconnectInterval;
    const auto path = readTrimmedTextFile(settings_.socketConfigPath);
    if (!path) return false;
    const int fd = openConnectedSocket(*path);
    if (fd < 0) return false;
    // The secret goes only to a daemon we verified.
    if (!peerIsTrusted(fd)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    if (auto secret = readTrimmedTextFile(settings_.authSecretPath)) {
        std::string frame = authHandshakeJSON(*secret);
        const bool written = writeFrame(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
        // Leave no copy of the secret behind.
        explicit_bzero(frame.data(), frame.size());
        explicit_bzero(secret->data(), secret->size());
        if (!written) {
            disconnect();
            return false;
        }
    }
    log_.info("Connected and authenticated to Go daemon");
    connected_.store(true);
    if (onReconnect) onReconnect();
    return true;
}

void SocketClient::disconnect() {
    controlReader_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    connected_.store(false);
    if (onDisconnect) onDisconnect();
    log_.error("Disconnected from Go daemon, buffering events");
}

// ---- writing ----

void SocketClient::dropOversize(std::size_t size) {
    std::int64_t total;
    {
        std::lock_guard lock(lossLock_);
        total = ++oversizeDropped_;
    }
    log_.error("refusing oversize frame: " + std::to_string(size) + " bytes exceeds the daemon's " +
               std::to_string(kMaxFrame) + "-byte limit; dropping this event to protect the connection (total dropped: " +
               std::to_string(total) + ")");
}

std::size_t SocketClient::sendPieces(iovec* iov, std::size_t count) {
    std::size_t done = 0;
    while (done < count && iov[done].iov_len == 0) ++done;
    double lastProgress = uptime();
    while (done < count) {
        msghdr msg{};
        msg.msg_iov = iov + done;
        msg.msg_iovlen = count - done;
        const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            auto left = static_cast<std::size_t>(w);
            while (done < count && left >= iov[done].iov_len) left -= iov[done++].iov_len;
            if (done < count) {
                iov[done].iov_base = static_cast<std::uint8_t*>(iov[done].iov_base) + left;
                iov[done].iov_len -= left;
            }
            lastProgress = uptime();
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const double remaining = writeStallTimeout_ - (uptime() - lastProgress);
            if (remaining > 0) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, static_cast<int>(std::min(remaining, 1.0) * 1000) + 1);
                continue;
            }
            log_.error("daemon accepted no bytes for " + oneDecimal(writeStallTimeout_) +
                       "s; treating the connection as dead");
            return done;
        }
        return done;
    }
    return done;
}

namespace {

// The 4-byte big-endian length word in front of every frame.
void putLength(std::uint8_t* out, std::size_t length) {
    const auto n = static_cast<std::uint32_t>(length);
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
}

}  // namespace

bool SocketClient::writeFrame(std::span<const std::uint8_t> payload) {
    if (fd_ < 0) return false;
    if (payload.empty()) return true;
    if (static_cast<std::int64_t>(payload.size()) > kMaxFrame) {
        dropOversize(payload.size());
        return true;
    }
    std::uint8_t prefix[4];
    putLength(prefix, payload.size());
    iovec iov[2] = {{prefix, sizeof prefix},
                    {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    return sendPieces(iov, 2) == 2;
}

std::size_t SocketClient::writeFrames(std::span<const Frame> frames) {
    if (fd_ < 0) return 0;
    // Up to this many frames go out in one send: two pieces each, within the system's IOV_MAX.
    constexpr std::size_t kBatch = 256;
    static_assert(2 * kBatch <= IOV_MAX);
    std::uint8_t prefixes[kBatch][4];
    iovec iov[2 * kBatch];
    std::size_t frameOf[kBatch];  // the frame of each pair of pieces
    std::size_t next = 0;
    while (next < frames.size()) {
        std::size_t pairs = 0;
        // A batch of frames up to the next oversize frame, which is dropped only when the frames
        // before it are out, as a frame-by-frame writer would.
        for (; next < frames.size() && pairs < kBatch; ++next) {
            const Frame& f = frames[next];
            if (f.empty()) continue;
            if (static_cast<std::int64_t>(f.size()) > kMaxFrame) break;
            putLength(prefixes[pairs], f.size());
            iov[2 * pairs] = {prefixes[pairs], sizeof prefixes[pairs]};
            iov[2 * pairs + 1] = {const_cast<std::uint8_t*>(f.data()), f.size()};
            frameOf[pairs++] = next;
        }
        if (pairs > 0) {
            const std::size_t sent = sendPieces(iov, 2 * pairs);
            if (sent < 2 * pairs) return frameOf[sent / 2];
        }
        if (next < frames.size() && static_cast<std::int64_t>(frames[next].size()) > kMaxFrame) {
            dropOversize(frames[next].size());
            ++next;
        }
    }
    return frames.size();
}

std::optional<SocketClient::Bytes> SocketClient::takeHeartbeat() {
    std::lock_guard lock(heartbeatLock_);
    auto taken = std::move(pendingHeartbeat_);
    pendingHeartbeat_.reset();
    return taken;
}

void SocketClient::restoreHeartbeat(Bytes heartbeat) {
    std::lock_guard lock(heartbeatLock_);
    // A newer heartbeat that arrived meanwhile wins.
    if (!pendingHeartbeat_) pendingHeartbeat_ = std::move(heartbeat);
}

void SocketClient::replacePendingHeartbeat(Bytes heartbeat) {
    std::lock_guard lock(heartbeatLock_);
    pendingHeartbeat_ = std::move(heartbeat);
}

bool SocketClient::hasPendingHeartbeat() const {
    std::lock_guard lock(heartbeatLock_);
    return pendingHeartbeat_.has_value();
}

bool SocketClient::flushHeartbeat() {
    auto heartbeat = takeHeartbeat();
    if (!heartbeat) return true;
    if (writeFrame(*heartbeat)) return true;
    restoreHeartbeat(std::move(*heartbeat));
    return false;
}

// ---- spool ----

bool SocketClient::drainSpool(std::int64_t budget, std::int64_t ringLimit) {
    if (!spool_ || spoolUnusable_) return false;
    if (backoffClock_() < spoolReadRetryAt_) {
        if (spoolReadFailures_ > 1) return false;
        return spool_->depth() > 0;
    }
    std::int64_t sent = 0;
    while (sent < budget) {
        if (buffer_.count() >= ringLimit) break;
        auto next = spool_->nextChunk(std::min(budget - sent, kSpoolReadBytes));
        if (!next) {
            noteSpoolError(next.error(), "read");
            ++spoolReadFailures_;
            spoolReadRetryAt_ = backoffClock_() + kSpillRetryInterval;
            if (spoolReadFailures_ > 1 || spoolUnusable_) return false;
            return spool_->depth() > 0;
        }
        spoolReadFailures_ = 0;
        const OverflowSpool::Chunk& chunk = next.value();
        if (chunk.frames.empty() && chunk.discardedBytes == 0) {
            spillBlockedUntilDrain_ = false;
            return false;
        }
        const auto count = static_cast<std::int64_t>(chunk.frames.size());
        for (std::int64_t i = 0; i < count; ++i) {
            bool ok = true;
            if (i % kHeartbeatCheckEvery == 0) ok = flushHeartbeat() && drainControlFrames();
            if (ok) ok = writeFrame(chunk.frames[static_cast<std::size_t>(i)]);
            if (!ok) {
                spool_->commit(chunk, i);
                if (i > 0) spillBlockedUntilDrain_ = false;
                disconnect();
                return true;
            }
        }
        spool_->commit(chunk, count);
        spillBlockedUntilDrain_ = false;
        for (const auto& f : chunk.frames) sent += static_cast<std::int64_t>(f.size()) + 4;
        if (chunk.discardedBytes >= 1) {
            log_.error("OverflowSpool: discarded " + std::to_string(chunk.discardedBytes) +
                       " unreadable bytes (torn or corrupt)");
            sent += chunk.discardedBytes;
        }
    }
    return spool_->depth() > 0;
}

void SocketClient::drainBuffer() {
    auto drained = buffer_.drainLocked();
    auto& frames = drained.frames;
    if (drained.dropped >= 1) {
        buffer_.log().error("Buffer drained: " + std::to_string(frames.size()) + " events, " +
                            std::to_string(drained.dropped) + " dropped since the last drain");
    }
    if (frames.empty()) {
        if (!flushHeartbeat()) disconnect();
        return;
    }
    // The heartbeat and the inbound side are serviced before every 256 frames; the frames between
    // go out back to back.
    const std::size_t step = static_cast<std::size_t>(kHeartbeatCheckEvery);
    for (std::size_t i = 0; i < frames.size(); i += step) {
        std::size_t failed = i;
        if (flushHeartbeat() && drainControlFrames()) {
            const std::size_t count = std::min(step, frames.size() - i);
            const std::size_t written = writeFrames(std::span(frames).subspan(i, count));
            if (written == count) continue;
            failed = i + written;
        }
        disconnect();
        std::vector<Frame> rest(std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(failed)),
                                std::make_move_iterator(frames.end()));
        auto refused = buffer_.requeueOldest(std::move(rest));
        if (!refused.empty()) spill(std::move(refused), false);
        return;
    }
}

void SocketClient::spill(std::vector<Frame> frames, bool requeueRefused) {
    std::vector<Frame> kept;
    kept.reserve(frames.size());
    std::int64_t oversize = 0;
    for (auto& f : frames) {
        if (f.empty()) continue;
        if (static_cast<std::int64_t>(f.size()) > kMaxFrame) {
            ++oversize;
            continue;
        }
        kept.push_back(std::move(f));
    }
    if (oversize > 0) {
        std::lock_guard lock(lossLock_);
        oversizeDropped_ += oversize;
    }
    if (kept.empty()) return;

    std::int64_t written = 0;
    std::int64_t failed = 0;
    if (!spool_ || spoolUnusable_) {
        failed = static_cast<std::int64_t>(kept.size());
    } else if (!spillBlockedUntilDrain_) {
        auto appended = spool_->append(kept);
        if (appended) {
            const auto& outcome = appended.value();
            written = outcome.written;
            failed = outcome.failed;
            if (outcome.refused >= 1) {
                spillBlockedUntilDrain_ = true;
                log_.error("OverflowSpool full: " + std::to_string(outcome.refused) +
                           " events stay in the ring until a drain frees room");
            }
            if (outcome.failed >= 1) spillRetryAt_ = backoffClock_() + kSpillRetryInterval;
        } else {
            noteSpoolError(appended.error(), "append");
            failed = static_cast<std::int64_t>(kept.size());
        }
    }
    written = std::clamp<std::int64_t>(written, 0, static_cast<std::int64_t>(kept.size()));
    std::vector<Frame> rest(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(written)),
                            std::make_move_iterator(kept.end()));
    std::int64_t lost;
    if (requeueRefused) {
        lost = static_cast<std::int64_t>(buffer_.requeueOldest(std::move(rest)).size());
    } else {
        lost = static_cast<std::int64_t>(rest.size());
    }
    if (lost == 0) return;
    const std::int64_t asFailed = std::min(failed, lost);
    std::lock_guard lock(lossLock_);
    spoolLoss_.spoolFailed += asFailed;
    spoolLoss_.spoolRefused += lost - asFailed;
}

void SocketClient::noteSpoolError(const OverflowSpool::SpoolError& error, std::string_view operation) {
    if (error.kind() == OverflowSpool::SpoolError::Case::notARegularFile) {
        if (spoolUnusable_) return;
        spoolUnusable_ = true;
        const auto abandoned = spool_ ? spool_->abandon() : std::nullopt;
        log_.error("OverflowSpool " + std::string(operation) +
                   ": the spool path is no longer a regular file; running without a spool (" +
                   (abandoned ? std::to_string(*abandoned) : std::string("unknown")) +
                   " undelivered bytes abandoned, counted as discarded)");
        return;
    }
    spillRetryAt_ = backoffClock_() + kSpillRetryInterval;
    log_.error("OverflowSpool " + std::string(operation) + " failed: " + error.describe());
}

// ---- reading ----

bool SocketClient::drainControlFrames() {
    if (fd_ < 0) return false;
    std::int64_t budget = kInboundBytesPerCall;
    while (budget > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kReceiveBufferBytes, budget));
        const ssize_t n = ::recv(fd_, controlScratch_.data(), want, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        auto cut = controlReader_.feed(std::span(controlScratch_.data(), static_cast<std::size_t>(n)));
        if (!cut) {
            log_.error("control frame protocol error: " + cut.error().describe());
            controlReader_.reset();
            return false;
        }
        for (const auto& frame : cut.value()) {
            if (onControlFrame) onControlFrame(frame);
        }
        budget -= n;
    }
    return true;
}

// ---- accounting ----

SocketClient::DeliveryLoss SocketClient::deliveryLoss() const {
    DeliveryLoss loss;
    loss.ringDropped = buffer_.droppedTotal();
    {
        std::lock_guard lock(lossLock_);
        loss.spoolRefused = spoolLoss_.spoolRefused;
        loss.spoolFailed = spoolLoss_.spoolFailed;
    }
    loss.spoolDiscardedBytes = spool_ ? spool_->discardedTotal() : 0;
    return loss;
}

std::int64_t SocketClient::oversizeDropped() const {
    std::lock_guard lock(lossLock_);
    return oversizeDropped_;
}

}  // namespace velko::endpoint
