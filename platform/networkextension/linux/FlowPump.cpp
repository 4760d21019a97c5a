#include "FlowPump.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

namespace velko::platform::ne::linuxnet {

std::string addressText(int family, const std::array<std::uint8_t, 16>& a) {
    char text[INET6_ADDRSTRLEN] = {};
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (family == AF_INET) {
        inet_ntop(AF_INET, a.data(), text, sizeof text);
    } else if (std::equal(std::begin(mapped), std::end(mapped), a.begin())) {
        inet_ntop(AF_INET, a.data() + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, a.data(), text, sizeof text);
    }
    return text;
}

struct FlowPump::Peeked {
    std::shared_ptr<FilterSocketFlow> flow;
    std::unique_ptr<FilterSession> session;
    std::size_t next = 0;  // offset of the next byte expected
    bool gotData = false;
    Clock::time_point opened, last;
    std::uint64_t serial = 0;  // opening order, for eviction
};

FlowPump::FlowPump(std::shared_ptr<FilterDataProvider> provider, Options options,
                   std::function<void(std::uint64_t)> forget)
    : provider_(std::move(provider)), options_(options), forget_(std::move(forget)) {}

FlowPump::~FlowPump() = default;

void FlowPump::finish(std::uint64_t cookie) {
    pending_.erase(cookie);
    if (forget_) forget_(cookie);
}

void FlowPump::opened(const OpenedFlow& f, Clock::time_point now) {
    auto flow = std::make_shared<FilterSocketFlow>();
    flow->sourceAppAuditToken = makeAuditToken(f.pid, static_cast<std::int32_t>(f.pidVersion));
    flow->remoteEndpoint = HostEndpoint{addressText(f.family, f.addr), std::to_string(f.port)};
    flow->socketType = f.tcp ? SocketType::stream : SocketType::datagram;
    auto session = std::make_unique<FilterSession>(*provider_, flow);
    session->open();
    const bool peeking = !session->passing() && !session->dropped();
    if (!peeking) {
        if (f.peek && forget_) forget_(f.cookie);
        return;
    }
    if (!f.peek) {
        // No byte of this flow will come: it is as if it had sent nothing.
        session->outboundComplete();
        return;
    }
    if (pending_.size() >= options_.maxPending) {
        auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                       [](const auto& a, const auto& b) { return a.second->serial < b.second->serial; });
        auto& o = *oldest->second;
        if (o.gotData) {
            o.session->pause();
        } else {
            o.session->outboundComplete();
        }
        finish(oldest->first);
    }
    auto p = std::make_unique<Peeked>();
    p->flow = std::move(flow);
    p->session = std::move(session);
    p->opened = p->last = now;
    p->serial = ++serial_;
    pending_[f.cookie] = std::move(p);
}

void FlowPump::data(std::uint64_t cookie, std::size_t offset, ByteView bytes, Clock::time_point now) {
    auto it = pending_.find(cookie);
    if (it == pending_.end()) return;
    Peeked& p = *it->second;
    if (offset != p.next) {
        if (!p.gotData) {
            // The flow's first bytes were lost on the way: the provider sees where these begin.
            provider_->handleOutboundData(*p.flow, offset, bytes);
        } else {
            p.session->pause();  // a gap: decided on what came before it
        }
        finish(cookie);
        return;
    }
    p.gotData = true;
    p.next += bytes.size();
    p.last = now;
    p.session->outbound(bytes);
    if (p.session->passing() || p.session->dropped()) finish(cookie);
}

void FlowPump::ended(std::uint64_t cookie, std::optional<std::size_t> lostAt) {
    auto it = pending_.find(cookie);
    if (it == pending_.end()) return;
    Peeked& p = *it->second;
    if (!lostAt) {
        p.session->outboundComplete();
    } else if (p.gotData) {
        p.session->pause();
    } else {
        // Nothing came: the provider sees where the bytes it could not be shown begin (none).
        provider_->handleOutboundData(*p.flow, *lostAt, {});
    }
    finish(cookie);
}

void FlowPump::tick(Clock::time_point now) {
    std::vector<std::uint64_t> due;
    for (const auto& [cookie, p] : pending_) {
        if (p->gotData ? now - p->last >= options_.quiet : now - p->opened >= options_.idle) due.push_back(cookie);
    }
    for (auto cookie : due) {
        Peeked& p = *pending_[cookie];
        if (p.gotData) {
            p.session->pause();
        } else {
            p.session->outboundComplete();
        }
        finish(cookie);
    }
}

std::optional<FlowPump::Clock::time_point> FlowPump::nextDeadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& [cookie, p] : pending_) {
        auto at = p->gotData ? p->last + options_.quiet : p->opened + options_.idle;
        if (!next || at < *next) next = at;
    }
    return next;
}

}  // namespace velko::platform::ne::linuxnet
