#pragma once
// Passed-on flows, every one carried by one thread (epoll): each way's bytes moved through a pipe
// of its own (splice: the kernel moves the pages; the pipe is made once the way has bytes, and a
// way that can make none copies through a buffer of this process), its end passed on as a
// half-close, and an error (a reset, keepalive giving up) passed on as a reset of the other socket.
//
// Joined in the kernel (joinInKernel), both TCP sockets of a flow go into a BPF socket map whose
// stream verdict program (bpf/socket_splice.bpf.c) sends each socket's received bytes out on the
// other, so that they need not wake this process: the kernel carries no FIN or RST over, so an end
// is passed on here once every byte before it has gone into the other socket's stream. The
// kernel's queue between the two is bounded; beyond, and for a socket whose peer is not in the
// map, the bytes wait in their own socket and this thread copies them on. A flow whose client has
// ended already (the map takes established sockets only) is copied.
//
// The thread also makes a flow's connection to its destination (connectAndCarry), so that the
// caller never waits on it: while the connect is pending the client's bytes, its end or its reset
// wait in its own socket, to reach the destination in that order once the connection is made (a
// reset client's flow is given 2 s more for that, then ends).
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velko::platform::ne::linuxnet {

class SocketSplicer {
public:
    // Starts the thread, with the program loaded and the map made for joinInKernel (where the
    // kernel refuses them, the reason in *joinError, and every flow is copied); nothing, with the
    // reason in *error, where the thread or its epoll cannot be made. At most `maxFlows` flows at
    // once (bounded by the map's size).
    static std::shared_ptr<SocketSplicer> create(std::size_t maxFlows, bool joinInKernel, std::string* error,
                                                 std::string* joinError = nullptr);
    ~SocketSplicer();
    SocketSplicer(const SocketSplicer&) = delete;
    SocketSplicer& operator=(const SocketSplicer&) = delete;

    // Carries the flow between the connected sockets `client` and `upstream` from here on, until
    // both directions have ended: `clientRead` is what was read from `client` already and written
    // in full to `upstream`. Takes both descriptors (closes them at the end) and holds `hold`
    // until then. False, with both descriptors still the caller's and untouched, when it already
    // carries all the flows it may.
    bool carry(int client, int upstream, std::size_t clientRead, std::shared_ptr<void> hold);

    // Connects to `destination` for the flow whose client socket is `client` and, once connected,
    // writes `first` (what was read from the client already) and carries the flow as carry() does.
    // The connection is marked `mark` (SO_MARK; unmarked it would be redirected back to this
    // process) and has TCP keepalive. A connection not made within `timeout` (refused,
    // unreachable, or no answer), or `first` not all written within `timeout` after it was made,
    // resets the client (zero linger) and closes both; `hold` is released then. Takes `client`
    // (and closes it at the end) and holds `hold` until the flow ends. False, with `client` still
    // the caller's and untouched, when it already carries (or connects) all the flows it may, or
    // is released; true otherwise, whatever becomes of the connect. Never waits: the socket is
    // made here and the connect begun, its wait and the write happen on the splicer's thread.
    bool connectAndCarry(int client, const sockaddr_storage& destination, std::uint32_t mark,
                         std::chrono::milliseconds timeout, std::vector<std::uint8_t> first,
                         std::shared_ptr<void> hold);

    // Flows carried (or connecting) now, and how many of them are joined in the kernel.
    std::size_t flows() const;
    std::size_t joined() const;
    bool joinsInKernel() const;

    // The owner is gone: the thread ends once its last flow has (a connecting flow ends at its
    // deadline at the latest).
    void release();

    struct Impl;

private:
    explicit SocketSplicer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace velko::platform::ne::linuxnet
