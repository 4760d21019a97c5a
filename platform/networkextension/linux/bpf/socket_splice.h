// The map layout shared by the splice program and the proxy. Both maps are keyed by the socket's
// cookie (SO_COOKIE).
#pragma once

// Two sockets per spliced flow.
#define VELKO_SPLICE_MAX_SOCKETS 16384

// velko_splice_peers: the socket whose bytes a socket's bytes go to.
struct velko_splice_peer {
    __u64 peer;  // the other socket's cookie
    // Set (by the program, or by the proxy) once one of the socket's segments could not be sent on
    // to its peer (the peer not yet, or no longer, in the socket map): from then on every byte of
    // the socket stays in its own receive queue, in order, for the proxy to read and copy.
    __u32 held;
    __u32 pad;
};
