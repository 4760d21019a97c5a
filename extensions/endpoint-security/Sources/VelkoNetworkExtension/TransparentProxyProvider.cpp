#include "TransparentProxyProvider.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "NEDiag.hpp"
#include "NEEventPayload.hpp"

namespace velko::network {

namespace {
using velko::platform::clock::Clock;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

struct Shared {
    std::mutex clientLock;
    std::shared_ptr<NESocketClient> client;
    std::mutex daemonPIDLock;
    std::int32_t daemonPIDCacheValue = 0;
    std::optional<double> daemonPIDCacheUntil;  // uptime seconds; none: the distant past
    std::string daemonPIDPath = "/etc/velko/daemon.pid";
    const Clock* clock = &velko::platform::clock::systemClock();
};
Shared& shared() {
    static Shared s;
    return s;
}

std::optional<std::int32_t> parsePID(const std::string& text) {
    std::string_view v(text);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return std::nullopt;
    return value;
}
}  // namespace

std::optional<std::pair<std::int32_t, std::int32_t>> auditTokenIdentity(const std::optional<ne::Bytes>& token) {
    if (!token || token->size() != 32) return std::nullopt;
    std::uint32_t words[8];
    std::memcpy(words, token->data(), 32);
    return std::pair{static_cast<std::int32_t>(words[5]), static_cast<std::int32_t>(words[7])};
}

// --- FlowFilter -------------------------------------------------------------------------------

const std::vector<std::uint16_t>& FlowFilter::httpPorts() {
    static const std::vector<std::uint16_t> ports{80, 443, 8080, 8443};
    return ports;
}

const std::vector<std::string>& FlowFilter::nativeAIAppPathMarkers() {
    static const std::vector<std::string> markers{"/Claude.app/", "/ChatGPT.app/"};
    return markers;
}

bool FlowFilter::isNativeAIApp(pid_t pid, const std::function<std::optional<std::string>(pid_t)>& processPath) {
    auto path = processPath ? processPath(pid) : executablePathOf(pid);
    if (!path || path->empty()) return false;
    const auto& markers = nativeAIAppPathMarkers();
    return std::any_of(markers.begin(), markers.end(),
                       [&](const std::string& m) { return path->find(m) != std::string::npos; });
}

FlowFilter::Verdict FlowFilter::verdict(pid_t pid, const std::string& remoteHost, std::uint16_t remotePort,
                                        const std::function<std::optional<std::string>(pid_t)>& processPath) {
    const auto& ports = httpPorts();
    if (std::find(ports.begin(), ports.end(), remotePort) == ports.end()) return Verdict::pass;
    auto c = LLMHosts::classify(remoteHost);
    if (!c) return Verdict::pass;
    if (c->kind == LLMHosts::Kind::api) return Verdict::intercept;
    return isNativeAIApp(pid, processPath) ? Verdict::intercept : Verdict::observe;
}

// --- FlowCounters -----------------------------------------------------------------------------

FlowCounters::FlowCounters(const Clock& clock) : clock_(clock), bootTime_(clock.wallNow()) {}

FlowCountersSnapshot FlowCounters::snapshot() {
    std::lock_guard<std::mutex> g(lock_);
    FlowCountersSnapshot s = c_;
    s.uptimeSeconds = std::chrono::duration<double>(clock_.wallNow() - bootTime_).count();
    return s;
}
void FlowCounters::addStarted() {
    std::lock_guard<std::mutex> g(lock_);
    ++c_.started;
}
void FlowCounters::addObserved() {
    std::lock_guard<std::mutex> g(lock_);
    ++c_.observed;
}
void FlowCounters::addIntercepted() {
    std::lock_guard<std::mutex> g(lock_);
    ++c_.intercepted;
    ++c_.active;
}
void FlowCounters::addCompleted() {
    {
        std::lock_guard<std::mutex> g(lock_);
        ++c_.completed;
        if (c_.active > 0) --c_.active;
    }
    completedChanged_.notify_all();
}
bool FlowCounters::waitForCompleted(std::uint64_t n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> l(lock_);
    return completedChanged_.wait_for(l, deadline, [&] { return c_.completed >= n; });
}
void FlowCounters::addNilTokenRecovered() {
    std::lock_guard<std::mutex> g(lock_);
    ++c_.nilTokenRecovered;
}
void FlowCounters::addNilTokenDropped() {
    std::lock_guard<std::mutex> g(lock_);
    ++c_.nilTokenDropped;
}

// --- Heartbeat --------------------------------------------------------------------------------

Heartbeat::Heartbeat(FlowCounters& counters, std::shared_ptr<NESocketClient> socket, std::chrono::nanoseconds interval,
                     std::chrono::nanoseconds first, const Clock& clock,
                     std::function<ne::TransparentProxyProvider::SystemCounts()> systemCounts)
    : log_("com.velko.security.ne-extension", "heartbeat"),
      counters_(counters),
      socket_(std::move(socket)),
      interval_(interval),
      first_(first),
      clock_(clock),
      systemCounts_(std::move(systemCounts)),
      queue_("com.velko.ne.heartbeat") {}

Heartbeat::~Heartbeat() { cancel(); }

void Heartbeat::cancel() {
    if (timer_) timer_->cancel();
}

void Heartbeat::start() {
    timer_ = std::make_unique<velko::platform::dispatch::Timer>(queue_, first_, interval_, [this] { emit(); });
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(interval_).count());
    log_.info(std::string("heartbeat timer started, interval=") + buf + "s");
}

void Heartbeat::emit() {
    auto s = counters_.snapshot();
    NEHeartbeatValues v;
    v.timestamp = clock_.wallNow();
    v.extensionPid = ::getpid();
    v.flowsStarted = s.started;
    v.flowsIntercepted = s.intercepted;
    v.flowsObserved = s.observed;
    v.flowsCompleted = s.completed;
    v.activeFlows = s.active;
    v.uptimeSeconds = static_cast<std::int64_t>(s.uptimeSeconds);
    v.nilTokenRecovered = s.nilTokenRecovered;
    v.nilTokenDropped = s.nilTokenDropped;
    if (systemCounts_) v.systemCounts = systemCounts_();
    auto bytes = serializeHeartbeat(v);
    if (!bytes || !socket_) return;
    socket_->sendRaw(*bytes);
}

// --- TransparentProxyProvider -----------------------------------------------------------------

const std::vector<std::string>& TransparentProxyProvider::claimedHosts() {
    // Configuration data: the order and each row's classification are fixed (see the tests).
    static const std::vector<std::string> hosts{
        "api.anthropic.com",                  // 1 api anthropic
        "api.openai.com",                     // 2 api openai
        "chatgpt.com",                        // 3 browser chat openai
        "ab.chatgpt.com",                     // 4 staging host of a chat site: nothing
        "generativelanguage.googleapis.com",  // 5-8 api gemini
        "aiplatform.googleapis.com",
        "us-central1-aiplatform.googleapis.com",
        "europe-west4-aiplatform.googleapis.com",
        "cloudcode-pa.googleapis.com",  // 9 code-assist host: nothing
        "oauth2.googleapis.com",        // 10 token host: nothing
        "api.mistral.ai",               // 11-23 api
        "api2.cursor.sh",
        "server.codeium.com",
        "api.githubcopilot.com",
        "copilot-proxy.githubusercontent.com",
        "api.tabnine.com",
        "sourcegraph.com",
        "api.deepseek.com",
        "api.groq.com",
        "api.together.xyz",
        "api.fireworks.ai",
        "api.cohere.com",
        "api.x.ai",
        "bedrock-runtime.us-east-1.amazonaws.com",  // 24-27 api bedrock
        "bedrock-runtime.us-west-2.amazonaws.com",
        "bedrock-runtime.eu-west-1.amazonaws.com",
        "bedrock-runtime.ap-northeast-1.amazonaws.com",
        "openai.azure.com",   // 28 api azure
        "claude.ai",          // 29 browser chat anthropic
        "statsig.claude.ai",  // 30 subdomain of a chat site: nothing
        "chat.openai.com",    // 31 browser chat openai
    };
    return hosts;
}

std::vector<ne::NetworkRule> TransparentProxyProvider::buildNetworkRules() {
    std::vector<ne::NetworkRule> rules;
    for (const auto& h : claimedHosts()) {
        rules.push_back(
            ne::NetworkRule{h, "443", 0, false, ne::NetworkRule::Protocol::tcp, ne::NetworkRule::Direction::outbound});
    }
    return rules;
}

std::shared_ptr<NESocketClient> TransparentProxyProvider::sharedSocketClient() {
    std::lock_guard<std::mutex> g(shared().clientLock);
    return shared().client;
}

void TransparentProxyProvider::publishSocketClient(std::shared_ptr<NESocketClient> client) {
    std::lock_guard<std::mutex> g(shared().clientLock);
    shared().client = std::move(client);
}

void TransparentProxyProvider::configureDaemonPIDSource(std::string path, const Clock* clock) {
    std::lock_guard<std::mutex> g(shared().daemonPIDLock);
    shared().daemonPIDPath = std::move(path);
    shared().clock = clock ? clock : &velko::platform::clock::systemClock();
    shared().daemonPIDCacheValue = 0;
    shared().daemonPIDCacheUntil.reset();
}

std::int32_t TransparentProxyProvider::cachedDaemonPID() {
    auto& s = shared();
    std::lock_guard<std::mutex> g(s.daemonPIDLock);
    const double now = s.clock->uptimeSeconds();
    if (s.daemonPIDCacheUntil && now < *s.daemonPIDCacheUntil) return s.daemonPIDCacheValue;
    std::int32_t value = 0;
    if (auto text = NESocketClient::readTrimmed(s.daemonPIDPath)) value = parsePID(trimmed(*text)).value_or(0);
    s.daemonPIDCacheValue = value;
    s.daemonPIDCacheUntil = now + 5.0;
    return value;
}

TransparentProxyProvider::TransparentProxyProvider(NEEnvironment env)
    : env_(std::move(env)),
      log_("com.velko.security.ne-extension", "neproxy"),
      relayClient_(env_.relay),
      counters_(*env_.clock) {}

TransparentProxyProvider::~TransparentProxyProvider() {
    std::lock_guard<std::mutex> g(heartbeatLock_);
    heartbeat_.reset();
}

void TransparentProxyProvider::startProxy(ne::Completion completion) {
    neDiagTo("startProxy called", env_.diagPath);
    nsLog("[NEProxy] startProxy called");
    log_.info("NE transparent proxy starting");

    auto client = std::make_shared<NESocketClient>(env_.socket);
    nsLog("[NEProxy] NESocketClient created, connecting...");
    {
        std::lock_guard<std::mutex> g(client->lock());
        client->connectLocked();
    }
    nsLog("[NEProxy] connect() returned");
    publishSocketClient(client);

    {
        // The heartbeat is this provider's and never outlives it (its timer is cancelled first).
        auto hb = std::make_unique<Heartbeat>(counters_, client, env_.heartbeatInterval, env_.heartbeatFirst,
                                              *env_.clock, [this] {
                                                  auto counts = systemCounts();
                                                  if (counts.empty()) return counts;
                                                  // Where the system says how it carries flows,
                                                  // also whether the relay port is the daemon's,
                                                  // looked at now (cached 2 s): a program of
                                                  // another user that holds it makes every API
                                                  // flow pass.
                                                  counts["relay_reachable"] = relayClient_.canConnect() ? 1 : 0;
                                                  if (auto uid = relayClient_.foreignListener()) {
                                                      counts["relay_port_foreign_uid"] = *uid;
                                                  }
                                                  return counts;
                                              });
        hb->start();
        std::lock_guard<std::mutex> g(heartbeatLock_);
        heartbeat_ = std::move(hb);
    }

    ne::TransparentProxyNetworkSettings settings;
    settings.tunnelRemoteAddress = "127.0.0.1";
    settings.includedNetworkRules = buildNetworkRules();
    nsLog("[NEProxy] Setting tunnel network settings with " + std::to_string(settings.includedNetworkRules.size()) +
          " rules");
    const std::string diagPath = env_.diagPath;
    setTunnelNetworkSettings(std::move(settings), [completion, diagPath](std::optional<ne::Error> error) {
        if (error) {
            nsLog("[NEProxy] setTunnelNetworkSettings FAILED: " + error->description);
        } else {
            neDiagTo("tunnel settings applied, NE ready", diagPath);
            nsLog("[NEProxy] startProxy complete \u2014 ready for flows");
        }
        completion(error);
    });
}

void TransparentProxyProvider::stopProxy(ne::StopReason reason, std::function<void()> completion) {
    const auto r = std::to_string(static_cast<int>(reason));
    nsLog("[NEProxy] stopProxy called: reason=" + r);
    log_.info("NE transparent proxy stopping: reason=" + r);
    std::unique_ptr<Heartbeat> old;
    {
        std::lock_guard<std::mutex> g(heartbeatLock_);
        old = std::move(heartbeat_);
    }
    old.reset();
    completion();
}

bool TransparentProxyProvider::heartbeatRunning() {
    std::lock_guard<std::mutex> g(heartbeatLock_);
    return heartbeat_ != nullptr;
}

void TransparentProxyProvider::emitHeartbeatNow() {
    std::lock_guard<std::mutex> g(heartbeatLock_);
    if (heartbeat_) heartbeat_->emit();
}

std::int64_t TransparentProxyProvider::activeFlows() {
    std::lock_guard<std::mutex> g(flowLock_);
    return activeFlows_;
}

void TransparentProxyProvider::trackFlow(bool increment) {
    std::int64_t now;
    {
        std::lock_guard<std::mutex> g(flowLock_);
        if (increment) {
            ++activeFlows_;
        } else if (activeFlows_ > 0) {
            --activeFlows_;
        }
        now = activeFlows_;
    }
    log_.debug("Active intercepted flows: " + std::to_string(now));
}

void TransparentProxyProvider::sendFlowRecord(const std::string& kind, std::int32_t pid, std::int32_t pidVersion,
                                              const std::string& host, std::uint16_t port) {
    NEFlowEventPayload r;
    r.timestamp = env_.clock->wallNow();
    r.pid = pid;
    r.remoteHost = host;
    r.remotePort = port;
    if (auto c = LLMHosts::classify(host)) r.provider = c->provider;
    r.kind = kind;
    r.pidVersion = pidVersion;
    auto bytes = NEEncoder::encode(r);
    if (!bytes) return;
    if (auto client = sharedSocketClient()) client->sendRaw(*bytes);
}

bool TransparentProxyProvider::handleNewFlow(const std::shared_ptr<ne::AppProxyFlow>& flow) {
    counters_.addStarted();
    auto tcp = std::dynamic_pointer_cast<ne::AppProxyTCPFlow>(flow);
    if (!tcp) return false;

    auto identity = auditTokenIdentity(flow->sourceAppAuditToken);
    std::int32_t pid = identity ? identity->first : 0;
    std::int32_t pidVersion = identity ? identity->second : 0;

    if (!flow->remoteEndpoint) return false;
    std::uint16_t port = 443;
    {
        const std::string& text = flow->remoteEndpoint->port;
        std::uint16_t parsed = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (!text.empty() && ec == std::errc() && ptr == text.data() + text.size()) port = parsed;
    }
    const std::string host =
        flow->remoteHostname && !flow->remoteHostname->empty() ? *flow->remoteHostname : flow->remoteEndpoint->hostname;
    if (host == "127.0.0.1" || host == "::1" || host == "localhost") return false;

    // Claimed by its address, but with no server name the system could read: said, never passed
    // unseen (it is not relayed: nothing tells which host it is for).
    const bool unnamed = tcp->remoteAddressClaimed && !(flow->remoteHostname && !flow->remoteHostname->empty());

    // A flow is its opener's or nobody's: one without a token of its own is never given the pid
    // of another flow to the same host (any process may open one at any moment), and is left to
    // the system.
    if (!identity) {
        counters_.addNilTokenDropped();
        if (!unnamed) return false;
    }

    if (identity && pid == cachedDaemonPID()) return false;

    if (unnamed) {
        log_.info("Claimed flow without a readable server name: pid=" + std::to_string(pid) + " address=" + host +
                  " port=" + std::to_string(port));
        sendFlowRecord("unnamed", pid, pidVersion, host, port);
        return false;
    }

    switch (FlowFilter::verdict(pid, host, port, env_.processPath)) {
        case FlowFilter::Verdict::pass: return false;
        case FlowFilter::Verdict::observe:
            counters_.addObserved();
            log_.info("Observing browser chat flow: pid=" + std::to_string(pid) + " host=" + host);
            sendFlowRecord("browser_chat", pid, pidVersion, host, port);
            return false;
        case FlowFilter::Verdict::intercept: break;
    }
    if (!relayClient_.canConnect()) {
        log_.info("Observed LLM flow (daemon unreachable): pid=" + std::to_string(pid) + " host=" + host);
        sendFlowRecord("daemon_down", pid, pidVersion, host, port);
        return false;
    }
    log_.info("Intercepting LLM flow: pid=" + std::to_string(pid) + " host=" + host + " port=" + std::to_string(port));
    counters_.addIntercepted();
    trackFlow(true);
    std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
    tcp->open(std::nullopt, [weak, tcp, pid, pidVersion, host, port](std::optional<ne::Error> error) {
        if (auto self = weak.lock()) self->handleInterceptedFlow(tcp, error, pid, pidVersion, host, port);
    });
    return true;
}

void TransparentProxyProvider::handleInterceptedFlow(const std::shared_ptr<ne::AppProxyTCPFlow>& flow,
                                                     std::optional<ne::Error> openError, std::int32_t pid,
                                                     std::int32_t pidVersion, const std::string& host,
                                                     std::uint16_t port) {
    if (openError) {
        log_.error("Failed to open flow: " + openError->description);
        trackFlow(false);
        counters_.addCompleted();
        return;
    }
    sendFlowRecord("api", pid, pidVersion, host, port);
    std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
    relayClient_.relay(
        flow, host, port, pid, pidVersion, [weak, pid, pidVersion, host, port](NERelayClient::RelayResult result) {
            auto self = weak.lock();
            if (result == NERelayClient::RelayResult::failed) {
                const std::string line = "relay_timeout: pid=" + std::to_string(pid) + " host=" + host +
                                         " port=" + std::to_string(port) + " \u2014 flow closed (request lost)";
                if (self) {
                    self->log_.info(line);
                    self->sendFlowRecord("relay_timeout", pid, pidVersion, host, port);
                } else {
                    velko::platform::log::Logger("com.velko.security.ne-extension", "default").info(line);
                }
            }
            if (self) {
                self->trackFlow(false);
                self->counters_.addCompleted();
            }
        });
}

}  // namespace velko::network
