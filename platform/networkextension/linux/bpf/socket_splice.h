// The map layout shared by the splice program and the proxy. Every map is keyed by the socket's
// cookie (SO_COOKIE) of the socket whose received bytes the entry is about.
#pragma once

// Two sockets per spliced flow.
#define VELKO_SPLICE_MAX_SOCKETS 16384
// Bytes of one way the kernel may hold between taking them from the source and handing them to
// the destination's TCP (whose own send buffer bounds what follows); beyond, the source's bytes
// wait in its own receive queue (where they count against its receive buffer, so TCP slows the
// sender) for the proxy to copy them on.
#define VELKO_SPLICE_QUEUED (2u << 20)

// velko_splice_peers, written by the program (the proxy writes it once, before the socket joins).
struct velko_splice_peer {
    __u64 peer;        // the other socket's cookie
    __u64 redirected;  // bytes sent on to the peer by the kernel
    __u64 kept;        // bytes kept in the socket's own queue for the proxy; no segment is sent on
                       // while the proxy has not copied every kept byte (none overtakes another)
    __u64 writtenBase; // bytes in the peer's stream when it joined (acknowledged and queued, as
                       // tcp_sock's bytes_acked + write_seq - snd_una): what it takes beyond is this way's
};

// velko_splice_progress, written by the proxy only.
struct velko_splice_progress {
    __u64 copied;  // kept bytes the proxy has written to the peer
};
