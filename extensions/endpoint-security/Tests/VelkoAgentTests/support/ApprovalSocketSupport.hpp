#pragma once
// Test helpers for the approval socket: the daemon's end of a socket pair, a connector that hands
// out scripted outcomes, and a client event log that tests wait on.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Approval/ApprovalClient.hpp"
#include "velko/platform/Crypto.hpp"

namespace velko::agent::test {

// The daemon's end of one connection: writes frames, reads what the client wrote.
class DaemonEnd {
public:
    explicit DaemonEnd(int fd) : fd_(fd) {}
    ~DaemonEnd() { closeNow(); }
    DaemonEnd(const DaemonEnd&) = delete;
    DaemonEnd& operator=(const DaemonEnd&) = delete;

    void writeRaw(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    static std::string framed(const std::string& body) {
        const auto n = static_cast<std::uint32_t>(body.size());
        std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
        return out + body;
    }
    void writeFrame(const nlohmann::json& body) { writeRaw(framed(body.dump())); }

    // The next frame the client wrote, or nothing at end of stream.
    std::optional<nlohmann::json> readFrame() {
        auto header = readExactly(4);
        if (!header) return std::nullopt;
        const auto* h = reinterpret_cast<const unsigned char*>(header->data());
        const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
        auto body = readExactly(n);
        if (!body) return std::nullopt;
        return nlohmann::json::parse(*body);
    }
    // Everything until the client closes.
    std::string readAll() {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    void closeNow() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Reads give up (as at end of stream) when nothing came for this long; a safety net for a
    // frame that may never come.
    void setReadTimeout(std::chrono::seconds limit) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(limit.count());
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    static nlohmann::json challenge(const std::vector<std::uint8_t>& nonce, int v = 1) {
        return {{"type", "challenge"}, {"v", v}, {"nonce", platform::crypto::base64Encode(nonce)}};
    }

private:
    std::optional<std::string> readExactly(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            char buf[4096];
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) return std::nullopt;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    int fd_;
};

// Hands out one scripted outcome per connect(): a fresh socket pair (the test gets the daemon's
// end through takeDaemon()) or an error. When the script is empty it fails with ENOENT.
class ScriptedConnector final : public ApprovalConnector {
public:
    void pair() {
        std::lock_guard g(m_);
        script_.push_back(std::nullopt);
    }
    void fail(ApprovalConnectError e) {
        std::lock_guard g(m_);
        script_.push_back(e);
    }
    ApprovalConnectResult<std::shared_ptr<ApprovalConnection>> connect(const std::string& path) override {
        std::lock_guard g(m_);
        paths_.push_back(path);
        if (script_.empty()) return ApprovalConnectError::connectFailed(ENOENT);
        auto next = script_.front();
        script_.pop_front();
        if (next) return *next;
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return ApprovalConnectError::connectFailed(errno);
        daemons_.push_back(std::make_unique<DaemonEnd>(fds[1]));
        cv_.notify_all();
        return std::shared_ptr<ApprovalConnection>(std::make_shared<FDApprovalConnection>(fds[0]));
    }
    // The daemon's end of the next connection made (waits for it).
    DaemonEnd& takeDaemon() {
        std::unique_lock g(m_);
        cv_.wait_for(g, std::chrono::seconds(30), [&] { return taken_ < daemons_.size(); });
        return *daemons_.at(taken_++);
    }
    std::size_t connects() const {
        std::lock_guard g(m_);
        return paths_.size();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::optional<ApprovalConnectError>> script_;
    std::vector<std::unique_ptr<DaemonEnd>> daemons_;
    std::size_t taken_ = 0;
    std::vector<std::string> paths_;
};

// Collects the client's events; waits with a generous safety-net deadline.
class EventLog {
public:
    void operator()(const ApprovalClientEvent& e) {
        std::lock_guard g(m_);
        events_.push_back(e);
        cv_.notify_all();
    }
    bool waitForCount(std::size_t n) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, std::chrono::seconds(30), [&] { return events_.size() >= n; });
    }
    std::vector<ApprovalClientEvent> events() const {
        std::lock_guard g(m_);
        return events_;
    }
    std::vector<std::string> reasons() const {
        std::lock_guard g(m_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (auto* d = std::get_if<ApprovalClientEvent::Disconnected>(&e.value)) out.push_back(d->reason);
        return out;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<ApprovalClientEvent> events_;
};

// A pause between attempts that records each delay and holds the client until released.
class HeldPause {
public:
    void operator()(double seconds) {
        std::unique_lock g(m_);
        delays_.push_back(seconds);
        cv_.notify_all();
        cv_.wait(g, [&] { return released_ >= delays_.size() || stopped_; });
    }
    void release(std::size_t count = 1) {
        std::lock_guard g(m_);
        released_ += count;
        cv_.notify_all();
    }
    void stop() {
        std::lock_guard g(m_);
        stopped_ = true;
        cv_.notify_all();
    }
    bool waitForDelays(std::size_t n) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, std::chrono::seconds(30), [&] { return delays_.size() >= n; });
    }
    std::vector<double> delays() const {
        std::lock_guard g(m_);
        return delays_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<double> delays_;
    std::size_t released_ = 0;
    bool stopped_ = false;
};

}  // namespace velko::agent::test
