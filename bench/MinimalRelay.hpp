// The least a relay through a process can do for a redirected flow, for the network benchmarks to
// measure the proxy against: one thread that accepts each redirected connection in turn, asks the
// kernel for its original destination, connects there (marked, so that the connection is not
// redirected again) and carries its bytes, first the client's to their end, then the
// destination's to theirs. No ClientHello is read, no provider asked, no opener joined, nothing
// watched with poll or epoll: what it costs is what any user-space relay pays on this kernel,
// the redirect, the second connection and the bytes' way out of and into the kernel once more.
//
// It carries only flows that speak one way at a time (the benchmarks' client speaks, ends and
// then waits for the destination's end; their sink sends nothing), which a real relay cannot
// assume: a floor, not a proxy.
//
// The redirect is the proxy's own table (OwnedNftTable) with the same settings as the proxy gives
// it (its exempt mark, its liveness time kept alive, its bounds), made to point at this relay.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OwnedNftTable.hpp"
#include "RedirectProxy.hpp"

#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif

namespace velko::bench {

class MinimalRelay {
public:
    // How the client's bytes cross this process: read into a buffer and written out, or spliced
    // through a pipe (the kernel moves the pages).
    enum class Carry { copying, splice };

    // Listens on loopback and redirects connections to `claimed` port 443 to itself, with a table
    // named `tableName`. A relay that cannot be made says why in `error` (ok() false).
    MinimalRelay(Carry carry, const char* claimed, const std::string& tableName) : carry_(carry) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 1024) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            error = std::string("relay listener not made: ") + std::strerror(errno);
            return;
        }
        platform::ne::linuxnet::RedirectSpec spec;
        spec.tableName = tableName;
        spec.listenPort4 = ntohs(a.sin_port);
        // The proxy redirects IPv6 too; the rule stays, so that every IPv4 connection passes the
        // same chain as it does with the proxy (no IPv6 connection is made here).
        spec.listenPort6 = spec.listenPort4;
        spec.exemptMark = mark_;
        spec.liveFor = std::chrono::milliseconds(3000);  // as the proxy makes its table
        std::string failed;
        table_ = platform::ne::linuxnet::OwnedNftTable::create(spec, &failed);
        in_addr address{};
        ::inet_pton(AF_INET, claimed, &address);
        const auto [perUser, total] = proxyBounds();
        if (!table_ || !table_->setBounds(perUser, total, &failed) || !table_->setAddresses({address}, {}, &failed)) {
            error = "relay's redirect not made: " + failed;
            table_.reset();
            return;
        }
        relay_ = std::thread([this] { relayLoop(); });
        keeper_ = std::thread([this] { keepAlive(); });
    }
    ~MinimalRelay() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            stopping_ = true;
            // A flow cut short (its benchmark stopped) must not hold the relay in a read.
            for (int fd : carried_) ::shutdown(fd, SHUT_RDWR);
        }
        wake_.notify_all();
        if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
        if (relay_.joinable()) relay_.join();
        if (keeper_.joinable()) keeper_.join();
        table_.reset();
        if (listen_ >= 0) ::close(listen_);
    }
    MinimalRelay(const MinimalRelay&) = delete;
    MinimalRelay& operator=(const MinimalRelay&) = delete;

    bool ok() const { return table_ != nullptr; }
    std::string error;

private:
    static constexpr std::size_t kBuffer = 256 * 1024;  // the proxy's buffer and pipe size

    // The bounds the proxy puts in its table at this process's descriptor limit (half of them for
    // one user): the table's bound chain counts every redirected connection.
    static std::pair<std::uint64_t, std::uint64_t> proxyBounds() {
        rlimit limit{};
        std::uint64_t cap = 64;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            const std::uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? 1u << 20 : limit.rlim_cur;
            cap = std::min<std::uint64_t>(soft > 96 ? (soft - 64) / 6 : 4, 2048);
        }
        return {std::max<std::uint64_t>(1, cap / 2), cap};
    }

    // The redirect holds while the relay says it lives, as the proxy's does.
    void keepAlive() {
        std::unique_lock<std::mutex> l(mutex_);
        while (!stopping_) {
            l.unlock();
            (void)table_->alive(nullptr);
            l.lock();
            wake_.wait_for(l, std::chrono::milliseconds(400), [&] { return stopping_; });
        }
    }

    void relayLoop() {
        // A write into a socket whose peer is gone fails with EPIPE instead of ending the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::vector<char> buf(kBuffer);
        while (true) {
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;  // the listener was shut down
            }
            const int up = connectToOriginal(client);
            if (up >= 0 && track(client, up)) {
                const bool carried = carry_ == Carry::splice ? spliceAll(client, up) : copyAll(client, up, buf);
                ::shutdown(up, SHUT_WR);
                if (carried) copyAll(up, client, buf);  // the destination's end (the sink sends nothing)
                untrack();
            }
            if (up >= 0) ::close(up);
            ::close(client);
        }
    }

    // The connection to where the client meant to go, or -1.
    int connectToOriginal(int client) const {
        sockaddr_in destination{};
        socklen_t len = sizeof destination;
        if (::getsockopt(client, SOL_IP, SO_ORIGINAL_DST, &destination, &len) != 0) return -1;
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (up < 0) return -1;
        if (::setsockopt(up, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) != 0 ||
            ::connect(up, reinterpret_cast<sockaddr*>(&destination), sizeof destination) != 0) {
            ::close(up);
            return -1;
        }
        return up;
    }

    // The flow's two sockets, for a stop to cut; false when the relay stops.
    bool track(int client, int up) {
        std::lock_guard<std::mutex> g(mutex_);
        if (stopping_) return false;
        carried_ = {client, up};
        return true;
    }
    void untrack() {
        std::lock_guard<std::mutex> g(mutex_);
        carried_.clear();
    }

    // `from`'s bytes to `to`, to their end; false when the flow broke off.
    static bool copyAll(int from, int to, std::vector<char>& buf) {
        while (true) {
            const ssize_t n = ::read(from, buf.data(), buf.size());
            if (n == 0) return true;
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            for (ssize_t at = 0; at < n;) {
                const ssize_t w = ::write(to, buf.data() + at, static_cast<std::size_t>(n - at));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                at += w;
            }
        }
    }
    // A pipe of the flow's own, as the proxy's relay makes (one a flow broke off in keeps its bytes).
    static bool spliceAll(int from, int to) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        ::fcntl(pipeFds[1], F_SETPIPE_SZ, static_cast<int>(kBuffer));
        const bool carried = spliceThrough(from, to, pipeFds);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return carried;
    }
    static bool spliceThrough(int from, int to, const int pipeFds[2]) {
        while (true) {
            const ssize_t n = ::splice(from, nullptr, pipeFds[1], nullptr, kBuffer, SPLICE_F_MOVE);
            if (n == 0) return true;
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            for (ssize_t left = n; left > 0;) {
                const ssize_t w =
                    ::splice(pipeFds[0], nullptr, to, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                left -= w;
            }
        }
    }

    Carry carry_;
    // The proxy's own exempt mark: the relay's connections pass the table as the proxy's do.
    std::uint32_t mark_ = platform::ne::linuxnet::RedirectProxyOptions{}.exemptMark;
    int listen_ = -1;
    std::unique_ptr<platform::ne::linuxnet::OwnedNftTable> table_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<int> carried_;
    std::thread relay_, keeper_;
};

}  // namespace velko::bench
