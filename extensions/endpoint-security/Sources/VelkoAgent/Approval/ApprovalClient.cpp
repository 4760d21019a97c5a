#include "Approval/ApprovalClient.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>

#include "Approval/ApprovalJson.hpp"

namespace velko::agent {

// MARK: endpoint

std::string ApprovalEndpoint::path(std::optional<std::string_view> hookSocket) {
    std::string hook(hookSocket && !hookSocket->empty() ? *hookSocket : kDefaultHookSocket);
    // The directory by path-component rules: trailing slashes do not make a component.
    while (hook.size() > 1 && hook.back() == '/') hook.pop_back();
    const auto slash = hook.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : hook.substr(0, slash == 0 ? 1 : slash);
    if (dir.empty()) return "approval.sock";
    if (dir.back() != '/') dir += '/';
    return dir + "approval.sock";
}

std::string ApprovalEndpoint::fromEnvironment(const std::map<std::string, std::string>& environment) {
    const auto it = environment.find("VELKO_HOOK_SOCKET");
    if (it == environment.end()) return path(std::nullopt);
    return path(it->second);
}

// MARK: errors

std::string ApprovalConnectError::describe() const {
    switch (case_) {
        case Case::connectFailed: return "connectFailed(errno: " + std::to_string(value_) + ")";
        case Case::serverNotRoot: return "serverNotRoot(uid: " + std::to_string(value_) + ")";
        case Case::peerCredUnavailable: return "peerCredUnavailable(errno: " + std::to_string(value_) + ")";
        case Case::pathTooLong: return "pathTooLong";
        case Case::notASocket: return "notASocket";
    }
    return "connectFailed";
}

std::string ApprovalClientReasons::forConnectError(const ApprovalConnectError& error) {
    switch (error.kind()) {
        case ApprovalConnectError::Case::connectFailed:
            if (error.errnoValue() == ECONNREFUSED || error.errnoValue() == ENOENT) return std::string(notRunning);
            break;
        case ApprovalConnectError::Case::serverNotRoot:
            return "refused: the approval endpoint is served by uid " + std::to_string(error.uid()) +
                   ", not root — nothing was sent";
        case ApprovalConnectError::Case::notASocket: return std::string(notRootSocket);
        default: break;
    }
    return "cannot reach the approval channel: " + error.describe();
}

// MARK: descriptor connection

FDApprovalConnection::FDApprovalConnection(int fd) : fd_(fd) {}

FDApprovalConnection::~FDApprovalConnection() {
    if (fd_ >= 0) ::close(fd_);
}

int FDApprovalConnection::begin() {
    std::lock_guard guard(lock_);
    if (closed_ || fd_ < 0) return -1;
    ++inFlight_;
    return fd_;
}

void FDApprovalConnection::end() {
    std::lock_guard guard(lock_);
    --inFlight_;
    if (closed_ && inFlight_ == 0 && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool FDApprovalConnection::descriptorReleased() const {
    std::lock_guard guard(lock_);
    return fd_ < 0;
}

ApprovalConnectResult<ApprovalVoid> FDApprovalConnection::write(std::string_view bytes) {
    std::lock_guard frame(writeLock_);
    const int fd = begin();
    if (fd < 0) return ApprovalConnectError::connectFailed(EBADF);
    std::size_t off = 0;
    int err = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    end();
    if (err != 0) return ApprovalConnectError::connectFailed(err);
    return ApprovalVoid{};
}

ApprovalConnectResult<std::string> FDApprovalConnection::readChunk(ApprovalDeadline deadline) {
    const int fd = begin();
    if (fd < 0) return std::string();
    std::string out;
    int err = 0;
    for (;;) {
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            const int r =
                ::poll(&p, 1, left.count() > 0 ? static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)) : 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                err = errno;
                break;
            }
            if (r == 0) {
                err = ETIMEDOUT;
                break;
            }
        }
        out.resize(kReadChunk);
        const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            out.clear();
        } else {
            out.resize(static_cast<std::size_t>(n));
        }
        break;
    }
    end();
    if (err != 0) {
        // A local close while the read blocked reads as the end of the stream.
        std::lock_guard guard(lock_);
        if (closed_ && err != ETIMEDOUT) return std::string();
        return ApprovalConnectError::connectFailed(err);
    }
    return out;
}

void FDApprovalConnection::close() {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        if (inFlight_ == 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
}

// MARK: connector

ApprovalConnectResult<std::shared_ptr<ApprovalConnection>> UnixApprovalConnector::connect(const std::string& path) {
    if (path.size() > kMaxPathBytes) return ApprovalConnectError::pathTooLong();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ApprovalConnectError::connectFailed(errno);
    auto fail = [fd](ApprovalConnectError e) {
        ::close(fd);
        return e;
    };
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(ApprovalConnectError::connectFailed(errno));

    ucred cred{};
    socklen_t credLen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || credLen != sizeof cred)
        return fail(ApprovalConnectError::peerCredUnavailable(errno));
    if (cred.uid != requiredServerUID_) return fail(ApprovalConnectError::serverNotRoot(cred.uid));

    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISSOCK(st.st_mode))
        return fail(ApprovalConnectError::notASocket());
    if (st.st_uid != requiredServerUID_) return fail(ApprovalConnectError::serverNotRoot(st.st_uid));
    return std::shared_ptr<ApprovalConnection>(std::make_shared<FDApprovalConnection>(fd));
}

// MARK: challenge

std::optional<ApprovalBytes> ApprovalChallenge::nonce(std::string_view frameBody) {
    auto json = approvaljson::parseFrame(frameBody);
    if (!json) return std::nullopt;
    approvaljson::WireObject wire(*json, "challenge");
    auto type = wire.text("type");
    auto v = wire.integer("v");
    auto nonce = wire.base64("nonce");
    wire.require("type", type);
    wire.require("v", v);
    if (wire.failed()) return std::nullopt;
    if (*type != "challenge" || *v != 1 || !nonce || nonce->size() != 32) return std::nullopt;
    return ApprovalBytes(nonce->begin(), nonce->end());
}

// MARK: backoff

double ApprovalBackoff::next(double r) {
    double d = std::min(base * std::pow(2.0, static_cast<double>(std::min<std::int64_t>(attempt, 30))), cap);
    ++attempt;
    d = d - d * jitter + r * 2 * d * jitter;
    d = std::min(d, cap);
    if (!(d >= 0)) d = 0;  // also not a number
    return d;
}

// MARK: client

ApprovalClient::ApprovalClient(std::string endpoint, std::shared_ptr<ApprovalConnector> connector,
                               ApprovalBackoff backoff, Random random, MakeHello makeHello, Deliver deliver)
    : endpoint_(std::move(endpoint)),
      connector_(std::move(connector)),
      makeHello_(std::move(makeHello)),
      deliver_(std::move(deliver)),
      random_(random ? std::move(random) : systemRandom()),
      backoff_(backoff) {}

ApprovalClient::~ApprovalClient() { stop(); }

ApprovalClient::Random ApprovalClient::systemRandom() {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto mutex = std::make_shared<std::mutex>();
    return [engine, mutex] {
        std::lock_guard guard(*mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
    };
}

void ApprovalClient::setPause(Pause pause) {
    std::lock_guard guard(lock_);
    pause_ = std::move(pause);
}

void ApprovalClient::setOpeningDeadline(std::chrono::steady_clock::duration deadline) {
    std::lock_guard guard(lock_);
    openingDeadline_ = deadline;
}

ApprovalBackoff ApprovalClient::backoff() const {
    std::lock_guard guard(lock_);
    return backoff_;
}

void ApprovalClient::start() {
    std::lock_guard guard(lock_);
    if (running_ || stopping_) return;
    running_ = true;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "velko.approval");
        loop();
    });
}

void ApprovalClient::stop() {
    std::shared_ptr<ApprovalConnection> conn;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        running_ = false;
        conn = conn_;
    }
    if (conn) conn->close();
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ApprovalClient::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

void ApprovalClient::defaultPause(double seconds) {
    std::unique_lock guard(lock_);
    const auto until =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    wake_.wait_until(guard, until, [this] { return !running_ || reconnectNow_; });
}

void ApprovalClient::reconnectNow() {
    std::shared_ptr<ApprovalConnection> conn;
    {
        std::lock_guard guard(lock_);
        if (!running_) return;
        reconnectNow_ = true;
        conn = conn_;
    }
    if (conn) conn->close();
    wake_.notify_all();
}

void ApprovalClient::loop() {
    while (running()) {
        {
            std::lock_guard guard(lock_);
            reconnectNow_ = false;  // this connection is the one asked for
        }
        const std::string reason = runOnce();
        deliver_(ApprovalClientEvent::disconnected(reason));
        if (!running()) return;
        const double r = random_();
        double delay;
        Pause pause;
        {
            std::lock_guard guard(lock_);
            if (reconnectNow_) continue;
            delay = backoff_.next(r);
            pause = pause_;
        }
        if (pause)
            pause(delay);
        else
            defaultPause(delay);
    }
}

std::string ApprovalClient::runOnce() {
    auto connected = connector_->connect(endpoint_);
    if (!connected) return ApprovalClientReasons::forConnectError(connected.error());
    std::shared_ptr<ApprovalConnection> conn = std::move(connected).value();
    {
        std::lock_guard guard(lock_);
        if (!running_) {
            conn->close();
            return std::string(ApprovalClientReasons::closed);
        }
        conn_ = conn;
        helloWritten_ = false;
    }
    struct CleanUp {
        ApprovalClient* self;
        std::shared_ptr<ApprovalConnection> conn;
        ~CleanUp() {
            {
                std::lock_guard guard(self->lock_);
                if (self->conn_ == conn) {
                    self->conn_.reset();
                    self->helloWritten_ = false;
                }
            }
            conn->close();
        }
    } cleanUp{this, conn};

    ApprovalFrameReader reader(ApprovalFrameReader::kDefaultMaxFrame);
    auto challenge = awaitChallenge(*conn, reader);
    if (auto* refusal = std::get_if<std::string>(&challenge)) return *refusal;

    ApprovalHelloFrame hello = makeHello_();
    hello.nonce = std::get<ApprovalBytes>(challenge);
    auto framed = ApprovalFraming::encode(ApprovalOutbound::hello(std::move(hello)));
    if (!framed || !conn->write(framed.value())) return std::string(ApprovalClientReasons::helloNotSent);
    {
        std::lock_guard guard(lock_);
        if (conn_ == conn) helloWritten_ = true;
    }
    deliver_(ApprovalClientEvent::connected());

    for (;;) {
        auto next = reader.next();
        if (!next) return "protocol error: " + next.error().describe();
        if (const auto& body = next.value()) {
            auto decoded = ApprovalInboundDecoder::decode(*body);
            if (!decoded) continue;  // an unreadable frame is dropped; the connection stays
            if (decoded.value().as<ApprovalWelcome>()) {
                std::lock_guard guard(lock_);
                backoff_.attempt = 0;
            }
            deliver_(ApprovalClientEvent::frame(std::move(decoded).value()));
            continue;
        }
        auto chunk = conn->readChunk();
        if (!chunk) return "connection lost: " + chunk.error().describe();
        if (chunk.value().empty()) return std::string(ApprovalClientReasons::closed);
        reader.append(chunk.value());
    }
}

std::variant<ApprovalBytes, std::string> ApprovalClient::awaitChallenge(ApprovalConnection& conn,
                                                                        ApprovalFrameReader& reader) {
    std::chrono::steady_clock::duration allowed;
    {
        std::lock_guard guard(lock_);
        allowed = openingDeadline_;
    }
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    for (;;) {
        auto next = reader.next();
        if (!next) return "protocol error: " + next.error().describe();
        if (const auto& body = next.value()) {
            if (auto nonce = ApprovalChallenge::nonce(*body)) return *nonce;
            return std::string(ApprovalClientReasons::noChallenge);
        }
        auto chunk = conn.readChunk(deadline);
        if (!chunk) {
            if (chunk.error() == ApprovalConnectError::connectFailed(ETIMEDOUT))
                return std::string(ApprovalClientReasons::challengeTimedOut);
            return "connection lost: " + chunk.error().describe();
        }
        if (chunk.value().empty()) return std::string(ApprovalClientReasons::closedBeforeChallenge);
        reader.append(chunk.value());
    }
}

bool ApprovalClient::send(const ApprovalOutbound& frame) {
    auto framed = ApprovalFraming::encode(frame);
    if (!framed) return false;
    std::shared_ptr<ApprovalConnection> conn;
    {
        std::lock_guard guard(lock_);
        // Nothing but the hello goes out before the hello itself.
        if (!conn_ || !helloWritten_) return false;
        conn = conn_;
    }
    if (conn->write(framed.value())) return true;
    conn->close();
    return false;
}

}  // namespace velko::agent
