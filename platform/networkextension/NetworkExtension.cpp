#include "velko/platform/NetworkExtension.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "AsyncSocket.hpp"

namespace velko::platform::ne {

using detail::AsyncSocket;

Bytes makeAuditToken(pid_t pid, std::int32_t pidVersion) {
    std::uint32_t words[8] = {
        0, 0, 0, 0, 0, static_cast<std::uint32_t>(pid), 0, static_cast<std::uint32_t>(pidVersion)};
    Bytes token(32);
    std::memcpy(token.data(), words, sizeof words);
    return token;
}

// --- FilterSession ----------------------------------------------------------------------------

FilterSession::FilterSession(FilterDataProvider& provider, std::shared_ptr<Flow> flow)
    : provider_(provider), flow_(std::move(flow)) {}

FilterNewFlowVerdict FilterSession::open() {
    auto verdict = provider_.handleNewFlow(*flow_);
    switch (verdict.kind) {
        case FilterNewFlowVerdict::Kind::allow: state_ = State::passing; break;
        case FilterNewFlowVerdict::Kind::drop: state_ = State::dropped; break;
        case FilterNewFlowVerdict::Kind::filterData:
            if (verdict.filterOutbound && verdict.peekOutboundBytes > 0) {
                state_ = State::peeking;
                peekSize_ = verdict.peekOutboundBytes;
            } else {
                // Outbound data is not filtered: it passes; inbound filtering is not simulated.
                state_ = State::passing;
            }
            break;
    }
    return verdict;
}

Bytes FilterSession::decide() {
    const std::size_t shown = std::min(held_.size(), peekSize_);
    auto verdict = provider_.handleOutboundData(*flow_, 0, ByteView(held_.data(), shown));
    if (verdict.kind == FilterDataVerdict::Kind::drop) {
        state_ = State::dropped;
        held_.clear();
        return {};
    }
    state_ = State::passing;
    Bytes out;
    out.swap(held_);
    return out;
}

Bytes FilterSession::outbound(ByteView bytes) {
    switch (state_) {
        case State::fresh: open(); return outbound(bytes);
        case State::passing: return Bytes(bytes.begin(), bytes.end());
        case State::dropped: return {};
        case State::peeking:
            held_.insert(held_.end(), bytes.begin(), bytes.end());
            if (held_.size() >= peekSize_) return decide();
            return {};
    }
    return {};
}

Bytes FilterSession::pause() {
    if (state_ == State::peeking && !held_.empty()) return decide();
    return {};
}

Bytes FilterSession::outboundComplete() {
    if (state_ != State::peeking) return {};
    if (!held_.empty()) return decide();
    auto verdict = provider_.handleOutboundDataComplete(*flow_);
    state_ = verdict.kind == FilterDataVerdict::Kind::drop ? State::dropped : State::passing;
    return {};
}

// --- Transparent proxy ------------------------------------------------------------------------

namespace {
// Host names compare as DNS names do: without regard to case, and with one trailing dot (the
// root) the same name as without it.
bool sameHostName(std::string_view a, std::string_view b) {
    if (!a.empty() && a.back() == '.') a.remove_suffix(1);
    if (!b.empty() && b.back() == '.') b.remove_suffix(1);
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}
}  // namespace

bool NetworkRule::matches(const std::string& host, const std::string& port, Protocol flowProtocol) const {
    if (direction == Direction::inbound) return false;
    if (protocol != Protocol::any && protocol != flowProtocol) return false;
    if (!remotePort.empty() && remotePort != "0" && remotePort != port) return false;
    return remoteHost.empty() || sameHostName(remoteHost, host);
}

void TransparentProxyProvider::setTunnelNetworkSettings(TransparentProxyNetworkSettings settings,
                                                        Completion completion) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = std::move(settings);
    }
    if (completion) dispatch::detachThread("ne.settings", [completion] { completion(std::nullopt); });
}

std::optional<TransparentProxyNetworkSettings> TransparentProxyProvider::appliedSettings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void FilterDataProvider::setSystemCounts(std::function<SystemCounts()> source) {
    std::lock_guard<std::mutex> lock(systemCountsMutex_);
    systemCounts_ = std::move(source);
}

FilterDataProvider::SystemCounts FilterDataProvider::systemCounts() const {
    std::function<SystemCounts()> source;
    {
        std::lock_guard<std::mutex> lock(systemCountsMutex_);
        source = systemCounts_;
    }
    return source ? source() : SystemCounts{};
}

void TransparentProxyProvider::setSystemCounts(std::function<SystemCounts()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    systemCounts_ = std::move(source);
}

TransparentProxyProvider::SystemCounts TransparentProxyProvider::systemCounts() const {
    std::function<SystemCounts()> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = systemCounts_;
    }
    return source ? source() : SystemCounts{};
}

bool TransparentProxyProvider::offerFlow(const std::shared_ptr<AppProxyFlow>& flow) {
    auto settings = appliedSettings();
    if (!settings || !flow->remoteEndpoint) return false;
    const bool tcp = dynamic_cast<AppProxyTCPFlow*>(flow.get()) != nullptr;
    const auto protocol = tcp ? NetworkRule::Protocol::tcp : NetworkRule::Protocol::udp;
    // Rules name hosts: a flow matches by the name the application asked for, or by its address.
    const std::string& port = flow->remoteEndpoint->port;
    bool matched = std::any_of(settings->includedNetworkRules.begin(), settings->includedNetworkRules.end(),
                               [&](const NetworkRule& r) {
                                   return r.matches(flow->remoteEndpoint->hostname, port, protocol) ||
                                          (flow->remoteHostname && r.matches(*flow->remoteHostname, port, protocol));
                               });
    // A flow the system took for the rules by its address alone, whose name it could not learn, is
    // the provider's too: it must not pass unseen.
    if (!matched && flow->remoteAddressClaimed && !(flow->remoteHostname && !flow->remoteHostname->empty())) {
        matched = true;
    }
    return matched && handleNewFlow(flow);
}

// --- SocketTCPFlow ----------------------------------------------------------------------------

struct SocketTCPFlow::Engine {
    int fd = -1;
    std::string threadName;
    std::mutex mutex;
    // The socket's own thread starts with the first read, write or close: a flow that is only lent
    // or dropped never has one.
    std::shared_ptr<AsyncSocket> socket;
    bool gone = false;  // the descriptor was closed without a thread (dropped, or none could start)
    Bytes already;
    bool readClosed = false;
    bool writeClosed = false;
    bool opened = false;
    bool used = false;  // read, written or lent: no longer lendable

    ~Engine() {
        if (!socket && !gone && fd >= 0) ::close(fd);
    }

    // The started socket, or nothing where no thread could be made (the connection is then reset).
    std::shared_ptr<AsyncSocket> live() {
        std::lock_guard<std::mutex> lock(mutex);
        if (socket || gone) return socket;
        try {
            socket = AsyncSocket::start(fd, true, [](std::function<void()> f) { f(); }, threadName);
        } catch (const std::exception&) {
            // start closed the descriptor it was to own; a reset would have been kinder, but the
            // descriptor is gone with the failed start.
            gone = true;
        }
        return socket;
    }
};

namespace {
std::atomic<unsigned> flowSerial{0};
}  // namespace

std::shared_ptr<SocketTCPFlow> SocketTCPFlow::create(int fd, Bytes already) {
    std::shared_ptr<SocketTCPFlow> flow(new SocketTCPFlow());
    flow->engine_ = std::make_shared<Engine>();
    flow->engine_->fd = fd;
    flow->engine_->already = std::move(already);
    flow->engine_->threadName = "ne.flow." + std::to_string(flowSerial.fetch_add(1));
    return flow;
}

SocketTCPFlow::~SocketTCPFlow() {
    if (!engine_) return;
    std::shared_ptr<AsyncSocket> socket;
    {
        std::lock_guard<std::mutex> lock(engine_->mutex);
        socket = engine_->socket;
    }
    if (socket) socket->stop(ECANCELED);
}

void SocketTCPFlow::failOpen(Error error) { openFailure_ = std::move(error); }

void SocketTCPFlow::open(std::optional<HostEndpoint>, Completion completion) {
    auto failure = openFailure_;
    {
        std::lock_guard<std::mutex> lock(engine_->mutex);
        engine_->opened = !failure;
    }
    if (failure) {
        if (auto socket = engine_->live()) socket->stop(ECONNREFUSED);
    }
    dispatch::detachThread("ne.flow.open", [completion = std::move(completion), failure] { completion(failure); });
}

std::optional<LentSocket> SocketTCPFlow::lendSocket() {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    if (engine_->used || engine_->readClosed || engine_->writeClosed || openFailure_ || engine_->gone) {
        return std::nullopt;
    }
    engine_->used = true;
    LentSocket lent{engine_->fd, {}};
    lent.already.swap(engine_->already);
    return lent;
}

void SocketTCPFlow::readData(std::function<void(std::optional<Bytes>, std::optional<Error>)> completion) {
    Bytes first;
    bool closed;
    {
        std::lock_guard<std::mutex> lock(engine_->mutex);
        engine_->used = true;
        first.swap(engine_->already);
        closed = engine_->readClosed;
    }
    if (closed) {
        dispatch::detachThread("ne.flow.read", [completion] {
            completion(std::nullopt, Error{ENOTCONN, "read side closed"});
        });
        return;
    }
    if (!first.empty()) {
        dispatch::detachThread("ne.flow.read", [completion, first = std::move(first)]() mutable {
            completion(std::move(first), std::nullopt);
        });
        return;
    }
    auto socket = engine_->live();
    if (!socket) {
        dispatch::detachThread("ne.flow.read", [completion] { completion(std::nullopt, Error{EAGAIN, "no thread"}); });
        return;
    }
    socket->read(64 * 1024, 1, [completion](Bytes data, int error) {
        if (error) {
            completion(std::nullopt, Error{error, std::strerror(error)});
        } else {
            completion(std::move(data), std::nullopt);
        }
    });
}

void SocketTCPFlow::write(Bytes data, Completion completion) {
    {
        std::lock_guard<std::mutex> lock(engine_->mutex);
        engine_->used = true;
    }
    auto socket = engine_->live();
    if (!socket) {
        if (completion) dispatch::detachThread("ne.flow.write", [completion] { completion(Error{EAGAIN, "no thread"}); });
        return;
    }
    socket->write(std::move(data), [completion](int error) {
        if (!completion) return;
        completion(error ? std::optional<Error>(Error{error, std::strerror(error)}) : std::nullopt);
    });
}

void SocketTCPFlow::closeReadWithError(std::optional<Error>) {
    std::shared_ptr<AsyncSocket> socket;
    bool both;
    {
        std::lock_guard<std::mutex> lock(engine_->mutex);
        engine_->readClosed = true;
        both = engine_->writeClosed;
        socket = engine_->socket;
        if (!socket) {
            // No thread was ever needed: the closes are made here.
            if (engine_->gone) return;
            ::shutdown(engine_->fd, SHUT_RD);
            if (both) {
                ::close(engine_->fd);
                engine_->gone = true;
            }
            return;
        }
    }
    socket->shutdownRead();
    if (both) socket->stopWhenIdle();
}

void SocketTCPFlow::closeWriteWithError(std::optional<Error> error) {
    std::shared_ptr<AsyncSocket> socket;
    bool both;
    {
        std::lock_guard<std::mutex> lock(engine_->mutex);
        if (engine_->writeClosed) return;
        engine_->writeClosed = true;
        both = engine_->readClosed;
        socket = engine_->socket;
        if (!socket) {
            if (engine_->gone) return;
            if (error) {
                // An error resets the application's connection instead of ending it cleanly.
                linger reset{1, 0};
                ::setsockopt(engine_->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(engine_->fd);
                engine_->gone = true;
            } else {
                ::shutdown(engine_->fd, SHUT_WR);
                if (both) {
                    ::close(engine_->fd);
                    engine_->gone = true;
                }
            }
            return;
        }
    }
    if (error) {
        // An error resets the application's connection instead of ending it cleanly.
        socket->reset(error->code ? error->code : ECONNRESET);
        return;
    }
    socket->shutdownWrite();
    if (both) socket->stopWhenIdle();
}

// --- StreamChannel ----------------------------------------------------------------------------

struct StreamChannel::Engine {
    std::shared_ptr<AsyncSocket> socket;
    std::atomic<std::size_t> lowWater{1};
};

std::shared_ptr<dispatch::SerialQueue> makeReleasableQueue(std::string label) {
    return std::shared_ptr<dispatch::SerialQueue>(
        new dispatch::SerialQueue(std::move(label)),
        [](dispatch::SerialQueue* q) { dispatch::detachThread("ne.queue.reap", [q] { delete q; }); });
}

std::shared_ptr<StreamChannel> StreamChannel::create(int fd, std::shared_ptr<dispatch::SerialQueue> queue,
                                                     std::function<void(int error)> cleanup) {
    std::shared_ptr<StreamChannel> ch(new StreamChannel());
    ch->engine_ = std::make_shared<Engine>();
    ch->engine_->socket = AsyncSocket::start(
        fd, false, [q = std::move(queue)](std::function<void()> f) { q->async(std::move(f)); }, "ne.channel",
        [cleanup = std::move(cleanup)] {
            if (cleanup) cleanup(0);
        });
    return ch;
}

StreamChannel::~StreamChannel() = default;

void StreamChannel::setLowWater(std::size_t bytes) { engine_->lowWater = bytes == 0 ? 1 : bytes; }

void StreamChannel::read(std::size_t length, ReadHandler handler) {
    engine_->socket->read(
        length, std::min(length, engine_->lowWater.load()),
        [handler = std::move(handler)](Bytes data, int error) { handler(true, std::move(data), error); });
}

void StreamChannel::write(Bytes data, WriteHandler handler) {
    engine_->socket->write(std::move(data), [handler = std::move(handler)](int error) { handler(true, error); });
}

void StreamChannel::close(bool stop) {
    if (stop) {
        engine_->socket->stop(ECANCELED);
    } else {
        engine_->socket->stopWhenIdle();
    }
}

int StreamChannel::descriptor() const { return engine_->socket->descriptor(); }

}  // namespace velko::platform::ne
