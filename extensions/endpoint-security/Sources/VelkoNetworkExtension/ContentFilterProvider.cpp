#include "ContentFilterProvider.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "LLMHosts.hpp"
#include "NEDiag.hpp"
#include "NEEventPayload.hpp"
#include "SNIParser.hpp"
#include "TransparentProxyProvider.hpp"

namespace velko::network {

using velko::platform::clock::Clock;

std::string_view rawText(FilterDeclineReason r) {
    switch (r) {
        case FilterDeclineReason::notStream: return "not_stream";
        case FilterDeclineReason::notTLSPort: return "not_tls_port";
        case FilterDeclineReason::outboundCompleteNoPeek: return "outbound_complete_no_peek";
        case FilterDeclineReason::notSocketFlow: return "not_socket_flow";
        case FilterDeclineReason::selfTraffic: return "self_traffic";
        case FilterDeclineReason::loopback: return "loopback";
    }
    return "";
}

std::string_view rawText(FilterGiveUpReason r) {
    switch (r) {
        case FilterGiveUpReason::sniBeyondWindow: return "sni_beyond_window";
        case FilterGiveUpReason::sniUndetermined: return "sni_undetermined";
        case FilterGiveUpReason::unexpectedOffset: return "unexpected_offset";
    }
    return "";
}

// --- FilterCounters ---------------------------------------------------------------------------

void FilterCounters::bump(std::vector<std::pair<std::string, std::uint64_t>>& m, std::string_view key) {
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == key; });
    if (it == m.end()) {
        m.emplace_back(std::string(key), 1);
    } else {
        ++it->second;
    }
}
void FilterCounters::recordDeclined(FilterDeclineReason reason) {
    std::lock_guard<std::mutex> g(lock_);
    bump(c_.declined, rawText(reason));
}
void FilterCounters::recordGiveUp(FilterGiveUpReason reason) {
    std::lock_guard<std::mutex> g(lock_);
    bump(c_.giveUps, rawText(reason));
}
FilterCountersSnapshot FilterCounters::snapshot() {
    std::lock_guard<std::mutex> g(lock_);
    return c_;
}
void FilterCounters::addSeen() {
    std::lock_guard<std::mutex> g(lock_);
    ++c_.seen;
}
void FilterCounters::addEmitted() {
    std::lock_guard<std::mutex> g(lock_);
    ++c_.emitted;
}
void FilterCounters::addDropped() {
    std::lock_guard<std::mutex> g(lock_);
    ++c_.dropped;
}
void FilterCounters::addIpOnly() {
    std::lock_guard<std::mutex> g(lock_);
    ++c_.ipOnly;
}
void FilterCounters::addHeartbeatDropped() {
    std::lock_guard<std::mutex> g(lock_);
    ++c_.heartbeatsDropped;
}
bool FilterCounters::reservePending(std::int64_t limit) {
    std::lock_guard<std::mutex> g(lock_);
    if (c_.pending >= limit) {
        ++c_.dropped;
        return false;
    }
    ++c_.pending;
    return true;
}
void FilterCounters::releasePending() {
    std::lock_guard<std::mutex> g(lock_);
    if (c_.pending > 0) --c_.pending;
}

// --- FilterHeartbeat --------------------------------------------------------------------------

FilterHeartbeat::FilterHeartbeat(FilterCounters& counters, std::function<void(std::string)> send,
                                 std::chrono::nanoseconds interval, std::chrono::nanoseconds first, const Clock& clock,
                                 std::function<ne::FilterDataProvider::SystemCounts()> systemCounts)
    : log_("com.velko.security.ne-extension", "filter-heartbeat"),
      counters_(counters),
      send_(std::move(send)),
      interval_(interval),
      first_(first),
      clock_(clock),
      bootTick_(clock.monotonicRawNanos()),
      systemCounts_(std::move(systemCounts)),
      queue_("com.velko.ne.filter-heartbeat") {}

FilterHeartbeat::~FilterHeartbeat() { cancel(); }

void FilterHeartbeat::cancel() {
    if (timer_) timer_->cancel();
}

void FilterHeartbeat::start() {
    timer_ = std::make_unique<velko::platform::dispatch::Timer>(queue_, first_, interval_, [this] { emit(); });
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(interval_).count());
    log_.info(std::string("filter heartbeat started, interval=") + buf + "s");
}

void FilterHeartbeat::emit() {
    auto s = counters_.snapshot();
    NEFilterHeartbeatValues v;
    v.timestamp = clock_.wallNow();
    v.extensionPid = ::getpid();
    v.uptimeSeconds = static_cast<std::int64_t>((clock_.monotonicRawNanos() - bootTick_) / 1'000'000'000ull);
    v.flowsSeen = s.seen;
    v.flowsEmitted = s.emitted;
    v.flowsIpOnly = s.ipOnly;
    v.flowsDropped = s.dropped;
    v.emitQueueDepth = s.pending;
    v.heartbeatsDropped = s.heartbeatsDropped;
    for (const auto& [k, n] : s.giveUps) v.giveUps[k] = n;
    for (const auto& [k, n] : s.declined) v.declined[k] = n;
    if (systemCounts_) v.systemCounts = systemCounts_();
    auto bytes = serializeFilterHeartbeat(v);
    if (!bytes) {
        log_.error("filter heartbeat: JSON encode failed, snapshot dropped");
        return;
    }
    send_(std::move(*bytes));
}

// --- ContentFilterProvider --------------------------------------------------------------------

const std::vector<std::uint16_t>& ContentFilterProvider::tlsPorts() {
    static const std::vector<std::uint16_t> ports{443, 8443, 9443};
    return ports;
}

ContentFilterProvider::ContentFilterProvider(NEEnvironment env)
    : env_(std::move(env)),
      log_("com.velko.security.ne-extension", "filter"),
      emitQueue_("com.velko.security.filter.emit") {}

ContentFilterProvider::~ContentFilterProvider() {
    std::unique_ptr<FilterHeartbeat> hb;
    {
        std::lock_guard<std::mutex> g(lock_);
        hb = std::move(heartbeat_);
    }
    hb.reset();
    emitQueue_.sync([] {});
}

std::shared_ptr<NESocketClient> ContentFilterProvider::socketClient() {
    std::lock_guard<std::mutex> g(lock_);
    return socketClient_;
}

void ContentFilterProvider::startFilter(ne::Completion completion) {
    log_.info("Content filter starting");
    neDiagTo("ContentFilterProvider.startFilter called", env_.diagPath);

    std::shared_ptr<NESocketClient> client = TransparentProxyProvider::sharedSocketClient();
    if (client) {
        log_.info("Reusing transparent proxy's socket client");
    } else {
        client = std::make_shared<NESocketClient>(env_.socket);
        {
            std::lock_guard<std::mutex> g(client->lock());
            client->connectLocked();
        }
        TransparentProxyProvider::publishSocketClient(client);
        log_.info("Created own socket client");
    }
    auto send = [this, client](std::string record) {
        emitQueue_.async([this, client, record = std::move(record)] {
            if (!client->sendRaw(record)) counters_.addHeartbeatDropped();
        });
    };
    // The heartbeat is this provider's and never outlives it (its timer is cancelled first).
    auto hb = std::make_unique<FilterHeartbeat>(counters_, send, env_.heartbeatInterval, env_.heartbeatFirst,
                                                *env_.clock, [this] { return systemCounts(); });
    std::unique_ptr<FilterHeartbeat> old;
    {
        std::lock_guard<std::mutex> g(lock_);
        socketClient_ = client;
        old = std::move(heartbeat_);
    }
    old.reset();  // cancels the earlier timer
    hb->start();
    {
        std::lock_guard<std::mutex> g(lock_);
        heartbeat_ = std::move(hb);
    }
    completion(std::nullopt);
}

std::string ContentFilterProvider::stopDiagLine(int reason, const FilterCountersSnapshot& s) {
    auto map = [](const std::vector<std::pair<std::string, std::uint64_t>>& m) {
        if (m.empty()) return std::string("[:]");
        std::string out = "[";
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (i) out += ", ";
            out += "\"" + m[i].first + "\": " + std::to_string(m[i].second);
        }
        return out + "]";
    };
    return "ContentFilterProvider.stopFilter reason=" + std::to_string(reason) + " seen=" + std::to_string(s.seen) +
           " emitted=" + std::to_string(s.emitted) + " ipOnly=" + std::to_string(s.ipOnly) +
           " giveUps=" + map(s.giveUps) + " declined=" + map(s.declined) + " dropped=" + std::to_string(s.dropped);
}

void ContentFilterProvider::stopFilter(ne::StopReason reason, std::function<void()> completion) {
    std::unique_ptr<FilterHeartbeat> old;
    {
        std::lock_guard<std::mutex> g(lock_);
        old = std::move(heartbeat_);
    }
    old.reset();
    auto s = counters_.snapshot();
    const int r = static_cast<int>(reason);
    log_.info("Content filter stopping (reason=" + std::to_string(r) + ", seen=" + std::to_string(s.seen) +
              ", emitted=" + std::to_string(s.emitted) + ", ip_only=" + std::to_string(s.ipOnly) +
              ", dropped=" + std::to_string(s.dropped) + ")");
    neDiagTo(stopDiagLine(r, s), env_.diagPath);
    completion();
}

bool ContentFilterProvider::heartbeatRunning() {
    std::lock_guard<std::mutex> g(lock_);
    return heartbeat_ != nullptr;
}

void ContentFilterProvider::emitHeartbeatNow() {
    std::lock_guard<std::mutex> g(lock_);
    if (heartbeat_) heartbeat_->emit();
}

void ContentFilterProvider::syncEmitQueue(const std::function<void()>& work) { emitQueue_.sync(work); }

ContentFilterProvider::Endpoint ContentFilterProvider::endpointOf(const ne::FilterSocketFlow& flow) {
    if (!flow.remoteEndpoint) return {};
    Endpoint e{flow.remoteEndpoint->hostname, 0};
    const std::string& p = flow.remoteEndpoint->port;
    std::uint16_t port = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec == std::errc() && ptr == p.data() + p.size()) e.port = port;
    return e;
}

ne::FilterNewFlowVerdict ContentFilterProvider::decline(FilterDeclineReason reason) {
    counters_.recordDeclined(reason);
    return ne::FilterNewFlowVerdict::allow();
}

ne::FilterNewFlowVerdict ContentFilterProvider::handleNewFlow(ne::Flow& flow) {
    counters_.addSeen();
    auto* socket = dynamic_cast<ne::FilterSocketFlow*>(&flow);
    if (!socket) return decline(FilterDeclineReason::notSocketFlow);

    auto identity = auditTokenIdentity(socket->sourceAppAuditToken);
    const std::int32_t pid = identity ? identity->first : 0;
    const std::int32_t pidVersion = identity ? identity->second : 0;
    if (pid > 0 && pid == TransparentProxyProvider::cachedDaemonPID()) return decline(FilterDeclineReason::selfTraffic);

    const Endpoint ep = endpointOf(*socket);
    if (isLoopbackAddress(ep.address)) return decline(FilterDeclineReason::loopback);

    if (socket->remoteHostname && !socket->remoteHostname->empty()) {
        emit(pid, pidVersion, *socket->remoteHostname, ep.address, ep.port, "flow");
        return ne::FilterNewFlowVerdict::allow();
    }
    if (socket->socketType == ne::SocketType::stream) {
        const auto& ports = tlsPorts();
        if (std::find(ports.begin(), ports.end(), ep.port) != ports.end()) {
            return ne::FilterNewFlowVerdict::filterData(false, 0, true, kPeekBytes);
        }
        return decline(FilterDeclineReason::notTLSPort);
    }
    return decline(FilterDeclineReason::notStream);
}

ne::FilterDataVerdict ContentFilterProvider::handleOutboundData(ne::Flow& flow, std::size_t offset,
                                                                ne::ByteView bytes) {
    auto* socket = dynamic_cast<ne::FilterSocketFlow*>(&flow);
    if (!socket) return ne::FilterDataVerdict::allow();
    auto identity = auditTokenIdentity(socket->sourceAppAuditToken);
    const std::int32_t pid = identity ? identity->first : 0;
    const std::int32_t pidVersion = identity ? identity->second : 0;
    const Endpoint ep = endpointOf(*socket);

    if (offset != 0) {
        counters_.recordGiveUp(FilterGiveUpReason::unexpectedOffset);
        counters_.addIpOnly();
        emit(pid, pidVersion, ep.address, ep.address, ep.port, "ip_only");
        return ne::FilterDataVerdict::allow();
    }
    auto outcome = classifyPeek(bytes, kPeekBytes);
    switch (outcome.kind) {
        case PeekOutcome::Kind::sni:
            emit(pid, pidVersion, outcome.host, ep.address, ep.port, "sni");
            return ne::FilterDataVerdict::allow();
        case PeekOutcome::Kind::sniBeyondWindow: counters_.recordGiveUp(FilterGiveUpReason::sniBeyondWindow); break;
        case PeekOutcome::Kind::sniUndetermined: counters_.recordGiveUp(FilterGiveUpReason::sniUndetermined); break;
        case PeekOutcome::Kind::notClientHello: break;
    }
    counters_.addIpOnly();
    emit(pid, pidVersion, ep.address, ep.address, ep.port, "ip_only");
    return ne::FilterDataVerdict::allow();
}

ne::FilterDataVerdict ContentFilterProvider::handleOutboundDataComplete(ne::Flow&) {
    counters_.recordDeclined(FilterDeclineReason::outboundCompleteNoPeek);
    return ne::FilterDataVerdict::allow();
}

void ContentFilterProvider::emit(std::int32_t pid, std::int32_t pidVersion, const std::string& host,
                                 const std::string& address, std::uint16_t port, const char* source) {
    auto client = socketClient();
    if (!client) {
        counters_.addDropped();
        log_.error("No socket client \u2014 dropping filter flow to " + host);
        return;
    }
    NEFilterFlowEventPayload r;
    r.timestamp = env_.clock->wallNow();
    r.pid = pid;
    r.remoteHost = host;
    r.remoteIP = address;
    r.remotePort = port;
    r.source = source;
    r.pidVersion = pidVersion;
    auto bytes = NEEncoder::encode(r);
    if (!bytes) {
        counters_.addDropped();
        log_.error("Encode failed for filter flow to " + host);
        return;
    }
    if (!counters_.reservePending(kMaxPendingSends)) {
        log_.error("Emit queue full (" + std::to_string(kMaxPendingSends) + " pending) \u2014 dropped filter flow to " +
                   host);
        return;
    }
    emitQueue_.async([this, client, record = std::move(*bytes)] {
        if (client->sendRaw(record)) {
            counters_.addEmitted();
        } else {
            counters_.addDropped();
        }
        counters_.releasePending();
    });
}

}  // namespace velko::network
