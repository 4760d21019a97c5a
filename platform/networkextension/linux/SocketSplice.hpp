#pragma once
// Passed-on flows joined in the kernel: both TCP sockets of a flow go into a BPF socket map whose
// stream verdict program (bpf/socket_splice.bpf.c) sends each socket's received bytes out on the
// other, so that no byte of the flow wakes this process. One thread watches every such flow's
// ends (epoll): the kernel carries no FIN or RST over, so an end is passed on here, as a
// half-close once every byte before it has gone out on the other socket, and an error (a reset,
// keepalive giving up) resets the other socket.
//
// A flow whose sockets cannot both go into the map (one end already closed by its peer, as a short
// flow's client often has by then) is copied by the same thread through buffers of this process.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velko::platform::ne::linuxnet {

class SocketSplicer {
public:
    // Loads the program and makes the map; nothing, with the reason in *error, where the kernel
    // refuses. At most `maxFlows` flows at once (bounded by the map's size).
    static std::shared_ptr<SocketSplicer> create(std::size_t maxFlows, std::string* error);
    ~SocketSplicer();
    SocketSplicer(const SocketSplicer&) = delete;
    SocketSplicer& operator=(const SocketSplicer&) = delete;

    // Carries the flow between the connected sockets `client` and `upstream` from here on, until
    // both directions have ended: `clientRead` is what was read from `client` already and written
    // in full to `upstream`. Takes both descriptors (closes them at the end) and holds `hold`
    // until then. False, with both descriptors still the caller's and untouched, when it already
    // carries all the flows it may.
    bool carry(int client, int upstream, std::size_t clientRead, std::shared_ptr<void> hold);

    // Flows carried now, and how many of them are joined in the kernel.
    std::size_t flows() const;
    std::size_t joined() const;

    // The owner is gone: the thread ends once its last flow has.
    void release();

    struct Impl;

private:
    explicit SocketSplicer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace velko::platform::ne::linuxnet
