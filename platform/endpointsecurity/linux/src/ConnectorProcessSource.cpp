// Process events from the kernel's process connector (netlink), with the facts read from /proc
// afterwards: a process that is gone by then is reported with what is known of it.
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ProcessEvents.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::platform::es::linuxkernel {
namespace {

std::uint64_t clockNanos(clockid_t id) {
    timespec t{};
    ::clock_gettime(id, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// The connector stamps events with the monotonic clock; the sources speak boot time.
std::uint64_t bootNanosFromMonotonic(std::uint64_t mono) {
    const std::uint64_t offset = clockNanos(CLOCK_BOOTTIME) - clockNanos(CLOCK_MONOTONIC);
    return mono + offset;
}

Credentials credentialsOf(pid_t pid) {
    Credentials c;
    c.euid = c.uid = proc::effectiveUid(pid).value_or(0);
    c.egid = c.gid = proc::effectiveGid(pid).value_or(0);
    return c;
}

class ConnectorProcessSource final : public ProcessSource {
public:
    ~ConnectorProcessSource() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(std::string& why) {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
        if (fd_ < 0) {
            why = std::string("netlink connector socket: ") + std::strerror(errno);
            return false;
        }
        // A large receive buffer: a burst of forks must not overflow it.
        const int size = 8 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = CN_IDX_PROC;
        addr.nl_pid = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            why = std::string("netlink connector bind: ") + std::strerror(errno);
            return false;
        }
        // netlink header, connector message, then the operation.
        alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
        auto* header = reinterpret_cast<nlmsghdr*>(request);
        header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
        header->nlmsg_type = NLMSG_DONE;
        header->nlmsg_pid = static_cast<__u32>(::getpid());
        auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
        message->id.idx = CN_IDX_PROC;
        message->id.val = CN_VAL_PROC;
        message->len = sizeof(proc_cn_mcast_op);
        const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
        std::memcpy(message->data, &op, sizeof op);
        if (::send(fd_, request, header->nlmsg_len, 0) != static_cast<ssize_t>(header->nlmsg_len)) {
            why = std::string("process connector listen: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    const char* name() const override { return "process connector"; }
    int pollFd() const override { return fd_; }
    std::uint64_t lost() const override { return lost_; }

    void drain(const ProcessEventSink& sink) override {
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == ENOBUFS) {
                ++lost_;  // the socket overflowed: how many is not told
                continue;
            }
            if (n <= 0) return;
            auto* h = reinterpret_cast<nlmsghdr*>(buffer);
            // NLMSG_OK as a function: the macro compares the header's unsigned length with the
            // signed remainder (clang warns). The remainder stays signed so that NLMSG_NEXT's
            // aligned step past the last message ends the walk instead of wrapping around.
            const auto fits = [](const nlmsghdr* m, int remaining) {
                return remaining >= static_cast<int>(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
                       m->nlmsg_len <= static_cast<unsigned>(remaining);
            };
            int left = static_cast<int>(n);
            for (; fits(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) continue;
                const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(h));
                if (message->id.idx != CN_IDX_PROC || message->len < sizeof(proc_event)) continue;
                proc_event event;
                std::memcpy(&event, message->data, sizeof event);
                handle(event, sink);
            }
        }
    }

private:
    void handle(const proc_event& e, const ProcessEventSink& sink) {
        const std::uint64_t time = bootNanosFromMonotonic(e.timestamp_ns);
        switch (e.what) {
            case proc_event::PROC_EVENT_FORK: {
                const auto& f = e.event_data.fork;
                if (f.child_pid != f.child_tgid) return;  // a thread
                ForkEvent out;
                out.parent = f.parent_tgid;
                out.child = f.child_tgid;
                out.timeNs = time;
                auto info = proc::stat(out.child);
                out.childPpid = info ? info->ppid : out.parent;
                out.childStartTicks = info ? info->startTicks : 0;
                out.cred = credentialsOf(out.child);
                sink(std::move(out));
                return;
            }
            case proc_event::PROC_EVENT_EXEC: {
                const auto& x = e.event_data.exec;
                ExecEvent out;
                out.pid = x.process_tgid;
                out.timeNs = time;
                auto info = proc::stat(out.pid);
                if (info) {
                    out.startTicks = info->startTicks;
                    out.ppid = info->ppid;
                    out.sessionId = info->session;
                }
                out.cred = credentialsOf(out.pid);
                out.executable = proc::executablePath(out.pid).value_or("");
                out.cwd = proc::currentDirectory(out.pid).value_or("");
                auto args = proc::arguments(out.pid);
                if (args) out.args = std::move(*args);
                out.truncated = !info || out.executable.empty() || !args;
                sink(std::move(out));
                return;
            }
            case proc_event::PROC_EVENT_EXIT: {
                const auto& x = e.event_data.exit;
                if (x.process_pid != x.process_tgid) return;  // a thread
                ExitEvent out;
                out.pid = x.process_tgid;
                out.status = static_cast<int>(x.exit_code);
                out.timeNs = time;
                sink(std::move(out));
                return;
            }
            default: return;
        }
    }

    int fd_ = -1;
    std::atomic<std::uint64_t> lost_{0};
};

}  // namespace

std::unique_ptr<ProcessSource> openConnectorProcessSource(std::string& why) {
    auto source = std::make_unique<ConnectorProcessSource>();
    if (!source->open(why)) return nullptr;
    return source;
}

}  // namespace velko::platform::es::linuxkernel
