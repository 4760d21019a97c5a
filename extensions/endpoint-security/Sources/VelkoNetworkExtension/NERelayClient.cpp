#include "NERelayClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Json.hpp"
#include "velko/platform/SocketTable.hpp"

namespace velko::network {

namespace ne = velko::platform::ne;
using velko::platform::dispatch::SerialQueue;

std::optional<std::string> RelayHandshake::body(const std::string& host, std::uint16_t port, std::int32_t pid,
                                                std::int32_t pidVersion) {
    velko::platform::json::Json o;  // a sorted map: keys come out in sorted order
    o["host"] = host;
    o["pid"] = pid;
    if (pidVersion != 0) o["pid_version"] = pidVersion;
    o["port"] = port;
    o["type"] = "relay";
    try {
        return o.dump();
    } catch (const std::exception&) {
        return std::nullopt;  // a host that is not UTF-8
    }
}

std::optional<std::string> RelayHandshake::frame(const std::string& host, std::uint16_t port, std::int32_t pid,
                                                 std::int32_t pidVersion) {
    auto b = body(host, port, pid, pidVersion);
    if (!b) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(b->size());
    std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return f + *b;
}

int DaemonProbe::pollUntilReady(pollfd& pfd, int timeoutMs) {
    if (timeoutMs < 0) {
        while (true) {
            int r = ::poll(&pfd, 1, -1);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int wait = timeoutMs;
    while (true) {
        int r = ::poll(&pfd, 1, wait);
        if (!(r < 0 && errno == EINTR)) return r;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 1) return 0;
        wait = static_cast<int>(left.count());
    }
}

bool DaemonProbe::waitForConnect(int fd, int timeoutMs) {
    pollfd p{fd, POLLOUT, 0};
    if (pollUntilReady(p, timeoutMs) <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    return (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

std::optional<int> DaemonProbe::connect(std::uint16_t port, int timeoutMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r == 0 || (errno == EINPROGRESS && waitForConnect(fd, timeoutMs))) {
        if (::fcntl(fd, F_SETFL, flags) == 0) return fd;
    }
    ::close(fd);
    return std::nullopt;
}

NERelayClient::NERelayClient() : NERelayClient(Options{}) {}

NERelayClient::NERelayClient(Options options)
    : options_(std::move(options)), log_("com.velko.security.ne-extension", "relay") {}

bool NERelayClient::connectionTrusted(int fd) {
    // The accepting side of this very connection, not the listeners in general: another user's
    // listener at another loopback address changes nothing, and one that took the port after an
    // earlier look is caught here, before anything is sent.
    const auto owner = ne::acceptingSideOwner(fd, options_.procRoot);
    if (!owner) {
        log_.error("Relay connection on port " + std::to_string(options_.daemonPort) +
                   " has no accepting side in the socket table \u2014 treating the daemon as down");
        return false;
    }
    if (*owner != options_.requiredListenerUid) {
        log_.error("Relay listener on port " + std::to_string(options_.daemonPort) + " belongs to uid " +
                   std::to_string(*owner) + ", not " + std::to_string(options_.requiredListenerUid) +
                   " \u2014 treating the daemon as down");
        return false;
    }
    return true;
}

void NERelayClient::markStale() {
    std::lock_guard<std::mutex> g(reachLock_);
    lastReachCheck_.reset();
}

bool NERelayClient::canConnect() {
    std::lock_guard<std::mutex> g(reachLock_);
    const double now = options_.clock->uptimeSeconds();
    if (lastReachCheck_ && now - *lastReachCheck_ < 2.0) return lastReachable_;
    lastReachCheck_ = now;
    bool reachable = false;
    if (auto fd = DaemonProbe::connect(options_.daemonPort, 50)) {
        reachable = connectionTrusted(*fd);
        ::close(*fd);
    }
    lastReachable_ = reachable;
    return reachable;
}

bool NERelayClient::sendHandshakeBSD(int fd, const std::string& host, std::uint16_t port, std::int32_t pid,
                                     std::int32_t pidVersion) {
    auto f = RelayHandshake::frame(host, port, pid, pidVersion);
    if (!f) return false;
    ssize_t n = ::send(fd, f->data(), f->size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(f->size());
}

namespace {
// One relayed flow: the channel, its queue and the descriptor, with the guard that keeps the
// half-close from touching a descriptor the clean-up has already closed.
struct RelaySession : std::enable_shared_from_this<RelaySession> {
    std::shared_ptr<ne::AppProxyTCPFlow> flow;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<ne::StreamChannel> channel;
    int fd = -1;
    std::mutex mutex;
    bool closed = false;

    void halfClose() {
        std::lock_guard<std::mutex> g(mutex);
        if (!closed) ::shutdown(fd, SHUT_WR);
    }

    void outboundCopy() {
        auto self = shared_from_this();
        flow->readData([self](std::optional<ne::Bytes> data, std::optional<ne::Error> error) {
            if (data && !data->empty()) {
                self->channel->write(std::move(*data), [self](bool done, int err) {
                    if (err) {
                        self->flow->closeReadWithError(std::nullopt);
                        self->channel->close(true);
                    } else if (done) {
                        self->outboundCopy();
                    }
                });
                return;
            }
            if (error) {
                // The flow failed: tear the relay down at once.
                self->channel->close(true);
                return;
            }
            // The application finished sending: pass the end on and keep the answer coming.
            self->flow->closeReadWithError(std::nullopt);
            self->halfClose();
        });
    }

    void inboundCopy() {
        auto self = shared_from_this();
        channel->read(32768, [self](bool done, ne::Bytes data, int err) {
            if (!data.empty()) {
                self->flow->write(std::move(data), [self](std::optional<ne::Error> werr) {
                    if (werr) {
                        self->channel->close(true);
                        self->flow->closeReadWithError(werr);
                        self->flow->closeWriteWithError(werr);
                    } else {
                        self->inboundCopy();
                    }
                });
                return;
            }
            if (done || err) {
                // The daemon ended (or the channel closed): end the flow, then the channel.
                self->flow->closeReadWithError(std::nullopt);
                self->flow->closeWriteWithError(std::nullopt);
                self->channel->close(true);
            }
        });
    }
};
}  // namespace

void NERelayClient::relay(std::shared_ptr<ne::AppProxyTCPFlow> flow, const std::string& host, std::uint16_t port,
                          std::int32_t pid, std::int32_t pidVersion, std::function<void(RelayResult)> completion) {
    auto fail = [&] {
        markStale();
        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(std::nullopt);
        completion(RelayResult::failed);
    };
    auto fd = DaemonProbe::connect(options_.daemonPort, 200);
    if (!fd) {
        fail();
        return;
    }
    if (!connectionTrusted(*fd)) {
        ::close(*fd);
        fail();
        return;
    }
    timeval half{0, 500'000};
    ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &half, sizeof half);
    ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &half, sizeof half);
    if (!sendHandshakeBSD(*fd, host, port, pid, pidVersion)) {
        ::close(*fd);
        fail();
        return;
    }
    auto session = std::make_shared<RelaySession>();
    session->flow = std::move(flow);
    session->fd = *fd;
    session->queue =
        ne::makeReleasableQueue("com.velko.relay." + host + "." + std::to_string(port) + "." + std::to_string(pid));
    std::weak_ptr<RelaySession> weak = session;
    session->channel = ne::StreamChannel::create(*fd, session->queue, [weak, fd = *fd, completion](int) {
        if (auto s = weak.lock()) {
            std::lock_guard<std::mutex> g(s->mutex);
            s->closed = true;
        }
        ::close(fd);
        completion(RelayResult::completed);
    });
    session->channel->setLowWater(1);
    session->outboundCopy();
    session->inboundCopy();
}

}  // namespace velko::network
