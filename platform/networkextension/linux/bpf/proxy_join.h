// The map layout shared by the join program and the user-space reader. Addresses and the
// remote port are in network byte order as the kernel keeps them; local_port in host order.
#pragma once

#define VELKO_JOIN_MAX_ENTRIES 16384
#define VELKO_CLAIMED_MAX_ENTRIES 4096

struct velko_join_key {
    __u32 family;     // AF_INET or AF_INET6 (an IPv4-mapped address counts as AF_INET)
    __u32 local[4];   // IPv4: word 0
    __u32 remote[4];  // the original destination
    __u16 local_port;   // host order
    __u16 remote_port;  // host order
};

struct velko_join_value {
    __u32 pid;  // thread-group id of the opener
    __u32 uid;  // its real user
    __u64 start_boottime_ns;  // the opener's start, nanoseconds after boot
};

#define VELKO_USERS_MAX_ENTRIES 4096
#define VELKO_COUNTED_MAX_ENTRIES 65536
// velko_limits: [VELKO_LIMIT_PER_USER] redirected connections one user may hold open at once,
// [VELKO_LIMIT_TOTAL] all users together (0: no limit). Beyond, a new connection is marked with
// the exempt mark before its SYN leaves, so the redirect lets it pass.
#define VELKO_LIMIT_PER_USER 0
#define VELKO_LIMIT_TOTAL 1
// velko_totals: [VELKO_TOTAL_OPEN] redirected connections open now, [VELKO_TOTAL_BYPASSED]
// connections sent past the redirect so far, [VELKO_TOTAL_HEARTBEAT] when the proxy last said it
// lives (CLOCK_BOOTTIME nanoseconds; 0: never), [VELKO_TOTAL_UNHEARD] connections sent past
// because it had not for VELKO_HEARTBEAT_STALE_NS (a stopped or hung extension stops no flow).
#define VELKO_TOTAL_OPEN 0
#define VELKO_TOTAL_BYPASSED 1
#define VELKO_TOTAL_HEARTBEAT 2
#define VELKO_TOTAL_UNHEARD 3
// [VELKO_TOTAL_UNJOINED] connections whose opener could not be recorded (a table full): sent past
// the redirect like those beyond the bounds, never recorded in another connection's place.
#define VELKO_TOTAL_UNJOINED 4
#define VELKO_TOTALS 5
#define VELKO_HEARTBEAT_STALE_NS 3000000000ull

// A counted connection, by socket cookie: whose it is, and the entry that joins it to its opener
// (removed with the connection when the listener has not taken it by then).
struct velko_counted_value {
    __u32 uid;
    __u32 pad;
    struct velko_join_key key;
};

// A destination the redirect claims: only connections to these are recorded.
struct velko_claimed_key {
    __u32 family;   // AF_INET or AF_INET6
    __u32 addr[4];  // IPv4: word 0
};
