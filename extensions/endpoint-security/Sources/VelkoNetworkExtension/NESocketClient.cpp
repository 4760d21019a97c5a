#include "NESocketClient.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace velko::network {

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 0x2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string errnoText(int e) { return std::strerror(e); }

// JSON string content as the daemon's other client writes it: quotation mark, reverse solidus and
// control characters escaped; everything else, the solidus included, unchanged.
std::string jsonQuoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string f;
    f.reserve(payload.size() + 4);
    f += static_cast<char>((n >> 24) & 0xFF);
    f += static_cast<char>((n >> 16) & 0xFF);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>(n & 0xFF);
    f.append(payload);
    return f;
}
}  // namespace

std::optional<std::string> NESocketClient::readTrimmed(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !validUtf8(text)) return std::nullopt;
    std::size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string NESocketClient::authPayload(std::string_view secret) {
    return std::string("{\"type\":\"auth\",\"secret\":") + jsonQuoted(secret) + "}";
}

NESocketClient::NESocketClient() : NESocketClient(Options{}) {}

NESocketClient::NESocketClient(Options options)
    : options_(std::move(options)), log_("com.velko.security.ne-extension", "socket") {
    socketPath_ = readTrimmed(options_.socketPathFile).value_or(options_.defaultSocketPath);
    log_.info("NESocketClient init \u2014 socketPath=" + socketPath_ + " configFileExists=" +
              (exists(options_.socketPathFile) ? "1" : "0") + " socketFileExists=" + (exists(socketPath_) ? "1" : "0"));
}

NESocketClient::~NESocketClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool NESocketClient::isConnected() {
    std::lock_guard<std::mutex> g(lock_);
    return fd_ >= 0;
}

std::string NESocketClient::socketPath() {
    std::lock_guard<std::mutex> g(lock_);
    return socketPath_;
}

void NESocketClient::connectLocked() {
    if (fd_ >= 0) return;
    const double now = options_.clock->uptimeSeconds();
    if (lastConnectAttempt_ && now - *lastConnectAttempt_ < 2.0) return;
    lastConnectAttempt_ = now;

    if (auto path = readTrimmed(options_.socketPathFile)) {
        if (*path != socketPath_) {
            log_.info("Socket path updated: " + socketPath_ + " \u2192 " + *path);
            socketPath_ = *path;
        }
    }
    if (!exists(socketPath_)) {
        log_.debug("Socket file not found at " + socketPath_ + " \u2014 daemon not running?");
        return;
    }
    // A longer path would be cut short and name another file: refuse it.
    if (socketPath_.size() > kMaxPathBytes || socketPath_.find('\0') != std::string::npos) {
        log_.error("Socket path refused: " + std::to_string(socketPath_.size()) + " bytes exceeds the " +
                   std::to_string(kMaxPathBytes) + "-byte limit: " + socketPath_);
        return;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_.error("Failed to create socket: errno=" + std::to_string(errno));
        return;
    }
    // Bounds a connect to a daemon whose backlog is full and the blocking auth write.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        log_.error("Connect failed: path=" + socketPath_ + " errno=" + std::to_string(e) + " (" + errnoText(e) + ")");
        ::close(fd);
        return;
    }
    log_.info("Connected to daemon socket at " + socketPath_);
    if (!peerIsTrusted(fd)) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    if (sendAuthHandshake()) {
        timeval none{0, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        log_.info("Authenticated with daemon, fd=" + std::to_string(fd_));
    } else {
        log_.error("Auth handshake failed \u2014 closing connection");
        ::close(fd_);
        fd_ = -1;
    }
}

bool NESocketClient::peerIsTrusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        int e = errno;
        log_.error("Peer credentials unavailable: errno=" + std::to_string(e) + " (" + errnoText(e) +
                   ") \u2014 closing connection");
        return false;
    }
    if (cred.uid != options_.requiredPeerUid) {
        log_.error("Daemon socket peer uid=" + std::to_string(cred.uid) + " pid=" + std::to_string(cred.pid) +
                   " is not uid " + std::to_string(options_.requiredPeerUid) +
                   " \u2014 closing connection without the secret");
        return false;
    }
    return true;
}

bool NESocketClient::sendAuthHandshake() {
    auto secret = readTrimmed(options_.secretFile);
    if (!secret || secret->empty()) return true;
    const std::string f = frame(authPayload(*secret));
    ssize_t n = ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(f.size());
}

void NESocketClient::dropConnection(int usedFd) {
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ == usedFd && fd_ >= 0) {
        ::close(fd_);
        log_.info("Disconnected from daemon \u2014 will retry on next send");
        fd_ = -1;
    }
}

bool NESocketClient::sendRaw(std::string_view payload) {
    std::lock_guard<std::mutex> frameGuard(writeLock_);
    int fd;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ < 0) connectLocked();
        if (fd_ < 0) return false;
        fd = fd_;
    }
    const std::string f = frame(payload);
    const auto deadline = std::chrono::steady_clock::now() + options_.writeDeadline;
    std::size_t pos = 0;
    while (pos < f.size()) {
        ssize_t n = ::send(fd, f.data() + pos, f.size() - pos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            pos += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                log_.debug("Write timed out (socket backpressure), dropping frame");
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            int pr = ::poll(&p, 1, std::max<int>(1, static_cast<int>(left.count())));
            if (pr <= 0) {
                log_.debug("poll timed out or failed (pr=" + std::to_string(pr) + "), dropping frame");
                break;
            }
            continue;
        }
        int e = n < 0 ? errno : 0;
        log_.error("Write failed: errno=" + std::to_string(e) + " (" + errnoText(e) + ")");
        break;
    }
    if (pos == f.size()) return true;
    dropConnection(fd);
    return false;
}

}  // namespace velko::network
