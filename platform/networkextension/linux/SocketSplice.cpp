#include "SocketSplice.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "RedirectProxy.hpp"
#include "RelayDirection.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"

// The skeleton's C declarations.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/types.h>

#include "bpf/socket_splice.h"
#include "socket_splice.skel.h"

#ifndef SO_COOKIE
#define SO_COOKIE 57
#endif

namespace velko::platform::ne::linuxnet {

namespace {
using Clock = std::chrono::steady_clock;

const log::Logger& spliceLog() {
    static const log::Logger log("com.velko.platform.ne", "splice");
    return log;
}

std::optional<std::uint64_t> cookieOf(int fd) {
    std::uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0) return std::nullopt;
    return cookie;
}

bool tcpInfo(int fd, tcp_info& info) {
    std::memset(&info, 0, sizeof info);
    socklen_t len = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
}

// Every byte ever put into the socket's stream by its senders (this process or the kernel's
// redirect): what the peer has acknowledged and what is queued. The two are read apart, so the
// reading is repeated until nothing was acknowledged in between.
std::optional<std::uint64_t> written(int fd) {
    for (int tries = 0; tries < 16; ++tries) {
        tcp_info before{}, after{};
        int queued = 0;
        if (!tcpInfo(fd, before) || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || !tcpInfo(fd, after)) return std::nullopt;
        if (before.tcpi_bytes_acked == after.tcpi_bytes_acked) {
            return after.tcpi_bytes_acked + static_cast<std::uint64_t>(std::max(queued, 0));
        }
    }
    return std::nullopt;
}

int socketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

void resetAndClose(int fd) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

// The kernel's TCP states (include/net/tcp_states.h), which no user-space header states.
constexpr int kTcpEstablished = 1, kTcpSynSent = 2, kTcpClose = 7;

// The error that ended a socket, as its reported `events` show it: an error, or a hang-up both
// ways with the connection closed (a reset whose error was taken already); 0 while it lives.
int failureOf(int fd, std::uint32_t events) {
    if (!(events & EPOLLERR)) {
        tcp_info info{};
        if (!(events & EPOLLHUP) || !tcpInfo(fd, info) || info.tcpi_state != kTcpClose) return 0;
    }
    const int err = socketError(fd);
    return err ? err : ECONNRESET;
}

// A marked, non-blocking TCP connection to `destination` with keepalive, its connect begun
// (*made: already made). -1 with errno set where it cannot be made or its connect failed at once.
int beginConnect(const sockaddr_storage& destination, std::uint32_t mark, bool* made) {
    socklen_t length = 0;
    if (destination.ss_family == AF_INET) {
        length = sizeof(sockaddr_in);
    } else if (destination.ss_family == AF_INET6) {
        length = sizeof(sockaddr_in6);
    } else {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const int fd = ::socket(destination.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Unmarked, the connection would be redirected back to this process.
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    keepAlive(fd);
    *made = ::connect(fd, reinterpret_cast<const sockaddr*>(&destination), length) == 0;
    // Interrupted, the connect goes on all the same.
    if (!*made && errno != EINPROGRESS && errno != EINTR) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// How a connect begun on `fd` stands: 0 made, EINPROGRESS still waiting, or the errno that ended it.
int connectResult(int fd) {
    if (const int err = socketError(fd)) return err;
    tcp_info info{};
    if (!tcpInfo(fd, info)) return errno;
    if (info.tcpi_state == kTcpSynSent) return EINPROGRESS;
    return info.tcpi_state == kTcpClose ? ECONNRESET : 0;
}
// A way's buffer, made when it first has bytes to copy.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::uint64_t kWake = ~0ull;
// How soon an ended direction is looked at again while the other socket still sends its last
// bytes: from 1 ms, doubling, to at most this.
constexpr std::chrono::milliseconds kDrainLookMax{8};
}  // namespace

struct SocketSplicer::Impl : std::enable_shared_from_this<SocketSplicer::Impl> {
    socket_splice* skel = nullptr;
    int socketsFd = -1, peersFd = -1, progressFd = -1;
    int epoll = -1, wakeFd = -1;
    std::size_t maxFlows = 0;

    // One way of a flow: from side `from` to the other.
    struct Way {
        // The source is in the map: the kernel sends its bytes on, and this process copies on
        // those the program kept. Else `copy` carries them all through this process.
        bool kernel = false;
        std::unique_ptr<relay::Direction> copy;
        std::uint64_t read = 0;  // bytes read from the source before it joined
        bool ended = false;      // the source's end was seen (kernel ways)
        bool shut = false;       // the end passed on
        // Kept bytes read from the source, not yet written to the destination; written only once
        // the kernel has sent every byte it took before them.
        std::vector<std::uint8_t> buf;
        std::size_t start = 0, end = 0;
        bool checked = false;  // the kernel was seen done before this batch
        std::uint64_t copied = 0;
        std::chrono::milliseconds look{1};
        std::optional<Clock::time_point> lookAt;
    };
    struct Flow {
        int fd[2] = {-1, -1};  // the client's, the upstream's
        std::uint64_t cookie[2] = {0, 0};
        std::uint64_t writtenBase[2] = {0, 0};  // bytes in each socket's stream when joined
        bool joined = false;
        bool inMap[2] = {false, false};
        Way way[2];  // [0] client to upstream, [1] upstream to client
        std::uint32_t events[2] = {0, 0};
        bool watched[2] = {false, false};
        std::shared_ptr<void> hold;
        // Set while the upstream connection is made and the client's first bytes are written to
        // it: the flow is carried only then.
        struct Connecting {
            std::chrono::milliseconds timeout{0};
            Clock::time_point deadline;  // of the connect, then of the write
            bool made = false;
            std::vector<std::uint8_t> first;
            std::size_t written = 0;
            bool clientFailed = false;  // the client was reset meanwhile: the deadline is shortened
        };
        std::optional<Connecting> connecting;

        // When the thread must look at the flow next without a socket's word: a way's drain, the
        // connect's deadline.
        std::optional<Clock::time_point> nextLook() const {
            std::optional<Clock::time_point> at;
            if (connecting) at = connecting->deadline;
            for (const Way& w : way) {
                if (w.lookAt && (!at || *w.lookAt < *at)) at = w.lookAt;
            }
            return at;
        }
    };

    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Flow>> incoming;
    std::size_t carried = 0, joinedCount = 0;  // under mutex
    bool released = false;

    // The thread's own.
    std::map<std::uint64_t, std::unique_ptr<Flow>> flows;
    std::uint64_t nextId = 1;

    ~Impl() {
        for (int fd : {epoll, wakeFd})
            if (fd >= 0) ::close(fd);
        if (skel) socket_splice__destroy(skel);
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wakeFd, &one, sizeof one);
    }

    std::uint64_t redirected(std::uint64_t cookie) {
        velko_splice_peer v{};
        return bpf_map_lookup_elem(peersFd, &cookie, &v) == 0 ? v.redirected : 0;
    }
    // Tells the program how many of a way's kept bytes this process has written on.
    void publish(Flow& f, int from) {
        velko_splice_progress v{};
        v.copied = f.way[from].copied;
        bpf_map_update_elem(progressFd, &f.cookie[from], &v, BPF_ANY);
    }
    void forget(Flow& f) {
        if (!skel) return;
        for (int side = 0; side < 2; ++side) {
            if (!f.cookie[side]) continue;
            bpf_map_delete_elem(peersFd, &f.cookie[side]);
            bpf_map_delete_elem(progressFd, &f.cookie[side]);
        }
    }

    void join(Flow& f, std::size_t clientRead);
    void run();
    void adopt();
    void start(std::uint64_t id, Flow& f);
    void stepConnect(std::uint64_t id, Flow& f, const std::array<std::uint32_t, 2>& events);
    void connected(std::uint64_t id, Flow& f);
    int advanceWay(Flow& f, int from);
    void watch(std::uint64_t id, Flow& f);
    void watchFor(std::uint64_t id, Flow& f, const std::uint32_t (&want)[2], const bool (&needed)[2]);
    void finish(std::uint64_t id, int error, int failedSide);
};

void SocketSplicer::Impl::join(Flow& f, std::size_t clientRead) {
    // The upstream goes into the map first, then the client. Whatever came from either before it
    // joined waits in its receive queue for the first read below, which hands it to the program
    // in order. A segment of the upstream that comes in the moment before the client has joined
    // finds no peer: the program keeps it in the upstream's own queue, and this process copies it.
    f.way[0].read = clientRead;
    tcp_info client{};
    const auto c0 = cookieOf(f.fd[0]), c1 = cookieOf(f.fd[1]);
    // A client that has ended already cannot join (the map takes established sockets only).
    const bool joinable = skel && c0 && c1 && tcpInfo(f.fd[0], client) && client.tcpi_state == kTcpEstablished;
    if (joinable) {
        f.cookie[0] = *c0;
        f.cookie[1] = *c1;
        const auto w0 = written(f.fd[0]), w1 = written(f.fd[1]);
        // Each way's peer: the other socket, and what it had been given before it joined.
        velko_splice_peer toClient{*c0, 0, 0, w0 ? *w0 : 0}, toUpstream{*c1, 0, 0, w1 ? *w1 : 0};
        const velko_splice_progress none{};
        if (w0 && w1 && bpf_map_update_elem(peersFd, &f.cookie[0], &toUpstream, BPF_ANY) == 0 &&
            bpf_map_update_elem(peersFd, &f.cookie[1], &toClient, BPF_ANY) == 0 &&
            bpf_map_update_elem(progressFd, &f.cookie[0], &none, BPF_ANY) == 0 &&
            bpf_map_update_elem(progressFd, &f.cookie[1], &none, BPF_ANY) == 0) {
            f.writtenBase[0] = *w0;
            f.writtenBase[1] = *w1;
            const __u64 up = static_cast<__u64>(f.fd[1]), cl = static_cast<__u64>(f.fd[0]);
            f.inMap[1] = bpf_map_update_elem(socketsFd, &f.cookie[1], &up, BPF_NOEXIST) == 0;
            if (f.inMap[1]) f.inMap[0] = bpf_map_update_elem(socketsFd, &f.cookie[0], &cl, BPF_NOEXIST) == 0;
        }
        if (!f.inMap[1]) {
            forget(f);
            f.cookie[0] = f.cookie[1] = 0;
        }
    }
    f.joined = f.inMap[0] && f.inMap[1];
    for (int side = 0; side < 2; ++side) {
        Way& w = f.way[side];
        const int from = f.fd[side], to = f.fd[1 - side];
        w.kernel = f.inMap[side];
        if (!w.kernel) {
            w.copy = std::make_unique<relay::Direction>(from, to, true, kCopyBuffer);
            continue;
        }
        // Wakes the program for what waited in the queue (it takes the socket's lock, so no
        // verdict of the socket is still running once it returns); what it kept comes back here.
        std::uint8_t kept[4096];
        const ssize_t n = ::recv(from, kept, sizeof kept, MSG_DONTWAIT);
        if (n > 0) {
            w.buf.assign(kept, kept + n);
            w.buf.resize(kCopyBuffer);
            w.end = static_cast<std::size_t>(n);
        }
    }
}

void SocketSplicer::Impl::watch(std::uint64_t id, Flow& f) {
    // What each socket is watched for: the end of a way the kernel carries from it; bytes and room
    // for a way copied here; errors always, while a way into it is still open. A socket with
    // nothing left to give or take is watched no more: its hang-up would wake the loop for nothing.
    std::uint32_t want[2] = {0, 0};
    bool needed[2] = {false, false};
    for (int side = 0; side < 2; ++side) {
        const Way& w = f.way[side];
        const int other = 1 - side;
        if (w.shut) continue;
        needed[other] = true;
        if (w.kernel) {
            // Kept bytes are readable (EPOLLIN); once the source has ended it reads as readable for
            // good, so the rest is looked at by the clock.
            if (!w.ended) {
                want[side] |= EPOLLRDHUP;
                if (w.start == w.end) want[side] |= EPOLLIN;
                needed[side] = true;
            }
            if (w.start < w.end && w.checked) want[other] |= EPOLLOUT;
        } else {
            if (!w.copy->eof) needed[side] = true;
            if (w.copy->roomToRead() && !w.copy->eof) want[side] |= EPOLLIN | EPOLLRDHUP;
            if (w.copy->pending()) want[other] |= EPOLLOUT;
        }
    }
    watchFor(id, f, want, needed);
}

// Each socket watched for `want` (errors and hang-ups always) where `needed`, else not at all.
void SocketSplicer::Impl::watchFor(std::uint64_t id, Flow& f, const std::uint32_t (&want)[2], const bool (&needed)[2]) {
    for (int side = 0; side < 2; ++side) {
        epoll_event ev{};
        ev.events = want[side];
        ev.data.u64 = (id << 1) | static_cast<std::uint64_t>(side);
        if (needed[side] && !f.watched[side]) {
            if (::epoll_ctl(epoll, EPOLL_CTL_ADD, f.fd[side], &ev) == 0) {
                f.watched[side] = true;
                f.events[side] = want[side];
            }
        } else if (needed[side] && f.events[side] != want[side]) {
            if (::epoll_ctl(epoll, EPOLL_CTL_MOD, f.fd[side], &ev) == 0) f.events[side] = want[side];
        } else if (!needed[side] && f.watched[side]) {
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, f.fd[side], nullptr);
            f.watched[side] = false;
        }
    }
}

int SocketSplicer::Impl::advanceWay(Flow& f, int from) {
    Way& w = f.way[from];
    const int src = f.fd[from], dst = f.fd[1 - from];
    if (w.shut) return 0;
    if (!w.kernel) {
        for (;;) {
            bool moved = false;
            if (int err = relay::step(*w.copy, &moved)) return err;
            if (!moved) break;
        }
        w.shut = w.copy->shut;
        return 0;
    }
    // Kept bytes, read and copied on; a batch is written only once the kernel has sent every
    // byte it took before it (the program sends nothing on while kept bytes wait).
    for (;;) {
        if (w.start < w.end) {
            if (!w.checked) {
                const auto out = written(dst);
                if (!out) return EIO;
                if (*out - f.writtenBase[1 - from] < redirected(f.cookie[from]) + w.copied) {
                    w.lookAt = Clock::now() + w.look;
                    w.look = std::min(w.look * 2, kDrainLookMax);
                    return 0;
                }
                w.checked = true;
                w.lookAt.reset();
                w.look = std::chrono::milliseconds(1);
            }
            const ssize_t n = ::send(dst, w.buf.data() + w.start, w.end - w.start, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) return relay::retry(errno) ? 0 : errno;
            w.start += static_cast<std::size_t>(n);
            w.copied += static_cast<std::uint64_t>(n);
            publish(f, from);
            if (w.start < w.end) continue;
        }
        w.start = w.end = 0;
        w.checked = false;
        if (w.buf.empty()) {
            // Nothing kept so far (the usual case): a look costs no buffer.
            std::uint8_t probe;
            const ssize_t k = ::recv(src, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
            if (k < 0 && relay::retry(errno)) break;
            w.buf.resize(kCopyBuffer);
        }
        const ssize_t n = ::recv(src, w.buf.data(), w.buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            w.end = static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            w.ended = true;
            break;
        }
        if (relay::retry(errno)) break;
        return errno;
    }
    if (!w.ended) return 0;
    // The source has ended: its end is passed on once every byte it received (but the FIN) has
    // gone into the other socket's stream, which the kernel's redirect fills behind this process's
    // back. Until then the way is looked at again, soon.
    tcp_info in{};
    const auto out = written(dst);
    if (!tcpInfo(src, in) || !out) return EIO;
    // A reset can look like an end here: the kernel's reading of a joined socket may take the
    // error the reset left. An end (FIN) leaves the socket half open; closed while this process
    // has not yet ended the other way, it was reset.
    if (in.tcpi_state == kTcpClose && !f.way[1 - from].shut) return ECONNRESET;
    const std::uint64_t received = in.tcpi_bytes_received > 0 ? in.tcpi_bytes_received - 1 : 0;
    const std::uint64_t toSend = received > w.read ? received - w.read : 0;
    const std::uint64_t sent = *out - f.writtenBase[1 - from];
    if (sent >= toSend) {
        if (::shutdown(dst, SHUT_WR) != 0 && errno != ENOTCONN) return errno;
        w.shut = true;
        w.lookAt.reset();
        return 0;
    }
    w.lookAt = Clock::now() + w.look;
    w.look = std::min(w.look * 2, kDrainLookMax);
    return 0;
}

void SocketSplicer::Impl::finish(std::uint64_t id, int error, int failedSide) {
    auto it = flows.find(id);
    if (it == flows.end()) return;
    Flow& f = *it->second;
    for (int side = 0; side < 2; ++side) {
        if (f.watched[side]) ::epoll_ctl(epoll, EPOLL_CTL_DEL, f.fd[side], nullptr);
        // An error resets the other side instead of ending it cleanly.
        if (error && side != failedSide) {
            resetAndClose(f.fd[side]);
        } else {
            ::close(f.fd[side]);
        }
    }
    forget(f);
    const bool joined = f.joined;
    flows.erase(it);  // the hold goes with it
    std::lock_guard<std::mutex> g(mutex);
    if (carried > 0) --carried;
    if (joined && joinedCount > 0) --joinedCount;
}

// A carried flow's first look: what waits in its sockets moved, then the sockets watched.
void SocketSplicer::Impl::start(std::uint64_t id, Flow& f) {
    int error = 0;
    for (int side = 0; side < 2 && !error; ++side) error = advanceWay(f, side);
    // A flow may be over before it is watched at all (both ends came with its first bytes).
    if (error || (f.way[0].shut && f.way[1].shut)) {
        finish(id, error, -1);
    } else {
        watch(id, f);
    }
}

// A connecting flow, on its sockets' events or at its deadline. The client's bytes, its end (FIN)
// or its reset wait in its socket and go upstream, in that order, once the connection is made, as
// they would have reached the destination directly. A reset client's flow is given only a short
// while more for that (it holds a slot for nobody), then ends. The upstream says by its readiness
// to write that its connect has ended.
void SocketSplicer::Impl::stepConnect(std::uint64_t id, Flow& f, const std::array<std::uint32_t, 2>& events) {
    constexpr std::chrono::seconds kAfterReset{2};
    Flow::Connecting& c = *f.connecting;
    // Seen by the socket's state, not by its error, which stays for the carrying to find after
    // the client's bytes (and to pass on as a reset).
    tcp_info client{};
    if (!c.clientFailed && (events[0] & (EPOLLERR | EPOLLHUP)) && tcpInfo(f.fd[0], client) &&
        client.tcpi_state == kTcpClose) {
        c.clientFailed = true;
        c.deadline = std::min(c.deadline, Clock::now() + kAfterReset);
    }
    if (!c.made && events[1]) {
        const int result = connectResult(f.fd[1]);
        if (result != 0 && result != EINPROGRESS) {
            finish(id, result, 1);
            return;
        }
        if (result == 0) {
            c.made = true;
            if (!c.clientFailed) c.deadline = Clock::now() + c.timeout;
        }
    }
    if (c.made) {
        while (c.written < c.first.size()) {
            const ssize_t n =
                ::send(f.fd[1], c.first.data() + c.written, c.first.size() - c.written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && relay::retry(errno)) break;
            if (n < 0) {
                finish(id, errno, -1);
                return;
            }
            c.written += static_cast<std::size_t>(n);
        }
        if (c.written == c.first.size()) {
            connected(id, f);
            return;
        }
    }
    if (Clock::now() >= c.deadline) {
        finish(id, ETIMEDOUT, -1);
        return;
    }
    // The upstream for its connect or for room; the client for its errors only until one came
    // (what it sent waits in its socket).
    const std::uint32_t want[2] = {0, EPOLLOUT};
    const bool needed[2] = {!c.clientFailed, true};
    watchFor(id, f, want, needed);
}

// The upstream connection is made and the first bytes are in it: from here the flow is carried as
// carry() carries it, joined in the kernel where it can be, its sockets watched anew.
void SocketSplicer::Impl::connected(std::uint64_t id, Flow& f) {
    for (int side = 0; side < 2; ++side) {
        if (f.watched[side]) ::epoll_ctl(epoll, EPOLL_CTL_DEL, f.fd[side], nullptr);
        f.watched[side] = false;
        f.events[side] = 0;
    }
    const std::size_t clientRead = f.connecting->first.size();
    f.connecting.reset();
    join(f, clientRead);
    if (f.joined) {
        std::lock_guard<std::mutex> g(mutex);
        ++joinedCount;
    }
    start(id, f);
}

void SocketSplicer::Impl::adopt() {
    std::vector<std::unique_ptr<Flow>> taken;
    {
        std::lock_guard<std::mutex> g(mutex);
        taken.swap(incoming);
    }
    for (auto& f : taken) {
        const std::uint64_t id = nextId++;
        Flow& flow = *f;
        flows.emplace(id, std::move(f));
        if (flow.connecting) {
            stepConnect(id, flow, {0, 0});
        } else {
            start(id, flow);
        }
    }
}

void SocketSplicer::Impl::run() {
    dispatch::setCurrentThreadName("ne.splice");
    // A splice into a socket whose peer is gone raises SIGPIPE at the calling thread; blocked, the
    // call fails with EPIPE like every send.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::vector<epoll_event> events(256);
    for (;;) {
        // The soonest look at a flow: an ended way's, a connect's deadline. Rounded up, so that a
        // deadline is not looked at (and found not yet due) just before it.
        int timeout = -1;
        const auto now = Clock::now();
        for (const auto& [id, f] : flows) {
            const auto at = f->nextLook();
            if (!at) continue;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - now).count();
            const int ms = static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) {
            spliceLog().error(std::string("epoll_wait: ") + std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // What each flow's sockets reported, by flow.
        std::map<std::uint64_t, std::array<std::uint32_t, 2>> woken;
        bool adoptNow = false;
        for (int i = 0; i < std::max(n, 0); ++i) {
            if (events[i].data.u64 == kWake) {
                std::uint64_t count;
                [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
                adoptNow = true;
                continue;
            }
            const std::uint64_t id = events[i].data.u64 >> 1;
            woken[id][events[i].data.u64 & 1] |= events[i].events;
        }
        const auto later = Clock::now();
        for (const auto& [id, f] : flows) {
            const auto at = f->nextLook();
            if (at && *at <= later) woken[id];
        }
        for (auto& [id, ev] : woken) {
            auto it = flows.find(id);
            if (it == flows.end()) continue;
            Flow& f = *it->second;
            if (f.connecting) {
                stepConnect(id, f, ev);
                continue;
            }
            int error = 0, failed = -1;
            for (int side = 0; side < 2 && !error; ++side) {
                // A hang-up both ways matters only while this process still has bytes for the
                // socket: then it was a reset.
                const std::uint32_t seen = f.way[1 - side].shut ? ev[side] & ~EPOLLHUP : ev[side];
                if (const int err = failureOf(f.fd[side], seen)) {
                    error = err;
                    failed = side;
                }
                if (!error && (ev[side] & EPOLLRDHUP) && f.way[side].kernel) f.way[side].ended = true;
            }
            for (int side = 0; side < 2 && !error; ++side) {
                if (int err = advanceWay(f, side)) {
                    error = err;
                    failed = -1;
                }
            }
            if (error || (f.way[0].shut && f.way[1].shut)) {
                finish(id, error, failed);
                continue;
            }
            watch(id, f);
        }
        if (adoptNow) adopt();
        bool done;
        {
            std::lock_guard<std::mutex> g(mutex);
            done = released && flows.empty() && incoming.empty();
        }
        if (done) return;
    }
}

std::shared_ptr<SocketSplicer> SocketSplicer::create(std::size_t maxFlows, bool joinInKernel, std::string* error,
                                                     std::string* joinError) {
    auto fail = [&](const std::string& what, int err) -> std::shared_ptr<SocketSplicer> {
        if (error) *error = what + ": " + std::strerror(err);
        return nullptr;
    };
    auto impl = std::make_shared<Impl>();
    impl->maxFlows = std::min<std::size_t>(maxFlows, VELKO_SPLICE_MAX_SOCKETS / 2);
    if (joinInKernel) {
        // Without the map, flows are copied by the thread below.
        auto noMap = [&](const std::string& what, int err) {
            if (joinError) *joinError = what + ": " + std::strerror(err);
            if (impl->skel) socket_splice__destroy(impl->skel);
            impl->skel = nullptr;
        };
        impl->skel = socket_splice__open();
        if (!impl->skel) {
            noMap("open of the splice program", errno);
        } else if (int rc = socket_splice__load(impl->skel); rc != 0) {
            noMap("load of the splice program", -rc);
        } else {
            impl->socketsFd = bpf_map__fd(impl->skel->maps.velko_splice_sockets);
            impl->peersFd = bpf_map__fd(impl->skel->maps.velko_splice_peers);
            impl->progressFd = bpf_map__fd(impl->skel->maps.velko_splice_progress);
            // Attached to the map, not to any socket: it goes with the map, which goes with the
            // process.
            if (bpf_prog_attach(bpf_program__fd(impl->skel->progs.velko_splice_verdict), impl->socketsFd,
                                BPF_SK_SKB_STREAM_VERDICT, 0) != 0) {
                noMap("attach of the splice program to its map", errno);
            }
        }
    }
    impl->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->epoll < 0 || impl->wakeFd < 0) return fail("epoll", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWake;
    if (::epoll_ctl(impl->epoll, EPOLL_CTL_ADD, impl->wakeFd, &ev) != 0) return fail("epoll", errno);
    try {
        std::thread([impl] { impl->run(); }).detach();
    } catch (const std::exception&) {
        return fail("thread", EAGAIN);
    }
    return std::shared_ptr<SocketSplicer>(new SocketSplicer(impl));
}

SocketSplicer::~SocketSplicer() { release(); }

void SocketSplicer::release() {
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        impl_->released = true;
    }
    impl_->wake();
}

bool SocketSplicer::carry(int client, int upstream, std::size_t clientRead, std::shared_ptr<void> hold) {
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        if (impl_->released || impl_->carried >= impl_->maxFlows) return false;
        ++impl_->carried;
    }
    auto f = std::make_unique<Impl::Flow>();
    f->fd[0] = client;
    f->fd[1] = upstream;
    f->hold = std::move(hold);
    for (int fd : {client, upstream}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    impl_->join(*f, clientRead);
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        if (f->joined) ++impl_->joinedCount;
        impl_->incoming.push_back(std::move(f));
    }
    impl_->wake();
    return true;
}

bool SocketSplicer::connectAndCarry(int client, const sockaddr_storage& destination, std::uint32_t mark,
                                    std::chrono::milliseconds timeout, std::vector<std::uint8_t> first,
                                    std::shared_ptr<void> hold) {
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        if (impl_->released || impl_->carried >= impl_->maxFlows) return false;
        ++impl_->carried;
    }
    auto f = std::make_unique<Impl::Flow>();
    f->fd[0] = client;
    f->hold = std::move(hold);
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    Impl::Flow::Connecting c;
    c.timeout = timeout;
    c.first = std::move(first);
    const int upstream = beginConnect(destination, mark, &c.made);
    if (upstream < 0) {
        // Out of descriptors or buffers, or refused at once: the client learns it by a reset. Not
        // one error line per flow: a client can make thousands.
        spliceLog().debug(std::string("connect of a passed-on flow: ") + std::strerror(errno));
        resetAndClose(client);
        std::lock_guard<std::mutex> g(impl_->mutex);
        --impl_->carried;
        return true;  // the hold goes with the flow
    }
    f->fd[1] = upstream;
    c.deadline = Clock::now() + timeout;
    f->connecting = std::move(c);
    {
        std::lock_guard<std::mutex> g(impl_->mutex);
        impl_->incoming.push_back(std::move(f));
    }
    impl_->wake();
    return true;
}

std::size_t SocketSplicer::flows() const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    return impl_->carried;
}

bool SocketSplicer::joinsInKernel() const { return impl_->skel != nullptr; }

std::size_t SocketSplicer::joined() const {
    std::lock_guard<std::mutex> g(impl_->mutex);
    return impl_->joinedCount;
}

}  // namespace velko::platform::ne::linuxnet
