// The approval client's opening exchange and frame handling on arbitrary daemon bytes, fed in
// pieces whose sizes come from the input: whatever arrives, the client ends the connection with
// one disconnect, writes nothing at all unless the first frame was a valid challenge, then only
// the hello, and reports "connected" only after writing it.
#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ApprovalClient.hpp"

using namespace velko::agent;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The daemon's bytes in pieces; what the client writes is kept.
class ScriptedConnection final : public ApprovalConnection {
public:
    ScriptedConnection(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    ApprovalConnectResult<ApprovalVoid> write(std::string_view bytes) override {
        std::lock_guard g(m_);
        written.emplace_back(bytes);
        return ApprovalVoid{};
    }
    ApprovalConnectResult<std::string> readChunk(ApprovalDeadline) override {
        std::lock_guard g(m_);
        if (closed_ || next_ >= chunks_.size()) return std::string();
        return chunks_[next_++];
    }
    void close() override {
        std::lock_guard g(m_);
        closed_ = true;
    }
    std::vector<std::string> written;

private:
    std::mutex m_;
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    bool closed_ = false;
};

class OnceConnector final : public ApprovalConnector {
public:
    explicit OnceConnector(std::shared_ptr<ScriptedConnection> c) : c_(std::move(c)) {}
    ApprovalConnectResult<std::shared_ptr<ApprovalConnection>> connect(const std::string&) override {
        if (!c_) return ApprovalConnectError::connectFailed(2);
        return std::shared_ptr<ApprovalConnection>(std::exchange(c_, nullptr));
    }

private:
    std::shared_ptr<ScriptedConnection> c_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    size = std::min<std::size_t>(size, 2048);  // a challenge, a hello's answer and a few frames
    const std::size_t step = 1 + data[0] % 61;
    std::vector<std::string> chunks;
    for (std::size_t p = 1; p < size; p += step)
        chunks.emplace_back(reinterpret_cast<const char*>(data + p), std::min(step, size - p));
    auto conn = std::make_shared<ScriptedConnection>(chunks);

    std::mutex m;
    std::vector<ApprovalClientEvent> events;
    std::size_t writtenAtConnected = 0;
    bool paused = false;
    std::condition_variable cv;
    ApprovalClient client(
        "/fuzz/approval.sock", std::make_shared<OnceConnector>(conn), ApprovalBackoff{}, [] { return 0.5; },
        [] {
            ApprovalHelloFrame h;
            h.helperVersion = "fuzz";
            return h;
        },
        [&](const ApprovalClientEvent& e) {
            std::lock_guard g(m);
            if (std::holds_alternative<ApprovalClientEvent::Connected>(e.value)) writtenAtConnected = conn->written.size();
            events.push_back(e);
        });
    client.setPause([&](double) {
        std::lock_guard g(m);
        paused = true;
        cv.notify_all();
    });
    client.start();
    {
        std::unique_lock g(m);
        cv.wait(g, [&] { return paused; });
    }
    client.stop();

    std::size_t disconnects = 0, connecteds = 0;
    for (const auto& e : events) {
        disconnects += std::holds_alternative<ApprovalClientEvent::Disconnected>(e.value);
        connecteds += std::holds_alternative<ApprovalClientEvent::Connected>(e.value);
    }
    check(disconnects >= 1);
    check(connecteds <= 1);
    // Nothing but the hello, and only after a valid challenge.
    check(conn->written.size() <= 1);
    if (connecteds == 1) check(writtenAtConnected == 1);
    if (!conn->written.empty()) {
        ApprovalFrameReader reader;
        reader.append(conn->written[0]);
        auto body = reader.next();
        check(body.ok() && body.value().has_value());
        check(body.value()->find("\"type\":\"hello\"") != std::string::npos);
    }
    return 0;
}
