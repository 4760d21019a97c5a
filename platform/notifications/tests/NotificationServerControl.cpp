#include "NotificationServerControl.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velko::platform::notifications::testing {

NotificationServerControl::NotificationServerControl() {
    const char* path = std::getenv("VELKO_NOTIFY_CONTROL");
    if (!path || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

NotificationServerControl::~NotificationServerControl() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<nlohmann::json> NotificationServerControl::command(const nlohmann::json& cmd) {
    if (fd_ < 0) return std::nullopt;
    const std::string line = cmd.dump() + "\n";
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return std::nullopt;
        off += static_cast<std::size_t>(n);
    }
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string answer = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            auto parsed = nlohmann::json::parse(answer, nullptr, false);
            if (parsed.is_discarded()) return std::nullopt;
            return parsed;
        }
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

nlohmann::json NotificationServerControl::notifications() {
    auto a = command({{"cmd", "list"}});
    return a ? a->value("notifications", nlohmann::json::array()) : nlohmann::json::array();
}

nlohmann::json NotificationServerControl::closed() {
    auto a = command({{"cmd", "list"}});
    return a ? a->value("closed", nlohmann::json::array()) : nlohmann::json::array();
}

bool NotificationServerControl::invoke(std::uint32_t id, const std::string& action) {
    auto a = command({{"cmd", "invoke"}, {"id", id}, {"action", action}});
    return a && a->value("ok", false);
}

bool NotificationServerControl::reply(std::uint32_t id, const std::string& text) {
    auto a = command({{"cmd", "reply"}, {"id", id}, {"text", text}});
    return a && a->value("ok", false);
}

bool NotificationServerControl::quit() {
    auto a = command({{"cmd", "quit"}});
    return a && a->value("ok", false);
}

}  // namespace velko::platform::notifications::testing
