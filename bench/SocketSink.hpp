#pragma once
// A stand-in daemon for the endpoint benchmarks that write to the daemon socket: a listening Unix
// socket in a temporary folder, with the socket-path file beside it; what each accepted
// connection carries is read and thrown away on a thread of its own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velko::bench {

class SocketSink {
public:
    SocketSink() {
        char tmpl[] = "/tmp/vbw-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/d.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = address();
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        std::ofstream(dir_ + "/es-socket-path") << path_ << "\n";
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;  // the listener was shut down
                readers_.emplace_back([fd] {
                    std::vector<char> buf(1 << 16);
                    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
                    }
                    ::close(fd);
                });
            }
        });
    }
    // Every connection must have been closed by its writer before the sink goes.
    ~SocketSink() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& r : readers_) r.join();
        ::close(listener_);
        std::filesystem::remove_all(dir_);
    }
    SocketSink(const SocketSink&) = delete;
    SocketSink& operator=(const SocketSink&) = delete;

    const std::string& dir() const { return dir_; }
    std::string socketPathFile() const { return dir_ + "/es-socket-path"; }
    // A plain blocking connection to the sink.
    int connectRaw() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = address();
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        return fd;
    }

private:
    sockaddr_un address() const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        return addr;
    }

    std::string dir_, path_;
    int listener_;
    std::thread acceptor_;
    std::vector<std::thread> readers_;  // the acceptor's alone until it has ended
};

}  // namespace velko::bench
