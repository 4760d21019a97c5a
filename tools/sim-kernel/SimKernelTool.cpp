// velko-sim-kernel: plays the endpoint-security kernel for real executables over the external
// kernel channel, replaying a scripted session and reporting what the clients answered.
//
//   velko-sim-kernel --socket /run/velko-sim/es.sock [--script FILE] [--refuse CODE] [--timeout SECONDS]
//
// The script (FILE, or standard input) has one JSON object per line; blank lines and lines
// starting with '#' are skipped:
//   {"op":"wait_clients","count":2}                      until two clients are connected
//   {"op":"wait_subscribed","event":"AUTH_OPEN"}         until a client subscribes to it
//   {"op":"message","message":{...}}                     deliver to every client (format in
//                                                          EsChannel.hpp), wait for their reports
//   {"op":"state"}                                       report every client's subscriptions and mutes
//   {"op":"refuse","result":6,"count":1}                 refuse the next clients (count -1: all)
//   {"op":"refuse","result":6,"count":1,"after":1}       the same once one more client was accepted
// Waits take "timeout_s" (default: --timeout, 30 s).
//
// Standard output gets one JSON object per step: {"step":N,"op":...,...}; "message" steps carry
// "clients" (each client's report), "allowed", "flags" and "answered_in_time"; the last line is
// {"summary":{"steps":N,"authorisations":N,"answered_in_time":bool}}.
// Exit status: 0 done, 1 usage, 2 bad script line, 3 a wait timed out.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velko/platform/EsChannel.hpp"

namespace es = velko::platform::es;
namespace json = velko::platform::json;
using json::Json;

namespace {

struct Connection {
    int fd = -1;
    std::uint64_t id = 0;
    std::int64_t pid = 0;
    bool alive = true;
    Json state = Json::object();
    std::map<std::int64_t, Json> handled;  // seq -> report
    es::ChannelFrameBuffer buffer;
    std::thread reader;
};

class Kernel {
public:
    explicit Kernel(int listenFd) : listenFd_(listenFd) {
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~Kernel() {
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::shared_ptr<Connection>> conns;
        {
            std::lock_guard lock(mu_);
            conns = connections_;
        }
        for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
        for (auto& c : conns) {
            if (c->reader.joinable()) c->reader.join();
            ::close(c->fd);
        }
    }

    // Refuses `count` clients (-1: all) after first accepting `after` more.
    void refuse(std::int64_t result, int count, int after = 0) {
        std::lock_guard lock(mu_);
        refusal_ = result;
        refusalsLeft_ = count;
        acceptsBeforeRefusing_ = after;
    }

    bool waitFor(const std::function<bool()>& ready, double timeoutSeconds) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), ready);
    }

    std::size_t liveCountLocked() const {
        std::size_t n = 0;
        for (const auto& c : connections_) n += c->alive ? 1 : 0;
        return n;
    }

    std::size_t subscribersLocked(const std::string& event) const {
        std::size_t n = 0;
        for (const auto& c : connections_) {
            if (!c->alive) continue;
            for (const auto& s : c->state.value("subscriptions", Json::array())) {
                if (s == event) {
                    ++n;
                    break;
                }
            }
        }
        return n;
    }

    // Sends the message to every live client and collects their reports.
    Json deliver(const es::MessageSpec& spec, double timeoutSeconds) {
        std::vector<std::shared_ptr<Connection>> targets;
        std::int64_t seq;
        {
            std::lock_guard lock(mu_);
            seq = ++seq_;
            for (auto& c : connections_) {
                if (c->alive) targets.push_back(c);
            }
        }
        Json frame{{"op", "message"}, {"seq", seq}, {"message", es::messageSpecToJson(spec)}};
        for (auto& c : targets) {
            if (!es::writeChannelFrame(c->fd, frame)) {
                std::lock_guard lock(mu_);
                c->alive = false;
            }
        }
        const bool all = waitFor(
            [&] {
                for (auto& c : targets) {
                    if (c->alive && !c->handled.count(seq)) return false;
                }
                return true;
            },
            timeoutSeconds);
        (void)all;

        Json clients = Json::array();
        bool allowed = true;
        bool inTime = true;
        std::uint32_t flags = 0xFFFFFFFFu;
        std::lock_guard lock(mu_);
        for (auto& c : targets) {
            Json report;
            auto it = c->handled.find(seq);
            if (it != c->handled.end()) {
                report = it->second;
                c->handled.erase(it);
            } else {
                report = Json{{"fate", c->alive ? "timeout" : "disconnected"}};
            }
            report["client"] = c->id;
            report["pid"] = c->pid;
            auto r = es::handledReportFromJson(report);
            if (r) {
                allowed = allowed && r->allowed();
                flags &= r->allowedFlags();
                if (spec.isAuth() && r->delivered() && !r->answered) inTime = false;
            } else if (spec.isAuth()) {
                inTime = false;  // no report: the kernel allowed it at the deadline
            }
            clients.push_back(report);
        }
        Json out{{"type", es::eventTypeToJson(spec.type)}, {"clients", clients}};
        if (spec.isAuth()) {
            out["allowed"] = allowed;
            if (spec.type == es::ES_EVENT_TYPE_AUTH_OPEN) out["flags"] = flags;
            out["answered_in_time"] = inTime;
        }
        return out;
    }

    Json states() {
        std::lock_guard lock(mu_);
        Json out = Json::array();
        for (const auto& c : connections_) {
            Json s = c->state;
            s["client"] = c->id;
            s["pid"] = c->pid;
            s["connected"] = c->alive;
            out.push_back(s);
        }
        return out;
    }

private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            auto c = std::make_shared<Connection>();
            c->fd = fd;
            auto hello = es::readChannelFrame(fd, c->buffer);
            if (!hello || json::stringAt(*hello, "op") != std::optional<std::string_view>("hello")) {
                ::close(fd);
                continue;
            }
            c->id = static_cast<std::uint64_t>(json::intAt(*hello, "client").value_or(0));
            c->pid = json::intAt(*hello, "pid").value_or(0);
            {
                std::lock_guard lock(mu_);
                if (acceptsBeforeRefusing_ > 0) {
                    --acceptsBeforeRefusing_;
                } else if (refusalsLeft_ != 0) {
                    if (refusalsLeft_ > 0) --refusalsLeft_;
                    es::writeChannelFrame(fd, Json{{"op", "refuse"}, {"result", refusal_}});
                    ::close(fd);
                    continue;
                }
                es::writeChannelFrame(fd, Json{{"op", "welcome"}});
                connections_.push_back(c);
            }
            c->reader = std::thread([this, c] { readLoop(c); });
            changed_.notify_all();
        }
    }

    void readLoop(const std::shared_ptr<Connection>& c) {
        for (;;) {
            auto frame = es::readChannelFrame(c->fd, c->buffer);
            if (!frame) break;
            auto op = json::stringAt(*frame, "op");
            std::lock_guard lock(mu_);
            if (op == std::optional<std::string_view>("state")) {
                c->state = *frame;
                c->state.erase("op");
            } else if (op == std::optional<std::string_view>("handled")) {
                auto seq = json::intAt(*frame, "seq").value_or(-1);
                Json report = *frame;
                report.erase("op");
                report.erase("seq");
                c->handled[seq] = report;
            } else if (op == std::optional<std::string_view>("bye")) {
                c->alive = false;
            }
            changed_.notify_all();
        }
        {
            std::lock_guard lock(mu_);
            c->alive = false;
        }
        changed_.notify_all();
    }

    int listenFd_;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::int64_t seq_ = 0;
    std::int64_t refusal_ = es::ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
    int refusalsLeft_ = 0;
    int acceptsBeforeRefusing_ = 0;
};

int listenAt(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        std::cerr << "velko-sim-kernel: socket path too long\n";
        return -1;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        std::cerr << "velko-sim-kernel: cannot listen at " << path << ": " << std::strerror(errno) << "\n";
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // Only root (the extension) may play a client of the kernel.
    ::chmod(path.c_str(), 0600);
    return fd;
}

void emit(const Json& line) {
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath = es::kDefaultKernelChannelPath;
    std::string scriptPath = "-";
    double timeout = 30.0;
    std::optional<std::int64_t> refuseAll;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "velko-sim-kernel: " << a << " needs a value\n";
                std::exit(1);
            }
            return argv[++i];
        };
        if (a == "--socket") {
            socketPath = value();
        } else if (a == "--script") {
            scriptPath = value();
        } else if (a == "--timeout") {
            timeout = std::stod(value());
        } else if (a == "--refuse") {
            refuseAll = std::stoll(value());
        } else {
            std::cerr << "usage: velko-sim-kernel --socket PATH [--script FILE|-] [--refuse CODE] [--timeout S]\n";
            return 1;
        }
    }

    std::ifstream file;
    std::istream* script = &std::cin;
    if (scriptPath != "-") {
        file.open(scriptPath);
        if (!file) {
            std::cerr << "velko-sim-kernel: cannot read " << scriptPath << "\n";
            return 1;
        }
        script = &file;
    }

    const int listenFd = listenAt(socketPath);
    if (listenFd < 0) return 1;
    int status = 0;
    int steps = 0;
    int authorisations = 0;
    bool allInTime = true;
    {
        Kernel kernel(listenFd);
        if (refuseAll) kernel.refuse(*refuseAll, -1);
        emit(Json{{"listening", socketPath}});
        std::string line;
        while (status == 0 && std::getline(*script, line)) {
            if (line.empty() || line[0] == '#') continue;
            auto step = json::parse(line);
            const auto op = step ? json::stringAt(*step, "op") : std::nullopt;
            if (!op) {
                std::cerr << "velko-sim-kernel: bad script line: " << line << "\n";
                status = 2;
                break;
            }
            ++steps;
            const double wait = step->contains("timeout_s") && (*step)["timeout_s"].is_number()
                                    ? (*step)["timeout_s"].get<double>()
                                    : timeout;
            Json out{{"step", steps}, {"op", std::string(*op)}};
            if (*op == "wait_clients") {
                const auto count = static_cast<std::size_t>(json::intAt(*step, "count").value_or(1));
                const bool ok = kernel.waitFor([&] { return kernel.liveCountLocked() >= count; }, wait);
                out["ok"] = ok;
                if (!ok) status = 3;
            } else if (*op == "wait_subscribed") {
                const std::string event(json::stringAt(*step, "event").value_or(""));
                const auto count = static_cast<std::size_t>(json::intAt(*step, "count").value_or(1));
                const bool ok = kernel.waitFor([&] { return kernel.subscribersLocked(event) >= count; }, wait);
                out["ok"] = ok;
                if (!ok) status = 3;
            } else if (*op == "message") {
                std::string error;
                auto it = step->find("message");
                auto spec = it == step->end() ? std::nullopt : es::messageSpecFromJson(*it, &error);
                if (!spec) {
                    std::cerr << "velko-sim-kernel: bad message on step " << steps << ": " << error << "\n";
                    status = 2;
                    break;
                }
                Json result = kernel.deliver(*spec, wait);
                if (spec->isAuth()) {
                    ++authorisations;
                    allInTime = allInTime && result["answered_in_time"].get<bool>();
                }
                if (step->contains("label")) out["label"] = (*step)["label"];
                out.update(result);
            } else if (*op == "state") {
                out["clients"] = kernel.states();
            } else if (*op == "refuse") {
                kernel.refuse(json::intAt(*step, "result").value_or(es::ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED),
                              static_cast<int>(json::intAt(*step, "count").value_or(-1)),
                              static_cast<int>(json::intAt(*step, "after").value_or(0)));
            } else {
                std::cerr << "velko-sim-kernel: unknown op " << *op << "\n";
                status = 2;
                break;
            }
            emit(out);
        }
        emit(Json{{"summary", {{"steps", steps}, {"authorisations", authorisations}, {"answered_in_time", allInTime}}}});
    }
    ::unlink(socketPath.c_str());
    return status;
}
