#include "NERelayClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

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
        foreignListener_ = static_cast<std::int64_t>(*owner);
        log_.error("Relay listener on port " + std::to_string(options_.daemonPort) + " belongs to uid " +
                   std::to_string(*owner) + ", not " + std::to_string(options_.requiredListenerUid) +
                   " \u2014 treating the daemon as down");
        return false;
    }
    foreignListener_ = -1;
    return true;
}

std::optional<uid_t> NERelayClient::foreignListener() const {
    const std::int64_t uid = foreignListener_;
    if (uid < 0) return std::nullopt;
    return static_cast<uid_t>(uid);
}

void NERelayClient::markStale() {
    std::lock_guard<std::mutex> g(reachLock_);
    lastReachCheck_.reset();
}

bool NERelayClient::canConnect() {
    std::lock_guard<std::mutex> g(reachLock_);
    const double now = options_.clock->uptimeSeconds();
    if (stallSeen_->exchange(false)) {
        // A relay stalled since the last look: the daemon counts as down for a while.
        downUntil_ = now + std::chrono::duration<double>(options_.downAfterStall).count();
        log_.error("Relay on port " + std::to_string(options_.daemonPort) +
                   " took none of a flow's bytes \u2014 treating the daemon as down");
    }
    if (downUntil_ && now < *downUntil_) return false;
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

// --- Both ends sockets: one thread moves the bytes both ways ---------------------------------

// One direction between two sockets, never blocking: through a pipe with splice while the kernel
// can, otherwise through a buffer of its own, reused and never zero-filled. A read is made only
// once everything read before has been written, so at most one read is held per direction.
class Conduit {
public:
    Conduit(int from, int to, std::size_t maxRead, bool splice) : from_(from), to_(to), maxRead_(maxRead) {
        int p[2];
        if (splice && ::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
            pipeRead_ = p[0];
            pipeWrite_ = p[1];
        }
    }
    ~Conduit() { closePipe(); }
    Conduit(const Conduit&) = delete;
    Conduit& operator=(const Conduit&) = delete;

    // Bytes that go before anything read.
    void preload(ne::Bytes bytes) {
        if (bytes.empty()) return;
        ensureBuffer(bytes.size());
        std::copy(bytes.begin(), bytes.end(), buffer_.get());
        begin_ = 0;
        end_ = bytes.size();
    }
    std::size_t held() const { return pipeHeld_ + (end_ - begin_); }
    bool splicing() const { return pipeRead_ >= 0; }

    // One read of up to maxRead bytes into an empty conduit: > 0 bytes, 0 the end of the stream,
    // -1 with errno (EAGAIN: nothing yet).
    ssize_t fill() {
        if (splicing()) {
            ssize_t n = retrying([&] { return ::splice(from_, nullptr, pipeWrite_, nullptr, maxRead_, kSpliceFlags); });
            if (n >= 0 || !spliceUnsupported(errno)) {
                if (n > 0) pipeHeld_ += static_cast<std::size_t>(n);
                return n;
            }
            closePipe();  // the kernel cannot splice from this socket: copy instead
        }
        ensureBuffer(maxRead_);
        ssize_t n = retrying([&] { return ::recv(from_, buffer_.get(), maxRead_, MSG_DONTWAIT); });
        begin_ = 0;
        end_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        return n;
    }

    // Writes what is held, as far as the receiving socket takes it: >= 0 bytes written, -1 with
    // errno (EAGAIN: the socket is full).
    ssize_t drain() {
        if (end_ > begin_) {
            ssize_t n = retrying(
                [&] { return ::send(to_, buffer_.get() + begin_, end_ - begin_, MSG_DONTWAIT | MSG_NOSIGNAL); });
            if (n > 0) begin_ += static_cast<std::size_t>(n);
            return n;
        }
        if (pipeHeld_ == 0) return 0;
        ssize_t n = retrying([&] { return ::splice(pipeRead_, nullptr, to_, nullptr, pipeHeld_, kSpliceFlags); });
        if (n >= 0 || !spliceUnsupported(errno)) {
            if (n > 0) pipeHeld_ -= static_cast<std::size_t>(n);
            return n;
        }
        // The kernel cannot splice into this socket: take the bytes out of the pipe and copy.
        if (!unpipe()) return -1;
        return drain();
    }

    // What is held, taken out.
    ne::Bytes take() {
        ne::Bytes out;
        if (pipeHeld_ > 0 && !unpipe()) return out;
        out.assign(buffer_.get() + begin_, buffer_.get() + end_);
        begin_ = end_ = 0;
        return out;
    }

private:
    static constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

    template <class F>
    static ssize_t retrying(F op) {
        ssize_t n;
        do n = op();
        while (n < 0 && errno == EINTR);
        return n;
    }
    static bool spliceUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

    void ensureBuffer(std::size_t size) {
        if (capacity_ >= size) return;
        buffer_.reset(new std::uint8_t[size]);
        capacity_ = size;
    }
    // Moves the pipe's bytes into the buffer (empty at that point) and stops splicing.
    bool unpipe() {
        ensureBuffer(pipeHeld_);
        std::size_t got = 0;
        while (got < pipeHeld_) {
            ssize_t n = retrying([&] { return ::read(pipeRead_, buffer_.get() + got, pipeHeld_ - got); });
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        begin_ = 0;
        end_ = got;
        pipeHeld_ = 0;
        closePipe();
        return true;
    }
    void closePipe() {
        if (pipeRead_ >= 0) ::close(pipeRead_);
        if (pipeWrite_ >= 0) ::close(pipeWrite_);
        pipeRead_ = pipeWrite_ = -1;
    }

    const int from_;
    const int to_;
    const std::size_t maxRead_;
    int pipeRead_ = -1;
    int pipeWrite_ = -1;
    std::size_t pipeHeld_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;  // new[] of a scalar type: left uninitialised
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The relay of a flow whose application side is a socket too: both directions on one thread of
// the relay's own, with the copy loops' rules. Outbound (application to daemon) reads up to
// 65,536 bytes at a time, inbound at most 32,768. The application's end passes on as a
// half-close once what it sent is written; the daemon's end (or any failure) ends the flow, with
// the error of a failed write to the application, and the relay reports completed.
class SocketPump {
public:
    static void start(std::shared_ptr<ne::AppProxyTCPFlow> flow, ne::LentSocket app, int daemonFd, bool splice,
                      std::chrono::milliseconds stall, std::size_t handshakeBytes, std::string label,
                      std::function<void(NERelayClient::RelayResult)> completion) {
        auto pump = std::make_shared<SocketPump>(std::move(flow), app.fd, daemonFd, splice, std::move(completion));
        pump->stall_ = stall;
        pump->handshakeBytes_ = handshakeBytes;
        pump->out_.preload(std::move(app.already));
        try {
            velko::platform::dispatch::detachThread(std::move(label), [pump] { pump->run(); });
        } catch (const std::exception&) {
            // No thread to carry it: the flow ends here, as a relay that failed.
            pump->flow_->closeReadWithError(std::nullopt);
            pump->flow_->closeWriteWithError(std::nullopt);
            ::close(pump->daemonFd_);
            pump->completion_(NERelayClient::RelayResult::failed);
        }
    }

    SocketPump(std::shared_ptr<ne::AppProxyTCPFlow> flow, int appFd, int daemonFd, bool splice,
               std::function<void(NERelayClient::RelayResult)> completion)
        : flow_(std::move(flow)),
          appFd_(appFd),
          daemonFd_(daemonFd),
          completion_(std::move(completion)),
          out_(appFd, daemonFd, 65536, splice),
          in_(daemonFd, appFd, 32768, splice) {}

private:
    void run() {
        // A splice into a socket whose peer is gone raises SIGPIPE at the calling thread; here it
        // stays blocked and the call fails with EPIPE like every other write.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const int appFlags = ::fcntl(appFd_, F_GETFL);
        if (appFlags >= 0) ::fcntl(appFd_, F_SETFL, appFlags | O_NONBLOCK);
        const int daemonFlags = ::fcntl(daemonFd_, F_GETFL);
        if (daemonFlags >= 0) ::fcntl(daemonFd_, F_SETFL, daemonFlags | O_NONBLOCK);

        const std::optional<ne::Error> end = pump();
        if (appFlags >= 0) ::fcntl(appFd_, F_SETFL, appFlags);
        // What the daemon sent and the application has not taken yet goes to the flow, which
        // writes it before its end; a failed write to the application discards it.
        if (!end && in_.held() > 0) flow_->write(in_.take(), {});
        flow_->closeReadWithError(end);
        flow_->closeWriteWithError(end);
        ::close(daemonFd_);
        completion_(stalled_ ? NERelayClient::RelayResult::failed : NERelayClient::RelayResult::completed);
    }

    // Moves bytes until the relay ends; returns the error the flow ends with.
    std::optional<ne::Error> pump() {
        using Clock = std::chrono::steady_clock;
        bool outboundOpen = true;
        // Bytes were sent to the daemon and it has read none of them since `sentAt`; how many it
        // had read by then (of all sent on the connection, the handshake included).
        bool awaiting = false;
        Clock::time_point sentAt{};
        std::int64_t sent = static_cast<std::int64_t>(handshakeBytes_);
        std::int64_t readByDaemon = 0;
        while (true) {
            bool moved = false;
            if (outboundOpen) {
                if (out_.held() > 0) {
                    const ssize_t n = out_.drain();
                    if (n < 0 && errno != EAGAIN) return std::nullopt;  // the daemon's side failed
                    moved |= n > 0;
                    if (n > 0) sent += n;
                    if (n > 0 && !awaiting) {
                        awaiting = true;
                        sentAt = Clock::now();
                    }
                }
                if (out_.held() == 0) {
                    const ssize_t n = out_.fill();
                    if (n == 0) {
                        // The application finished sending: pass the end on, keep the answer coming.
                        flow_->closeReadWithError(std::nullopt);
                        ::shutdown(daemonFd_, SHUT_WR);
                        outboundOpen = false;
                    } else if (n < 0 && errno != EAGAIN) {
                        return std::nullopt;  // the flow failed
                    }
                    moved |= n > 0;
                }
            }
            if (in_.held() > 0) {
                const ssize_t n = in_.drain();
                if (n < 0 && errno != EAGAIN) {
                    const int err = errno;
                    return ne::Error{err, std::strerror(err)};
                }
                moved |= n > 0;
            }
            if (in_.held() == 0) {
                const ssize_t n = in_.fill();
                if (n == 0 || (n < 0 && errno != EAGAIN)) return std::nullopt;  // the daemon ended
                moved |= n > 0;
                if (n > 0) awaiting = false;  // the daemon answers
            }
            if (moved) continue;

            // A daemon that accepts but does not read would hold the flow for ever: once the stall
            // time-out has passed without it reading a byte more of what it was sent (its side's
            // receive queue, from the kernel), the relay ends as failed. A daemon that reads, even
            // slowly, is watched again; one that has read everything is only slow to answer.
            int wait = -1;
            if (awaiting && stall_.count() > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sentAt + stall_ - Clock::now());
                if (left.count() <= 0) {
                    const auto unread = velko::platform::ne::acceptingSideUnread(daemonFd_);
                    const std::int64_t readNow = unread ? sent - static_cast<std::int64_t>(*unread) : sent;
                    if (!unread || *unread == 0) {
                        awaiting = false;  // all read (or the kernel cannot tell)
                    } else if (readNow > readByDaemon) {
                        readByDaemon = readNow;
                        sentAt = Clock::now();
                        wait = static_cast<int>(stall_.count());
                    } else {
                        stalled_ = true;
                        return ne::Error{ETIMEDOUT, "the relay took none of the flow's bytes"};
                    }
                } else {
                    wait = static_cast<int>(left.count()) + 1;
                }
            }

            pollfd fds[2] = {{appFd_, 0, 0}, {daemonFd_, 0, 0}};
            if (outboundOpen) {
                if (out_.held() > 0)
                    fds[1].events |= POLLOUT;
                else
                    fds[0].events |= POLLIN;
            }
            if (in_.held() > 0)
                fds[0].events |= POLLOUT;
            else
                fds[1].events |= POLLIN;
            for (auto& f : fds)
                if (f.events == 0) f.fd = -1;  // a hung-up end that nothing waits on must not wake the loop
            if (::poll(fds, 2, wait) < 0 && errno != EINTR) return std::nullopt;
        }
    }

    std::shared_ptr<ne::AppProxyTCPFlow> flow_;
    const int appFd_;
    const int daemonFd_;
    std::function<void(NERelayClient::RelayResult)> completion_;
    Conduit out_;
    Conduit in_;
    std::chrono::milliseconds stall_{0};
    std::size_t handshakeBytes_ = 0;  // sent on the daemon's connection before the pump began
    bool stalled_ = false;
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
    std::string label = "com.velko.relay." + host + "." + std::to_string(port) + "." + std::to_string(pid);
    if (auto lent = flow->lendSocket()) {
        // A relay that stalls counts as a daemon that is down, for a while: the flows after it
        // are left to their destinations instead of meeting the same stall.
        auto stalled = [seen = stallSeen_, completion = std::move(completion)](RelayResult result) {
            if (result == RelayResult::failed) seen->store(true);
            completion(result);
        };
        const auto frame = RelayHandshake::frame(host, port, pid, pidVersion);
        SocketPump::start(std::move(flow), std::move(*lent), *fd, options_.spliceSockets, options_.stallTimeout,
                          frame ? frame->size() : 0, std::move(label), std::move(stalled));
        return;
    }
    auto session = std::make_shared<RelaySession>();
    session->flow = std::move(flow);
    session->fd = *fd;
    session->queue = ne::makeReleasableQueue(std::move(label));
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
