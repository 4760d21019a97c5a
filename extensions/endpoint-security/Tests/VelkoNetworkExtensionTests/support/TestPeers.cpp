#include "TestPeers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstring>

namespace velko::network::test {

namespace {
bool readExact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}
void sendAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
    }
}
}  // namespace

FrameDaemon::FrameDaemon(std::string path, bool reading) : path_(std::move(path)), reading_(reading) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::unlink(path_.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FrameDaemon::~FrameDaemon() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    closeClients();
    {
        std::lock_guard<std::mutex> g(mutex_);
        reading_ = true;
    }
    cv_.notify_all();
    acceptThread_.join();
    for (auto& t : threads_) t.join();
    ::close(listener_);
    ::unlink(path_.c_str());
}

void FrameDaemon::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> g(mutex_);
        ++connections_;
        clients_.push_back(fd);
        cv_.notify_all();
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void FrameDaemon::serve(int fd) {
    while (!stopping_) {
        {
            std::unique_lock<std::mutex> l(mutex_);
            cv_.wait(l, [&] { return reading_ || stopping_; });
        }
        unsigned char hdr[4];
        if (!readExact(fd, hdr, 4)) break;
        std::uint32_t n = (std::uint32_t(hdr[0]) << 24) | (hdr[1] << 16) | (hdr[2] << 8) | hdr[3];
        std::string payload(n, '\0');
        if (!readExact(fd, payload.data(), n)) break;
        std::lock_guard<std::mutex> g(mutex_);
        frames_.push_back(std::move(payload));
        cv_.notify_all();
    }
}

void FrameDaemon::setReading(bool reading) {
    std::lock_guard<std::mutex> g(mutex_);
    reading_ = reading;
    cv_.notify_all();
}

void FrameDaemon::closeClients() {
    std::lock_guard<std::mutex> g(mutex_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
}

std::vector<std::string> FrameDaemon::waitFrames(std::size_t n, std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> l(mutex_);
    cv_.wait_for(l, deadline, [&] { return frames_.size() >= n; });
    return frames_;
}

std::vector<std::string> FrameDaemon::frames() {
    std::lock_guard<std::mutex> g(mutex_);
    return frames_;
}

int FrameDaemon::connections() {
    std::lock_guard<std::mutex> g(mutex_);
    return connections_;
}

bool FrameDaemon::waitConnections(int n, std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, deadline, [&] { return connections_ >= n; });
}

RelayListener::RelayListener(Mode mode, std::string answer) : mode_(mode), answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

RelayListener::~RelayListener() {
    stop();
    acceptThread_.join();
    for (auto& t : threads_) t.join();
}

void RelayListener::stop() {
    if (stopping_.exchange(true)) return;
    release();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
}

void RelayListener::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> g(mutex_);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void RelayListener::serve(int fd) {
    RelayConnection c;
    unsigned char hdr[4];
    if (readExact(fd, hdr, 4)) {
        c.declaredLength = (std::uint32_t(hdr[0]) << 24) | (hdr[1] << 16) | (hdr[2] << 8) | hdr[3];
        if (c.declaredLength < 4096) {
            c.handshake.resize(c.declaredLength);
            readExact(fd, c.handshake.data(), c.declaredLength);
        }
    }
    if (mode_ == Mode::answerAfterRelease) {
        std::unique_lock<std::mutex> l(mutex_);
        cv_.wait(l, [this] { return released_ || stopping_; });
    }
    if (mode_ == Mode::answerAtOnce) sendAll(fd, answer_);
    if (mode_ != Mode::closeAfterHandshake) {
        char buf[65536];
        while (true) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            c.received.append(buf, static_cast<std::size_t>(n));
            if (mode_ == Mode::echo) sendAll(fd, std::string(buf, static_cast<std::size_t>(n)));
            if (mode_ == Mode::closeMidUpload) break;
        }
        if (mode_ == Mode::answerAfterClientEnd || mode_ == Mode::answerAfterRelease) sendAll(fd, answer_);
    }
    ::close(fd);
    std::lock_guard<std::mutex> g(mutex_);
    if (c.declaredLength == 0 && c.received.empty()) {
        ++probes_;  // a reachability probe: connected and closed
    } else {
        done_.push_back(std::move(c));
    }
    cv_.notify_all();
}

void RelayListener::release() {
    std::lock_guard<std::mutex> g(mutex_);
    released_ = true;
    cv_.notify_all();
}

int RelayListener::probes() {
    std::lock_guard<std::mutex> g(mutex_);
    return probes_;
}

std::vector<RelayConnection> RelayListener::waitConnections(std::size_t n, std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> l(mutex_);
    cv_.wait_for(l, deadline, [&] { return done_.size() >= n; });
    return done_;
}

bool ForeignListener::available() { return ::geteuid() == 0; }

ForeignListener::ForeignListener(const std::string& address, std::uint16_t port) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        len = sizeof a;
    }
    child_ = ::fork();
    if (child_ == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        ::close(fds[0]);
        auto say = [&](const char* text, std::size_t n) { (void)!::write(fds[1], text, n); };
        if (::setresgid(kUid, kUid, kUid) != 0 || ::setresuid(kUid, kUid, kUid) != 0) {
            say("fail\n", 5);
            ::_exit(1);
        }
        int l = ::socket(ss.ss_family, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l, 16) != 0) {
            say("fail\n", 5);
            ::_exit(1);
        }
        say("ready\n", 6);
        for (;;) {
            int c = ::accept(l, nullptr, nullptr);
            if (c < 0) ::_exit(0);
            std::size_t total = 0;
            char buf[4096];
            for (;;) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                total += static_cast<std::size_t>(n);
            }
            ::close(c);
            char line[32];
            std::size_t k = sizeof line;
            line[--k] = '\n';
            do {
                line[--k] = static_cast<char>('0' + total % 10);
                total /= 10;
            } while (total > 0);
            say(line + k, sizeof line - k);
        }
    }
    ::close(fds[1]);
    pipe_ = fds[0];
    if (child_ < 0) return;
    listening_ = readLine(std::chrono::seconds(10)) == std::optional<std::string>("ready");
}

ForeignListener::~ForeignListener() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    if (pipe_ >= 0) ::close(pipe_);
}

std::optional<std::string> ForeignListener::readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{pipe_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[256];
        ssize_t n = ::read(pipe_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::vector<std::size_t> ForeignListener::waitConnections(std::size_t n, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (ended_.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto line = readLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line) break;
        ended_.push_back(static_cast<std::size_t>(std::stoull(*line)));
    }
    return ended_;
}

}  // namespace velko::network::test
