// The approval client's opening exchange and frame handling on arbitrary daemon bytes, fed in
// pieces whose sizes come from the input: whatever arrives, the client ends the connection with
// one disconnect, writes nothing at all unless the first frame was a valid challenge, then only
// the hello, and reports "connected" only after writing it.
//
// One client serves every input, as it serves one reconnect after another: each input is the
// next connection its connector hands out, and its pause between attempts waits for the next
// input. So no thread is started per input, and state the client keeps between connections
// (the backoff, the connection it forgets) carries over as it does in use.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Approval/ApprovalClient.hpp"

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
        written_.emplace_back(bytes);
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
    std::vector<std::string> written() {
        std::lock_guard g(m_);
        return written_;
    }
    std::size_t writtenCount() {
        std::lock_guard g(m_);
        return written_.size();
    }

private:
    std::mutex m_;
    std::vector<std::string> chunks_;
    std::vector<std::string> written_;
    std::size_t next_ = 0;
    bool closed_ = false;
};

// What the client thread and the fuzzing thread share. The client asks for a connection only
// after its pause, and its pause ends only when an input has put one here.
struct Exchange {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<ScriptedConnection> next;     // the input's connection, until the client takes it
    std::shared_ptr<ScriptedConnection> current;  // the connection whose events are kept
    std::vector<ApprovalClientEvent> events;
    std::size_t writtenAtConnected = 0;
    bool paused = false;  // the client has ended its attempt and waits for the next input
};

class ExchangeConnector final : public ApprovalConnector {
public:
    explicit ExchangeConnector(Exchange& x) : x_(x) {}
    ApprovalConnectResult<std::shared_ptr<ApprovalConnection>> connect(const std::string&) override {
        std::lock_guard g(x_.m);
        if (!x_.next) return ApprovalConnectError::connectFailed(2);  // only before the first input
        return std::shared_ptr<ApprovalConnection>(std::exchange(x_.next, nullptr));
    }

private:
    Exchange& x_;
};

Exchange& exchange() {
    // Never destroyed: the client's thread waits in its pause for good, and destroying the client
    // would wait for that thread.
    static Exchange& x = *new Exchange;
    static ApprovalClient& client = [] () -> ApprovalClient& {
        auto* c = new ApprovalClient(
            "/fuzz/approval.sock", std::make_shared<ExchangeConnector>(x), ApprovalBackoff{}, [] { return 0.5; },
            [] {
                ApprovalHelloFrame h;
                h.helperVersion = "fuzz";
                return h;
            },
            [](const ApprovalClientEvent& e) {
                std::lock_guard g(x.m);
                if (!x.current) return;  // the attempt before the first input
                if (std::holds_alternative<ApprovalClientEvent::Connected>(e.value))
                    x.writtenAtConnected = x.current->writtenCount();
                x.events.push_back(e);
            });
        c->setPause([](double) {
            std::unique_lock g(x.m);
            x.paused = true;
            x.cv.notify_all();
            x.cv.wait(g, [] { return x.next != nullptr; });
            x.paused = false;
        });
        return *c;
    }();
    static const bool started = (client.start(), true);
    (void)started;
    return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    size = std::min<std::size_t>(size, 2048);  // a challenge, a hello's answer and a few frames
    const std::size_t step = 1 + data[0] % 61;
    std::vector<std::string> chunks;
    for (std::size_t p = 1; p < size; p += step)
        chunks.emplace_back(reinterpret_cast<const char*>(data + p), std::min(step, size - p));
    auto conn = std::make_shared<ScriptedConnection>(chunks);

    Exchange& x = exchange();
    std::vector<ApprovalClientEvent> events;
    std::size_t writtenAtConnected = 0;
    {
        std::unique_lock g(x.m);
        // The client is in its pause (the first time, after its attempt before any input).
        x.cv.wait(g, [&] { return x.paused; });
        x.current = conn;
        x.events.clear();
        x.writtenAtConnected = 0;
        x.next = conn;
        x.cv.notify_all();
        // Its attempt on this connection is over when it pauses again.
        x.cv.wait(g, [&] { return x.paused && x.next == nullptr; });
        events = std::move(x.events);
        writtenAtConnected = x.writtenAtConnected;
        x.current = nullptr;
    }

    std::size_t disconnects = 0, connecteds = 0;
    for (const auto& e : events) {
        disconnects += std::holds_alternative<ApprovalClientEvent::Disconnected>(e.value);
        connecteds += std::holds_alternative<ApprovalClientEvent::Connected>(e.value);
    }
    check(disconnects == 1 && std::holds_alternative<ApprovalClientEvent::Disconnected>(events.back().value));
    check(connecteds <= 1);
    // Nothing but the hello, and only after a valid challenge.
    const std::vector<std::string> written = conn->written();
    check(written.size() <= 1);
    if (connecteds == 1) check(writtenAtConnected == 1);
    if (!written.empty()) {
        ApprovalFrameReader reader;
        reader.append(written[0]);
        auto body = reader.next();
        check(body.ok() && body.value().has_value());
        check(body.value()->find("\"type\":\"hello\"") != std::string::npos);
    }
    return 0;
}
