#include "velko/platform/URLSession.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace velko::platform::url;
using namespace std::chrono_literals;

namespace {

// A one-thread HTTP server on an ephemeral loopback port that answers every request with the
// same raw bytes, or holds the connection open without answering.
class ScriptedServer {
public:
    explicit ScriptedServer(std::string reply, bool hold = false) : reply_(std::move(reply)), hold_(hold) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path = "/health") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string lastRequest() {
        std::lock_guard lock(mutex_);
        return lastRequest_;
    }

private:
    void serve() {
        std::vector<int> held;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                lastRequest_ = request;
            }
            if (hold_) {
                held.push_back(c);
                continue;
            }
            (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
        for (int c : held) ::close(c);
    }

    std::string reply_;
    bool hold_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string lastRequest_;
};

std::string httpReply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

Result fetch(Session& session, const std::string& url, std::thread::id* completedOn = nullptr) {
    std::promise<std::pair<Result, std::thread::id>> done;
    auto future = done.get_future();
    session.dataTask(Request{url}, [&done](Result r) { done.set_value({std::move(r), std::this_thread::get_id()}); });
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no completion");
    auto [result, thread] = future.get();
    if (completedOn) *completedOn = thread;
    return result;
}

Configuration shortTimeouts() {
    Configuration c;
    c.requestTimeout = 300ms;
    c.resourceTimeout = 300ms;
    return c;
}

}  // namespace

TEST(CurlSession, DeliversStatusAndBodyOnItsOwnQueue) {
    ScriptedServer server(httpReply(200, R"({"version":"1.2"})"));
    CurlSession session;
    std::thread::id on;
    Result r = fetch(session, server.url(), &on);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.body, R"({"version":"1.2"})");
    EXPECT_NE(on, std::this_thread::get_id());
    EXPECT_EQ(server.lastRequest().rfind("GET /health HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(server.lastRequest().find("Cookie"), std::string::npos);
}

TEST(CurlSession, ReportsEveryKindOfFailure) {
    {
        ScriptedServer server(httpReply(500, "oops"));
        CurlSession session;
        Result r = fetch(session, server.url());
        EXPECT_FALSE(r.error);  // an HTTP error status is a response, not a transport error
        EXPECT_EQ(r.httpStatus, 500);
        EXPECT_EQ(r.body, "oops");
    }
    {
        // A port that nobody listens on: bind, note the port, close.
        int port;
        {
            ScriptedServer gone("");
            port = std::stoi(gone.url().substr(17));
        }
        CurlSession session;
        Result r = fetch(session, "http://127.0.0.1:" + std::to_string(port) + "/health");
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, ErrorCode::cannotConnect);
        EXPECT_FALSE(r.httpStatus);
    }
    {
        ScriptedServer server("", /*hold=*/true);
        CurlSession session(shortTimeouts());
        Result r = fetch(session, server.url());
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, ErrorCode::timedOut);
    }
    {
        ScriptedServer server("this is not HTTP\r\n\r\n");
        CurlSession session;
        Result r = fetch(session, server.url());
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, ErrorCode::badServerResponse);
    }
    {
        ScriptedServer server(httpReply(200, std::string(5000, 'x')));
        Configuration c;
        c.maxBodyBytes = 4096;
        CurlSession session(c);
        Result r = fetch(session, server.url());
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, ErrorCode::bodyTooLarge);
    }
    {
        CurlSession session;
        Result r = fetch(session, "file:///etc/passwd");
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, ErrorCode::unsupportedURL);
        EXPECT_TRUE(r.body.empty());
    }
}

TEST(CurlSession, TasksRunSideBySide) {
    // A held request must not delay a second one on the same session.
    ScriptedServer slow("", /*hold=*/true);
    ScriptedServer fast(httpReply(200, "ok"));
    // Declared before the session: ending the session cancels the held task, whose completion
    // then sets this promise.
    std::promise<Result> held;
    CurlSession session;
    session.dataTask(Request{slow.url()}, [&held](Result r) { held.set_value(std::move(r)); });
    Result r = fetch(session, fast.url());
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(held.get_future().wait_for(0s), std::future_status::timeout);
}

TEST(CurlSession, DestroyingTheSessionCancelsRunningTasks) {
    ScriptedServer server("", /*hold=*/true);
    std::promise<Result> done;
    auto future = done.get_future();
    {
        CurlSession session;
        session.dataTask(Request{server.url()}, [&done](Result r) { done.set_value(std::move(r)); });
        // Wait until the request reached the server, so the task is really running.
        for (int i = 0; i < 6000 && server.lastRequest().empty(); ++i) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    Result r = future.get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, ErrorCode::cancelled);
}
