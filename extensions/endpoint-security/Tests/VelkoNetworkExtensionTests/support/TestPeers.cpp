#include "TestPeers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
    if (mode_ != Mode::closeAfterHandshake) {
        char buf[65536];
        while (true) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            c.received.append(buf, static_cast<std::size_t>(n));
            if (mode_ == Mode::echo) sendAll(fd, std::string(buf, static_cast<std::size_t>(n)));
        }
        if (mode_ == Mode::answerAfterClientEnd) sendAll(fd, answer_);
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

int RelayListener::probes() {
    std::lock_guard<std::mutex> g(mutex_);
    return probes_;
}

std::vector<RelayConnection> RelayListener::waitConnections(std::size_t n, std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> l(mutex_);
    cv_.wait_for(l, deadline, [&] { return done_.size() >= n; });
    return done_;
}

}  // namespace velko::network::test
