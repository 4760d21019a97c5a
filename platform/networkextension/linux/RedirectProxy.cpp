#include "RedirectProxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "ClientHello.hpp"
#include "OpenerJoin.hpp"
#include "OwnedNftTable.hpp"
#include "RedirectConntrack.hpp"
#include "RelayDirection.hpp"
#include "SocketSplice.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/Log.hpp"

// The original destination of a redirected connection (the kernel's netfilter headers clash with
// the C library's, so the two option numbers are stated here).
#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif
#ifndef IP6T_SO_ORIGINAL_DST
#define IP6T_SO_ORIGINAL_DST 80
#endif

namespace velko::platform::ne::linuxnet {

namespace {
using Clock = std::chrono::steady_clock;

const log::Logger& proxyLog() {
    static const log::Logger log("com.velko.platform.ne", "proxy");
    return log;
}

std::string addressText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    }
    return text;
}

std::uint16_t portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

socklen_t lengthOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Loopback, unspecified and link-local addresses are never redirected.
bool redirectable(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        const std::uint32_t v = ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
        return v != 0 && (v >> 24) != 127 && (v >> 16) != 0xA9FE;
    }
    if (a.ss_family == AF_INET6) {
        const in6_addr& v = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        return !IN6_IS_ADDR_LOOPBACK(&v) && !IN6_IS_ADDR_UNSPECIFIED(&v) && !IN6_IS_ADDR_LINKLOCAL(&v) &&
               !IN6_IS_ADDR_V4MAPPED(&v);
    }
    return false;
}

std::vector<sockaddr_storage> systemResolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<sockaddr_storage> out;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        sockaddr_storage s{};
        std::memcpy(&s, p->ai_addr, std::min<std::size_t>(p->ai_addrlen, sizeof s));
        out.push_back(s);
    }
    ::freeaddrinfo(res);
    return out;
}

int listenOn(int family, std::uint16_t* port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage a{};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(a);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
    }
    socklen_t len = lengthOf(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = portOf(a);
    return fd;
}

bool originalDestination(int fd, int family, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    socklen_t len = sizeof out;
    if (family == AF_INET) return ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &out, &len) == 0;
    return ::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &out, &len) == 0;
}

constexpr std::size_t kMaxFlows = 2048;

void resetAndClose(int fd) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}
}  // namespace

// --- Upstream and the byte pump -----------------------------------------------------------------

void keepAlive(int fd) {
    // An idle flow whose path has died ends after about two minutes instead of never.
    const int on = 1, idle = 60, interval = 10, count = 6;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

int connectUpstream(const sockaddr_storage& destination, std::uint32_t mark, std::chrono::milliseconds timeout) {
    const int fd = ::socket(destination.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    auto fail = [fd](int err) {
        ::close(fd);
        errno = err;
        return -1;
    };
    // Unmarked, the connection would be redirected back to this process.
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return fail(errno);
    keepAlive(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), lengthOf(destination)) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
        // Bounded: the client's own connect has long succeeded, and waits on this one.
        const auto until = Clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return fail(ETIMEDOUT);
            pollfd p{fd, POLLOUT, 0};
            const int pr = ::poll(&p, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR) continue;
            if (pr < 0) return fail(errno);
            if (pr == 0) return fail(ETIMEDOUT);
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno);
            if (err != 0) return fail(err);
            break;
        }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

using relay::Direction;
using relay::step;

namespace {
// The error that ended a connection the kernel has closed, or 0 while it lives or once it has
// ended cleanly. A clean end closes the socket too: once this process has ended its sending into
// it (`endSent`) and its peer's end has come, the kernel closes it (a time-wait entry of the
// kernel's own keeps the connection's last wait), even while bytes it received still wait here to
// be read. Closed before this process ended its sending, it was reset or timed out, whether or
// not its error is still there to read.
int deadConnection(int fd, bool endSent) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    if (info.tcpi_state != TCP_CLOSE) return 0;
    int err = 0;
    len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return err;
    return endSent ? 0 : ECONNRESET;
}
}  // namespace

int relayBothWays(int a, int b, std::span<const std::uint8_t> first, bool splice,
                  std::chrono::milliseconds livenessLook) {
    constexpr std::size_t kBuffer = 256 * 1024;
    Direction ab(a, b, splice, kBuffer);
    Direction ba(b, a, splice, kBuffer);
    ab.head.assign(first.begin(), first.end());
    const int flagsA = ::fcntl(a, F_GETFL), flagsB = ::fcntl(b, F_GETFL);
    ::fcntl(a, F_SETFL, flagsA | O_NONBLOCK);
    ::fcntl(b, F_SETFL, flagsB | O_NONBLOCK);
    int error = 0;
    while (!(ab.shut && ba.shut)) {
        bool moved = false;
        if ((error = step(ab, &moved)) || (error = step(ba, &moved))) break;
        if (moved) continue;
        pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
        auto want = [](const Direction& d, short& fromEvents, short& toEvents) {
            if (d.pending()) toEvents |= POLLOUT;
            if (d.roomToRead() && !d.eof) fromEvents |= POLLIN;
        };
        want(ab, fds[0].events, fds[1].events);
        want(ba, fds[1].events, fds[0].events);
        for (auto& f : fds)
            if (f.events == 0) f.fd = -1;  // a hung-up end nothing waits on must not wake the loop
        const int n = ::poll(fds, 2, static_cast<int>(livenessLook.count()));
        if (n < 0 && errno != EINTR) {
            error = errno;
            break;
        }
        // An end that nothing waits on can still have died (keepalive found its peer gone, or a
        // reset came): the flow ends instead of waiting on the other end for ever.
        if (n == 0 && ((error = deadConnection(a, ba.shut)) || (error = deadConnection(b, ab.shut)))) break;
    }
    if (flagsA >= 0) ::fcntl(a, F_SETFL, flagsA);
    if (flagsB >= 0) ::fcntl(b, F_SETFL, flagsB);
    return error;
}

// --- RedirectProxy -----------------------------------------------------------------------------

struct RedirectProxy::State : std::enable_shared_from_this<RedirectProxy::State> {
    std::weak_ptr<TransparentProxyProvider> provider_;
    RedirectProxyOptions options;
    int listen4 = -1, listen6 = -1;
    std::uint16_t port4 = 0, port6 = 0;
    int stopEvent = -1;  // readable once the proxy stops

    ~State() {
        for (int fd : {listen4, listen6, stopEvent, reserve, intakePoll})
            if (fd >= 0) ::close(fd);
    }

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<OpenerJoin> join;
    std::unique_ptr<OwnedNftTable> table;
    // The redirect's translations once it is stopped, held by every flow carried.
    std::shared_ptr<RedirectDrain> drain = std::make_shared<RedirectDrain>();
    std::vector<std::string> hosts;
    struct Seen {
        sockaddr_storage address;
        Clock::time_point last;
    };
    std::map<std::string, Seen> seen;  // by address text
    bool refreshWanted = false;
    bool stopped = false;
    bool resolving = false;  // the resolver thread runs
    // The intake thread has let go of the listeners (once stopped, the kernel's queue drained).
    bool listening = false;
    std::condition_variable listenersClosed;
    std::thread::id intakeThread;

    // Flows carried now, in all and by the opener's user (kNoUser: no opener known).
    static constexpr std::uint32_t kNoUser = 0xfffffffeu;
    std::size_t flows = 0;
    std::map<std::uint32_t, std::size_t> flowsByUser;
    std::size_t limitsSet = 0;       // the capacity last handed to the join
    std::size_t tableLimitsSet = 0;  // ... and to the redirect table
    ProxyCounts counts;
    int reserve = -1;  // a descriptor kept free, to take a connection off the queue when none is left
    // Carries passed-on flows in the kernel; none where the socket map could not be made.
    std::shared_ptr<SocketSplicer> splicer;

    // A slot for one flow: held for its life, given back by its destructor.
    struct Slot {
        std::weak_ptr<State> state;
        std::uint32_t user;
        std::shared_ptr<RedirectDrain> drain;
        ~Slot() {
            // Before the flow stops counting: a flow no longer carried has lost its entry.
            drain->flowEnded();
            if (auto s = state.lock()) s->release(user);
        }
    };
    std::size_t capacity() const;
    // A slot for a new flow of `user`, or nothing when the proxy carries all it can of theirs.
    std::shared_ptr<Slot> claim(std::uint32_t user);
    void release(std::uint32_t user);
    // Hands the bounds in force to the join (mutex held), so that the kernel sends connections
    // beyond them past the redirect before they ever reach this process.
    void updateLimits();
    void shortOfDescriptors(int lfd);
    // Tells the join the proxy lives (at most every 0.4 s): a proxy that stops telling it (the
    // extension stopped or hung) has the kernel send new connections past the redirect.
    void beat();
    Clock::time_point lastBeat{};

    // The intake: one thread accepts every redirected connection, reads the ClientHellos of all
    // of them as their bytes come (epoll, each within the hello deadline) and hands each flow on.
    struct Hello {
        int fd = -1;
        sockaddr_storage destination{};
        std::optional<Opener> opener;
        std::shared_ptr<Slot> slot;
        Bytes got;
        Clock::time_point until;
    };
    int intakePoll = -1;
    std::map<std::uint64_t, Hello> hellos;  // the intake thread's own, by id
    std::uint64_t nextHello = 0;  // set past the listeners' ids at the start
    void intakeLoop();
    void acceptAll(int lfd, int family, bool draining);
    void admit(int fd, int family);
    // Reads what the connection has; true once the hello is whole (or will never be).
    bool readHello(Hello& h);
    void helloDone(std::uint64_t id);
    // Makes the flow and offers it to the provider (toProvider), or passes it on unread.
    void offer(Hello h, bool toProvider);
    void passOn(const std::shared_ptr<SocketTCPFlow>& flow, const sockaddr_storage& destination, bool splice,
                std::shared_ptr<Slot> slot = nullptr);
    // A passed-on flow on a thread of its own, where the watching thread cannot take it.
    void relayOnThread(const std::shared_ptr<SocketTCPFlow>& flow, const LentSocket& lent,
                       const sockaddr_storage& destination, bool splice);
    void resolveLoop();
    void refresh();
};

void RedirectProxy::State::beat() {
    std::lock_guard<std::mutex> g(mutex);
    const auto now = Clock::now();
    if (now - lastBeat < std::chrono::milliseconds(400)) return;
    lastBeat = now;
    if (join) join->beat();
    // The table's redirect, for every process (the join sees only the watched cgroup's).
    if (table) (void)table->alive(nullptr);
}

namespace {
// The intake's epoll ids below the first connection's.
constexpr std::uint64_t kListen4 = 0, kListen6 = 1, kStop = 2, kFirstHello = 16;
// A listener's queue is taken in batches of at most this many, so that hellos already accepted
// are read between them.
constexpr int kAcceptBatch = 64;

void setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}
}  // namespace

void RedirectProxy::State::intakeLoop() {
    dispatch::setCurrentThreadName("ne.redirect");
    {
        std::lock_guard<std::mutex> g(mutex);
        intakeThread = std::this_thread::get_id();
    }
    bool stopping = false;
    std::vector<epoll_event> events(128);
    for (;;) {
        beat();
        // The soonest hello deadline; at least every 0.5 s the loop says it lives and follows a
        // change of the descriptor limit.
        int timeout = 500;
        const auto now = Clock::now();
        for (const auto& [id, h] : hellos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(h.until - now).count() + 1;
            timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(0, left)));
        }
        const int n = ::epoll_wait(intakePoll, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) {
            proxyLog().error(std::string("redirect intake: epoll_wait: ") + std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (n == 0) {
            std::lock_guard<std::mutex> g(mutex);
            updateLimits();
        }
        for (int i = 0; i < std::max(n, 0); ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kListen4) {
                acceptAll(listen4, AF_INET, false);
            } else if (id == kListen6) {
                acceptAll(listen6, AF_INET6, false);
            } else if (id == kStop) {
                stopping = true;
            } else {
                auto it = hellos.find(id);
                if (it != hellos.end() && readHello(it->second)) helloDone(id);
            }
        }
        const auto later = Clock::now();
        std::vector<std::uint64_t> due;
        for (const auto& [id, h] : hellos)
            if (h.until <= later) due.push_back(id);
        for (auto id : due) helloDone(id);

        if (stopping && listening) {
            // The redirect is gone: what the kernel had already queued is taken and goes on to
            // its destination; then nothing more can come.
            acceptAll(listen4, AF_INET, true);
            if (listen6 >= 0) acceptAll(listen6, AF_INET6, true);
            std::lock_guard<std::mutex> g(mutex);
            for (int* fd : {&listen4, &listen6}) {
                if (*fd >= 0) ::close(*fd);
                *fd = -1;
            }
            listening = false;
            listenersClosed.notify_all();
        }
        if (stopping && hellos.empty()) return;
    }
}

void RedirectProxy::State::acceptAll(int lfd, int family, bool draining) {
    for (int taken = 0; draining || taken < kAcceptBatch; ++taken) {
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            // No failure of one flow (an allocation) ends the process. admit owns the descriptor
            // from here, and has closed it (or handed it to a flow) by the time anything throws.
            try {
                admit(fd, family);
            } catch (const std::exception& e) {
                proxyLog().error(std::string("redirected flow dropped: ") + e.what());
            }
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Waiting would leave the queue to fill while its connections hang: one is reset, and
            // the listener, still readable, brings the loop back for the rest.
            shortOfDescriptors(lfd);
            return;
        }
        return;  // the queue is empty
    }
}

void RedirectProxy::State::admit(int fd, int family) {
    Hello h;
    h.fd = fd;
    try {
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        // A connection made to the listener itself, not redirected to it, has no destination of
        // its own (its "original" one is the listener): passing it on would connect to this
        // process again.
        if (!originalDestination(fd, family, h.destination) || !redirectable(h.destination) ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
            ::close(fd);
            return;
        }
        std::shared_ptr<OpenerJoin> joiner;
        {
            std::lock_guard<std::mutex> g(mutex);
            joiner = join;
        }
        if (joiner) h.opener = joiner->take(peer, h.destination);
        h.slot = claim(h.opener ? static_cast<std::uint32_t>(h.opener->uid) : kNoUser);
        h.until = Clock::now() + options.helloDeadline;
    } catch (const std::exception&) {
        resetAndClose(fd);
        throw;
    }
    if (!h.slot) {
        // Beyond what the proxy carries: passed on at once, unread, as if never redirected.
        offer(std::move(h), false);
        return;
    }
    // The hello has often come with the connection: read before waiting for it.
    if (readHello(h)) {
        offer(std::move(h), true);
        return;
    }
    const std::uint64_t id = nextHello++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(intakePoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        // Not watched (no memory): offered with what it sent so far rather than left waiting.
        offer(std::move(h), true);
        return;
    }
    try {
        hellos.emplace(id, std::move(h));
    } catch (const std::exception&) {
        resetAndClose(fd);  // closing it takes it out of the epoll set too
        throw;
    }
}

bool RedirectProxy::State::readHello(Hello& h) {
    for (;;) {
        if (scanClientHello(h.got, options.helloBound).state != HelloState::incomplete) return true;
        if (h.got.size() >= options.helloBound) return true;
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(h.fd, buf, std::min(sizeof buf, options.helloBound - h.got.size()), MSG_DONTWAIT);
        if (n > 0) {
            h.got.insert(h.got.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        return true;  // ended or failed: what came is all there is
    }
}

void RedirectProxy::State::helloDone(std::uint64_t id) {
    auto it = hellos.find(id);
    if (it == hellos.end()) return;
    Hello h = std::move(it->second);
    hellos.erase(it);
    ::epoll_ctl(intakePoll, EPOLL_CTL_DEL, h.fd, nullptr);
    try {
        offer(std::move(h), true);
    } catch (const std::exception& e) {
        proxyLog().error(std::string("redirected flow dropped: ") + e.what());
    }
}

void RedirectProxy::State::offer(Hello h, bool toProvider) {
    // The flow's socket blocks again, as every flow's does once handed on.
    setBlocking(h.fd, true);
    std::shared_ptr<SocketTCPFlow> flow;
    std::optional<std::string> name;
    try {
        if (toProvider) name = clientHelloServerName(h.got);
        flow = SocketTCPFlow::create(h.fd, std::move(h.got));
    } catch (const std::exception&) {
        // No memory for the flow: the client learns at once.
        resetAndClose(h.fd);
        std::lock_guard<std::mutex> g(mutex);
        ++counts.refused;
        return;
    }
    // From here the flow owns the descriptor.
    if (!toProvider) {
        passOn(flow, h.destination, false);
        return;
    }
    if (h.opener) flow->sourceAppAuditToken = makeAuditToken(h.opener->pid, static_cast<std::int32_t>(h.opener->pidVersion));
    flow->remoteEndpoint = HostEndpoint{addressText(h.destination), std::to_string(portOf(h.destination))};
    // Every redirected flow's address is a claimed one; without a name the provider still sees it.
    flow->remoteAddressClaimed = true;
    if (name) flow->remoteHostname = *name;

    bool running;
    {
        std::lock_guard<std::mutex> g(mutex);
        running = !stopped;
    }
    auto provider = provider_.lock();
    // The provider holds the flow for as long as it carries it; the slot goes with the last hold.
    std::shared_ptr<SocketTCPFlow> held(flow.get(), [flow, slot = h.slot](SocketTCPFlow*) mutable {
        flow.reset();
        slot.reset();
    });
    if (running && provider && provider->offerFlow(held)) return;
    passOn(held, h.destination, options.spliceSockets, h.slot);
}

std::size_t RedirectProxy::State::capacity() const {
    if (options.maxFlows) return options.maxFlows;
    // Six descriptors at most per flow (the connection, the upstream one, two pipes), some kept
    // for everything else; as many threads as a few per flow.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
    const std::uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? 1u << 20 : limit.rlim_cur;
    const std::uint64_t byDescriptors = soft > 96 ? (soft - 64) / 6 : 4;
    return static_cast<std::size_t>(std::min<std::uint64_t>(byDescriptors, kMaxFlows));
}

std::shared_ptr<RedirectProxy::State::Slot> RedirectProxy::State::claim(std::uint32_t user) {
    std::lock_guard<std::mutex> g(mutex);
    updateLimits();
    const std::size_t cap = capacity();
    const std::size_t perUser = std::max<std::size_t>(1, cap / 2);
    auto it = flowsByUser.find(user);
    const std::size_t mine = it == flowsByUser.end() ? 0 : it->second;
    if (flows >= cap || mine >= perUser) {
        ++counts.overBound;
        return nullptr;
    }
    ++flows;
    ++flowsByUser[user];
    auto slot = std::make_shared<Slot>();
    slot->state = weak_from_this();
    slot->user = user;
    slot->drain = drain;
    return slot;
}

void RedirectProxy::State::release(std::uint32_t user) {
    std::lock_guard<std::mutex> g(mutex);
    if (flows > 0) --flows;
    auto it = flowsByUser.find(user);
    if (it != flowsByUser.end() && --it->second == 0) flowsByUser.erase(it);
}

void RedirectProxy::State::updateLimits() {
    const std::size_t cap = capacity();
    // The table's bounds hold for every process (the join's, for the watched cgroup's only).
    if (table && cap != tableLimitsSet) {
        std::string error;
        if (table->setBounds(std::max<std::size_t>(1, cap / 2), cap, &error)) {
            tableLimitsSet = cap;
        } else {
            proxyLog().error("redirect table: bounds not set: " + error);
        }
    }
    if (!join || cap == limitsSet) return;
    // The kernel's count is of connections still open at the client, a little ahead of the
    // flows carried here: it holds the same bounds.
    if (join->setLimits(std::max<std::size_t>(1, cap / 2), cap)) {
        limitsSet = cap;
        proxyLog().info("redirected flows bounded at " + std::to_string(cap) + ", " +
                        std::to_string(std::max<std::size_t>(1, cap / 2)) + " for one user");
    } else {
        proxyLog().error("opener join: bounds not set");
    }
}

void RedirectProxy::State::shortOfDescriptors(int lfd) {
    // The descriptor kept in reserve takes the first connection off the queue, which is reset at
    // once: it would wait for ever behind the shortage.
    if (reserve >= 0) {
        ::close(reserve);
        reserve = -1;
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            resetAndClose(fd);
            std::lock_guard<std::mutex> g(mutex);
            ++counts.refused;
        }
        reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (reserve < 0) {
        reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void RedirectProxy::State::passOn(const std::shared_ptr<SocketTCPFlow>& flow, const sockaddr_storage& destination,
                                  bool splice, std::shared_ptr<Slot> slot) {
    auto lent = flow->lendSocket();
    if (!lent) {
        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(Error{ECONNRESET, "flow not lendable"});
        return;
    }
    keepAlive(lent->fd);
    if (splicer) {
        // The watching thread connects to the destination and carries the flow from then on, on a
        // descriptor of its own; the flow (and its own descriptor) goes.
        const int client = ::fcntl(lent->fd, F_DUPFD_CLOEXEC, 0);
        if (client < 0) {
            const int err = errno;
            flow->closeReadWithError(std::nullopt);
            flow->closeWriteWithError(Error{err, std::strerror(err)});
            std::lock_guard<std::mutex> g(mutex);
            ++counts.refused;
            return;
        }
        if (splicer->connectAndCarry(client, destination, options.exemptMark, options.upstreamConnectTimeout,
                                     lent->already, slot)) {
            return;
        }
        ::close(client);  // it carries all it may: this one has a thread of its own
    }
    auto self = shared_from_this();
    try {
        dispatch::detachThread("ne.redirect.pass", [self, flow, destination, splice, lent = std::move(*lent)] {
            self->relayOnThread(flow, lent, destination, splice);
        });
    } catch (const std::exception&) {
        // No thread for it: the client is reset at once rather than left waiting.
        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(Error{EAGAIN, "no thread"});
        std::lock_guard<std::mutex> g(mutex);
        ++counts.refused;
    }
}

void RedirectProxy::State::relayOnThread(const std::shared_ptr<SocketTCPFlow>& flow, const LentSocket& lent,
                                         const sockaddr_storage& destination, bool splice) {
    // A splice into a socket whose peer is gone raises SIGPIPE at the calling thread; blocked, the
    // call fails with EPIPE like every send.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int up = connectUpstream(destination, options.exemptMark, options.upstreamConnectTimeout);
    if (up < 0) {
        // The client learns at once, by a reset, that its destination cannot be reached.
        const int err = errno;
        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(Error{err, std::strerror(err)});
        return;
    }
    const int err = relayBothWays(lent.fd, up, lent.already, splice);
    if (err) {
        linger reset{1, 0};
        ::setsockopt(up, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(up);
    flow->closeReadWithError(std::nullopt);
    flow->closeWriteWithError(err ? std::optional<Error>(Error{err, std::strerror(err)}) : std::nullopt);
}

void RedirectProxy::State::refresh() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> g(mutex);
        names = hosts;
    }
    // All names at once: one slow name holds up no other.
    std::vector<std::future<std::vector<sockaddr_storage>>> answers;
    for (const auto& host : names) {
        auto resolve = [this, host] { return options.resolve ? options.resolve(host) : systemResolve(host); };
        try {
            answers.push_back(std::async(std::launch::async, resolve));
        } catch (const std::exception&) {
            answers.push_back(std::async(std::launch::deferred, resolve));  // no thread: here, in turn
        }
    }
    std::map<std::string, Seen> found;
    for (auto& answer : answers) {
        const auto addresses = answer.get();
        const auto now = Clock::now();
        for (const auto& a : addresses) {
            if (redirectable(a)) found[addressText(a)] = Seen{a, now};
        }
    }
    const auto now = Clock::now();
    std::lock_guard<std::mutex> g(mutex);
    if (stopped || !table) return;
    for (auto& [text, s] : found) seen[text] = s;
    std::vector<in_addr> v4;
    std::vector<in6_addr> v6;
    for (auto it = seen.begin(); it != seen.end();) {
        if (now - it->second.last > options.keep) {
            it = seen.erase(it);
            continue;
        }
        const auto& a = it->second.address;
        if (a.ss_family == AF_INET) v4.push_back(reinterpret_cast<const sockaddr_in&>(a).sin_addr);
        if (a.ss_family == AF_INET6 && port6) v6.push_back(reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
        ++it;
    }
    // The join records a new address's connections before the table redirects them, and an
    // address's no longer once the table has let it go.
    if (join && !join->add(v4, v6)) proxyLog().error("opener join: claimed addresses not all added");
    std::string error;
    if (!table->setAddresses(v4, v6, &error)) {
        proxyLog().error("claimed addresses not updated: " + error);
    }
    if (join && !join->set(v4, v6)) proxyLog().error("opener join: claimed addresses not all replaced");
}

void RedirectProxy::State::resolveLoop() {
    dispatch::setCurrentThreadName("ne.redirect.dns");
    std::unique_lock<std::mutex> l(mutex);
    while (!stopped) {
        refreshWanted = false;
        l.unlock();
        refresh();
        l.lock();
        wake.wait_for(l, options.refresh, [&] { return stopped || refreshWanted; });
    }
}

std::shared_ptr<RedirectProxy> RedirectProxy::create(std::weak_ptr<TransparentProxyProvider> provider,
                                                     RedirectProxyOptions options, std::string* error) {
    auto state = std::make_shared<State>();
    state->provider_ = std::move(provider);
    state->options = std::move(options);
    state->stopEvent = ::eventfd(0, EFD_CLOEXEC);
    state->listen4 = listenOn(AF_INET, &state->port4);
    if (state->listen4 < 0 || state->stopEvent < 0) {
        if (error) *error = std::string("no loopback listener: ") + std::strerror(errno);
        return nullptr;
    }
    // Without IPv6 loopback, IPv6 connections are simply not redirected.
    state->listen6 = listenOn(AF_INET6, &state->port6);
    std::string joinError;
    state->join = OpenerJoin::attach(state->options.cgroupPath, 443, &joinError, state->options.exemptMark);
    state->reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (state->options.watchSockets) {
        std::string watchError, joinError;
        // Room for every flow the proxy carries and as many again passed on beyond its bound.
        state->splicer = SocketSplicer::create(2 * kMaxFlows, state->options.joinSockets, &watchError, &joinError);
        if (!state->splicer) {
            proxyLog().error("passed-on flows relayed by a thread each, their watching thread not made: " + watchError);
        } else if (state->options.joinSockets && !state->splicer->joinsInKernel()) {
            proxyLog().error("passed-on flows copied by one thread, the kernel's socket map not made: " + joinError);
        } else {
            proxyLog().info(state->splicer->joinsInKernel() ? "passed-on flows joined in the kernel (socket map)"
                                                            : "passed-on flows copied by one thread");
        }
    }
    if (!state->join) {
        proxyLog().error("redirected flows carry no opener: " + joinError);
    }
    state->intakePoll = ::epoll_create1(EPOLL_CLOEXEC);
    state->nextHello = kFirstHello;
    auto watchFd = [&](int fd, std::uint64_t id) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        return fd < 0 || ::epoll_ctl(state->intakePoll, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    for (int fd : {state->listen4, state->listen6})
        if (fd >= 0) setBlocking(fd, false);
    if (state->intakePoll < 0 || !watchFd(state->listen4, kListen4) || !watchFd(state->listen6, kListen6) ||
        !watchFd(state->stopEvent, kStop)) {
        if (error) *error = std::string("no epoll for the listeners: ") + std::strerror(errno);
        return nullptr;
    }
    // The intake keeps the state (not the proxy) alive: a stopped proxy's accepted flows go on.
    state->listening = true;
    try {
        std::thread([state] { state->intakeLoop(); }).detach();
    } catch (const std::exception&) {
        if (error) *error = "no thread for the listeners";
        return nullptr;
    }
    return std::shared_ptr<RedirectProxy>(new RedirectProxy(std::move(state)));
}

RedirectProxy::~RedirectProxy() { stop(); }

std::optional<Error> RedirectProxy::apply(const TransparentProxyNetworkSettings& settings) {
    std::vector<std::string> hosts;
    for (const auto& r : settings.includedNetworkRules) {
        if (r.direction == NetworkRule::Direction::inbound || r.protocol == NetworkRule::Protocol::udp) continue;
        if (r.remoteHost.empty()) continue;
        if (r.remotePort != "443") {
            proxyLog().error("rule for " + r.remoteHost + " port " + r.remotePort + " not redirected (443 only)");
            continue;
        }
        hosts.push_back(r.remoteHost);
    }
    auto& s = *state_;
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.stopped) return Error{ESHUTDOWN, "proxy stopped"};
    if (!s.table) {
        RedirectSpec spec;
        spec.tableName = s.options.tableName;
        spec.listenPort4 = s.port4;
        spec.listenPort6 = s.listen6 >= 0 ? s.port6 : 0;
        spec.exemptMark = s.options.exemptMark;
        spec.liveFor = std::chrono::milliseconds(3000);  // as long as the join waits to hear from it
        std::string error;
        s.table = OwnedNftTable::create(spec, &error);
        if (!s.table) return Error{EPERM, "redirect table not made: " + error};
        s.tableLimitsSet = 0;
        s.updateLimits();
    }
    s.hosts = std::move(hosts);
    s.refreshWanted = true;
    if (!s.resolving) {
        // The resolver may be slow (an unreachable name server): it keeps the state alive by
        // itself, and a stop never waits for it.
        s.resolving = true;
        std::thread([st = state_] { st->resolveLoop(); }).detach();
    } else {
        s.wake.notify_all();
    }
    return std::nullopt;
}

void RedirectProxy::stop() {
    auto& s = *state_;
    std::unique_ptr<OwnedNftTable> table;
    std::shared_ptr<OpenerJoin> join;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        if (s.stopped) return;
        s.stopped = true;
        table = std::move(s.table);
        join = std::move(s.join);
    }
    s.wake.notify_all();
    s.drain->retire(std::move(table));  // new connections go their own way from here on
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(s.stopEvent, &one, sizeof one);
    // The intake takes what the kernel had queued and closes the listeners. It may be handing a
    // flow to a provider that is stopping too (and calls this): the wait is bounded.
    std::unique_lock<std::mutex> l(s.mutex);
    if (s.intakeThread == std::this_thread::get_id()) return;  // it closes them once this returns
    if (!s.listenersClosed.wait_for(l, std::chrono::seconds(2), [&] { return !s.listening; })) {
        proxyLog().error("proxy stopped with its listeners still open: they close once the intake is free");
    }
}

std::vector<std::string> RedirectProxy::claimedAddresses() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    std::vector<std::string> out;
    if (!state_->table) return out;
    for (const auto& [text, s] : state_->seen) out.push_back(text);
    return out;
}

void RedirectProxy::refreshNow() { state_->refresh(); }

ProxyCounts RedirectProxy::counts() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    ProxyCounts c = state_->counts;
    c.carried = state_->flows;
    c.capacity = state_->capacity();
    c.bypassed = state_->join ? state_->join->bypassedCount() : 0;
    if (state_->table) c.bypassed += state_->table->pastBoundCount();
    c.unheard = state_->join ? state_->join->unheardCount() : 0;
    if (state_->table) c.unheard += state_->table->unheardCount();
    c.unjoined = state_->join ? state_->join->unjoinedCount() : 0;
    return c;
}

std::size_t RedirectProxy::watchedFlows() const { return state_->splicer ? state_->splicer->flows() : 0; }

std::size_t RedirectProxy::joinedFlows() const { return state_->splicer ? state_->splicer->joined() : 0; }

bool RedirectProxy::joinAttached() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->join != nullptr;
}

}  // namespace velko::platform::ne::linuxnet
