/* What the content filter's kernel hooks (flow_hooks.bpf.c) hand to user space (FlowHooks.cpp)
 * through one ring buffer, in the order they happened on each socket:
 *  - a connect record for every new TCP flow (a connect) and every new UDP flow (a connect, or the
 *    first datagram a socket sends to a destination), taken in the opener's own context: its pid,
 *    its start time (for the pid version), its uid and the destination it asked for;
 *  - for TCP flows to the peek ports, the first VELKO_PEEK_WINDOW bytes the flow sends, copied from
 *    its segments as they leave (none is held or changed), as data records in stream order;
 *  - an end record when such a flow sends FIN or RST before its window is full, or when its bytes
 *    could not be handed over (the ring buffer had no room for them: `lost`).
 * Data records never take the last VELKO_RING_RESERVE bytes of the ring: a flood of flows that send
 * their bytes cannot crowd out another flow's connect or end record.
 * Shared by the BPF program and C++: fixed-width fields only. */
#ifndef VELKO_FLOW_HOOKS_H
#define VELKO_FLOW_HOOKS_H

#define VELKO_PEEK_WINDOW 4096
#define VELKO_PEEK_PORTS_MAX 16
#define VELKO_RING_BYTES (4 << 20)
#define VELKO_RING_RESERVE (1 << 20)

enum velko_flow_record_kind {
    VELKO_FLOW_CONNECT = 1,
    VELKO_FLOW_DATA = 2,
    VELKO_FLOW_END = 3,
};

struct velko_flow_connect {
    __u32 kind;               /* VELKO_FLOW_CONNECT */
    __u32 pid;                /* thread-group id (the root pid namespace's) */
    __u64 start_boottime_ns;  /* the process's start, nanoseconds since boot (as /proc/PID/stat) */
    __u64 cookie;             /* the socket's cookie: the flow's identity in later records */
    __u32 uid;
    __u16 family;             /* AF_INET or AF_INET6 */
    __u16 port;               /* destination port, host order */
    __u32 addr[4];            /* destination, network order (IPv4 in addr[0]) */
    __u8 protocol;            /* IPPROTO_TCP or IPPROTO_UDP */
    __u8 peek;                /* 1: data records follow for this flow */
    __u8 pad[6];
};

struct velko_flow_data {
    __u32 kind;   /* VELKO_FLOW_DATA */
    __u32 offset; /* of bytes[0] in the flow's outbound stream */
    __u32 length; /* bytes used in `bytes` */
    __u32 pad;
    __u64 cookie;
    __u8 bytes[VELKO_PEEK_WINDOW];
};

struct velko_flow_end {
    __u32 kind; /* VELKO_FLOW_END */
    __u32 captured;
    __u64 cookie;
    __u32 lost; /* 1: the bytes from `captured` on were not handed over */
    __u32 pad;
};

/* What the hooks could not hand over because the ring buffer was full, or for data records, had no
 * more than its reserve left (one slot per CPU). */
struct velko_flow_stats {
    __u64 lost_connects;
    __u64 lost_data;
    __u64 lost_ends;
};

#endif
