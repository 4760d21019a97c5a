// The external kernel channel, client side: one connection per client; a reader thread turns the
// kernel's messages into deliveries and sends back what the client did.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "Backends.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/EsChannel.hpp"
#include "velko/platform/Log.hpp"

namespace velko::platform::es {

namespace {

using json::Json;

const log::Logger& channelLog() {
    static const log::Logger logger("com.velko.platform.endpointsecurity", "channel");
    return logger;
}

int connectTo(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for the socket to become readable, up to `ms`.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

class ChannelConnection final : public Backend, public std::enable_shared_from_this<ChannelConnection> {
public:
    explicit ChannelConnection(int fd) : fd_(fd) {}
    ~ChannelConnection() override {
        stop();
        if (reader_.joinable()) {
            if (reader_.get_id() == std::this_thread::get_id()) {
                reader_.detach();
            } else {
                reader_.join();
            }
        }
        ::close(fd_);
    }

    int fd() const { return fd_; }
    ChannelFrameBuffer& buffer() { return buffer_; }

    void start(const std::shared_ptr<es_client_t>& client) {
        client_ = client;
        reader_ = std::thread([this] { readLoop(); });
    }

    void send(const Json& frame) {
        std::lock_guard lock(writeMu_);
        if (!stopped_) writeChannelFrame(fd_, frame);
    }

    void clientChanged(es_client_t& client) override {
        Json state = clientStateToJson(client.snapshot());
        state["op"] = "state";
        send(state);
    }

    void clientDeleted(es_client_t&) override {
        send(Json{{"op", "bye"}});
        stop();
        if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    }

private:
    void stop() {
        std::lock_guard lock(writeMu_);
        if (stopped_) return;
        stopped_ = true;
        ::shutdown(fd_, SHUT_RDWR);
    }

    void readLoop() {
        dispatch::setCurrentThreadName("es.channel");
        for (;;) {
            auto frame = readChannelFrame(fd_, buffer_);
            if (!frame) break;
            auto op = json::stringAt(*frame, "op");
            if (!op || *op != "message") continue;
            auto seq = json::intAt(*frame, "seq").value_or(-1);
            auto body = frame->find("message");
            std::string error;
            std::optional<MessageSpec> spec;
            if (body != frame->end()) spec = messageSpecFromJson(*body, &error);
            if (!spec) {
                channelLog().error("kernel channel: bad message: " + error);
                HandledReport dropped;
                dropped.fate = HandledReport::Fate::dropped;
                sendHandled(seq, dropped);
                continue;
            }
            auto client = client_.lock();
            if (!client) break;
            deliver(*client, *spec, seq);
        }
        std::lock_guard lock(writeMu_);
        stopped_ = true;
    }

    void deliver(es_client_t& client, MessageSpec spec, std::int64_t seq) {
        const std::uint64_t now = mach_absolute_time();
        if (!spec.machTime) spec.machTime = now;
        if (!spec.time) {
            timespec ts{};
            ::clock_gettime(CLOCK_REALTIME, &ts);
            spec.time = ts;
        }
        if (!spec.deadline) spec.deadline = now + nanosToMachTicks(spec.deadlineBudgetNanos);
        auto message = std::make_unique<OwnedMessage>(spec);
        const std::uint64_t authId = nextAuthId();
        message->message().auth_id = spec.isAuth() ? authId : 0;
        std::weak_ptr<ChannelConnection> weak = weak_from_this();
        const auto fate = client.offer(std::move(message), [weak, seq](const HandledReport& r) {
            if (auto self = weak.lock()) self->sendHandled(seq, r);
        });
        if (fate != HandledReport::Fate::delivered) {
            HandledReport r;
            r.fate = fate;
            sendHandled(seq, r);
        }
    }

    void sendHandled(std::int64_t seq, const HandledReport& report) {
        Json frame = handledReportToJson(report);
        frame["op"] = "handled";
        frame["seq"] = seq;
        send(frame);
    }

    const int fd_;
    ChannelFrameBuffer buffer_;
    std::mutex writeMu_;
    bool stopped_ = false;
    std::weak_ptr<es_client_t> client_;
    std::thread reader_;
};

}  // namespace

es_new_client_result_t newClientOverChannel(const std::string& path, const es_handler_block_t& handler,
                                            std::shared_ptr<es_client_t>& out) {
    const int fd = connectTo(path);
    if (fd < 0) {
        channelLog().info("kernel channel " + path + " unavailable: " + std::strerror(errno));
        return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
    }
    auto connection = std::make_shared<ChannelConnection>(fd);
    const std::uint64_t id = nextClientId();
    if (!writeChannelFrame(fd, Json{{"op", "hello"}, {"pid", ::getpid()}, {"client", id}})) {
        return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
    }
    // The kernel answers at once; a silent peer is not a kernel.
    if (!readable(fd, 10'000)) return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
    auto answer = readChannelFrame(fd, connection->buffer());
    if (!answer) return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
    const auto op = json::stringAt(*answer, "op");
    if (op == std::optional<std::string_view>("refuse")) {
        const auto code = json::intAt(*answer, "result").value_or(ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
        if (code <= ES_NEW_CLIENT_RESULT_SUCCESS || code > ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS) {
            return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
        }
        return static_cast<es_new_client_result_t>(code);
    }
    if (op != std::optional<std::string_view>("welcome")) return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;

    auto client = std::make_shared<es_client_t>(id, handler, connection);
    client->keepAlive(connection);
    client->start();
    connection->start(client);
    out = client;
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

}  // namespace velko::platform::es
