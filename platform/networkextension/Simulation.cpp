// The simulated system's flows, configured by the JSON of the root file /etc/velko/ne-simulation:
//
// {
//   "time_scale": 0.1,                 // providers' timers run this much faster (0 < s <= 1)
//   "ready_file": "/path",             // written once every listener is up and the flows ran
//   "listeners": [{                    // real TCP connections presented as flows
//     "port": 15443,                   // loopback port the application connects to
//     "remote_host": "api.example.com",// the destination the application meant
//     "remote_ip": "203.0.113.10",
//     "remote_port": 443,
//     "name_known": true,              // the flow carries the host name (else only the address)
//     "direct": "127.0.0.1:16443"      // where a flow nobody claims really goes
//   }],
//   "flows": [{                        // scripted filter flows (no real connection)
//     "remote_ip": "198.51.100.7", "remote_port": 443, "remote_hostname": "x.example",
//     "socket_type": "stream" | "datagram", "pid": 123, "pid_version": 0,
//     "outbound_hex": "1603...", "complete": true, "repeat": 1
//   }],
//   "batches": [{                      // scripted flows that run once a trigger file appears
//     "trigger_file": "/path", "flows": [ ...as above... ]
//   }]
// }
#include "Simulation.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "velko/platform/Crypto.hpp"
#include "velko/platform/Log.hpp"
#include "velko/platform/SocketTable.hpp"

namespace velko::platform::ne {

namespace {
const log::Logger& simLog() {
    static const log::Logger log("com.velko.platform.ne", "simulation");
    return log;
}

bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int connectTo(const std::string& hostPort) {
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(hostPort.substr(0, colon).c_str(), hostPort.substr(colon + 1).c_str(), &hints, &res) != 0)
        return -1;
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

std::int32_t startTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Fields after the command: state is field 3; the start time is field 22.
    for (int i = 3; i <= 22; ++i) {
        if (!(rest >> field)) return 0;
    }
    return static_cast<std::int32_t>(std::stoll(field));
}

struct Listener {
    int port = 0;
    std::string remoteHost, remoteIP, direct;
    int remotePort = 443;
    bool nameKnown = true;
};

void serveConnection(int fd, const Listener& l, std::shared_ptr<FilterDataProvider> filter,
                     std::shared_ptr<TransparentProxyProvider> proxy) {
    std::optional<Bytes> token;
    if (auto peer = peerProcessOf(fd)) token = makeAuditToken(peer->pid, peer->pidVersion);
    const std::string port = std::to_string(l.remotePort);

    Bytes already;
    if (filter) {
        auto ff = std::make_shared<FilterSocketFlow>();
        ff->sourceAppAuditToken = token;
        ff->remoteEndpoint = HostEndpoint{l.remoteIP, port};
        if (l.nameKnown) ff->remoteHostname = l.remoteHost;
        ff->socketType = SocketType::stream;
        FilterSession session(*filter, ff);
        session.open();
        bool ended = false;
        while (!session.passing() && !session.dropped()) {
            pollfd p{fd, POLLIN, 0};
            // An application that sends nothing more for a while waits for an answer: a pause.
            int pr = ::poll(&p, 1, 200);
            Bytes released;
            if (pr == 0) {
                released = session.pause();
                if (!session.passing() && !session.dropped()) continue;
            } else {
                std::uint8_t buf[16384];
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    released = session.outboundComplete();
                    ended = true;
                } else {
                    released = session.outbound(ByteView(buf, static_cast<std::size_t>(n)));
                }
            }
            already.insert(already.end(), released.begin(), released.end());
            if (ended) break;
        }
        if (session.dropped()) {
            ::close(fd);
            return;
        }
    }
    auto flow = SocketTCPFlow::create(fd, std::move(already));
    flow->sourceAppAuditToken = token;
    flow->remoteEndpoint = HostEndpoint{l.nameKnown ? l.remoteHost : l.remoteIP, port};
    if (l.nameKnown) flow->remoteHostname = l.remoteHost;
    if (proxy && proxy->offerFlow(flow)) return;
    connectDirectly(flow, l.direct);
}

void runListener(Listener l, std::shared_ptr<FilterDataProvider> filter,
                 std::shared_ptr<TransparentProxyProvider> proxy, int lfd) {
    while (true) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            simLog().error("accept failed: " + std::string(std::strerror(errno)));
            return;
        }
        std::thread([fd, l, filter, proxy] { serveConnection(fd, l, filter, proxy); }).detach();
    }
}

void runScriptedFlow(const json::Json& f, FilterDataProvider& filter) {
    auto flow = std::make_shared<FilterSocketFlow>();
    const pid_t pid = f.value("pid", 0);
    if (f.value("token", true)) flow->sourceAppAuditToken = makeAuditToken(pid, f.value("pid_version", 0));
    flow->remoteEndpoint = HostEndpoint{f.value("remote_ip", std::string()), std::to_string(f.value("remote_port", 0))};
    if (f.contains("remote_hostname") && f["remote_hostname"].is_string()) {
        flow->remoteHostname = f["remote_hostname"].get<std::string>();
    }
    const auto type = f.value("socket_type", std::string("stream"));
    flow->socketType = type == "datagram" ? SocketType::datagram : type == "raw" ? SocketType::raw : SocketType::stream;
    FilterSession session(filter, flow);
    session.open();
    auto hex = f.value("outbound_hex", std::string());
    if (!hex.empty()) {
        if (auto bytes = crypto::hexDecode(hex)) session.outbound(ByteView(bytes->data(), bytes->size()));
        session.pause();
    }
    if (f.value("complete", false)) session.outboundComplete();
}
}  // namespace

std::optional<PeerProcess> peerProcessOf(int acceptedFd) {
    sockaddr_storage peer{}, self{};
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (getpeername(acceptedFd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return std::nullopt;
    if (getsockname(acceptedFd, reinterpret_cast<sockaddr*>(&self), &sl) != 0) return std::nullopt;
    if (peer.ss_family != AF_INET || self.ss_family != AF_INET) return std::nullopt;
    auto* p4 = reinterpret_cast<sockaddr_in*>(&peer);
    auto* s4 = reinterpret_cast<sockaddr_in*>(&self);
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &p4->sin_addr, addr, sizeof addr);
    const auto peerPort = ntohs(p4->sin_port);
    const auto selfPort = ntohs(s4->sin_port);
    for (const auto& e : readTcpTables()) {
        if (e.localAddress == addr && e.localPort == peerPort && e.remotePort == selfPort) {
            if (auto pid = pidOwningSocket(e.inode)) return PeerProcess{*pid, startTimeOf(*pid)};
        }
    }
    return std::nullopt;
}

void connectDirectly(const std::shared_ptr<AppProxyTCPFlow>& flow, const std::string& hostPort) {
    int target = connectTo(hostPort);
    if (target < 0) {
        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(Error{ECONNREFUSED, "direct connection failed"});
        return;
    }
    std::thread up([flow, target] {
        while (true) {
            std::promise<std::pair<std::optional<Bytes>, std::optional<Error>>> got;
            auto future = got.get_future();
            flow->readData([&got](std::optional<Bytes> d, std::optional<Error> e) {
                got.set_value({std::move(d), e});
            });
            auto [data, error] = future.get();
            if (error || !data || data->empty() || !sendAll(target, data->data(), data->size())) break;
        }
        ::shutdown(target, SHUT_WR);
        flow->closeReadWithError(std::nullopt);
    });
    std::uint8_t buf[32768];
    while (true) {
        ssize_t n = ::recv(target, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::promise<std::optional<Error>> wrote;
        auto future = wrote.get_future();
        flow->write(Bytes(buf, buf + n), [&wrote](std::optional<Error> e) { wrote.set_value(e); });
        if (future.get()) break;
    }
    flow->closeWriteWithError(std::nullopt);
    up.join();
    ::close(target);
}

void runSimulation(const json::Json& config, std::shared_ptr<FilterDataProvider> filter,
                   std::shared_ptr<TransparentProxyProvider> proxy) {
    try {
        if (config.contains("listeners")) {
            for (const auto& j : config["listeners"]) {
                Listener l;
                l.port = j.value("port", 0);
                l.remoteHost = j.value("remote_host", std::string());
                l.remoteIP = j.value("remote_ip", std::string());
                l.remotePort = j.value("remote_port", 443);
                l.nameKnown = j.value("name_known", true);
                l.direct = j.value("direct", std::string());
                int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                int one = 1;
                ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<std::uint16_t>(l.port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0) {
                    simLog().error("cannot listen on port " + std::to_string(l.port));
                    ::close(lfd);
                    continue;
                }
                std::thread(runListener, l, filter, proxy, lfd).detach();
            }
        }
        if (config.contains("flows") && filter) {
            for (const auto& f : config["flows"]) {
                int repeat = f.value("repeat", 1);
                for (int i = 0; i < repeat; ++i) runScriptedFlow(f, *filter);
            }
        }
        if (config.contains("batches") && filter) {
            for (const auto& b : config["batches"]) {
                const auto trigger = b.value("trigger_file", std::string());
                if (trigger.empty() || !b.contains("flows")) continue;
                json::Json flows = b["flows"];
                std::thread([trigger, flows, filter] {
                    // The simulated system's own clock: it looks for the trigger every 20 ms.
                    while (::access(trigger.c_str(), F_OK) != 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    for (const auto& f : flows) {
                        int repeat = f.value("repeat", 1);
                        for (int i = 0; i < repeat; ++i) runScriptedFlow(f, *filter);
                    }
                    simLog().info("batch ran: " + trigger);
                }).detach();
            }
        }
        if (auto ready = config.value("ready_file", std::string()); !ready.empty()) {
            std::ofstream(ready) << "ready\n";
        }
    } catch (const std::exception& e) {
        simLog().error(std::string("simulation file invalid: ") + e.what());
    }
}

}  // namespace velko::platform::ne
