// Joins a redirected TCP connection to the process that opened it. At the connect the source port
// does not exist yet for the cgroup connect hooks; the socket-operations callback of an active
// open runs once it does, in the opener's own context, for connections of the proxy's own
// network namespace only (the one its redirect lives in). It records the opener under the
// connection's four-tuple as the opener sees it: local address and port, original destination
// address and port. The proxy's listener sees the same four-tuple as the accepted connection's
// peer and SO_ORIGINAL_DST, and takes the entry out of the map.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "proxy_join.h"

#define AF_INET 2
#define AF_INET6 10
#define SOL_SOCKET 1
#define SO_MARK 36

// Not an LRU map: an entry leaves only when the listener takes it or its connection closes, so a
// flood of connections never pushes out another's entry. One that finds the map full is not
// recorded, and its connection is sent past the redirect.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VELKO_JOIN_MAX_ENTRIES);
    __type(key, struct velko_join_key);
    __type(value, struct velko_join_value);
} velko_joins SEC(".maps");

// The addresses the redirect claims, kept by user space beside the redirect table's sets.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VELKO_CLAIMED_MAX_ENTRIES);
    __type(key, struct velko_claimed_key);
    __type(value, __u8);
} velko_claimed SEC(".maps");

// The bounds on redirected connections and what they count (see proxy_join.h).
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 2);
    __type(key, __u32);
    __type(value, __u64);
} velko_limits SEC(".maps");
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, VELKO_TOTALS);
    __type(key, __u32);
    __type(value, __u64);
} velko_totals SEC(".maps");
// Redirected connections open now, by the opener's real uid; a user leaves it with their last one
// (not preallocated: an entry just removed stays valid memory for a program that looked it up).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, VELKO_USERS_MAX_ENTRIES);
    __type(key, __u32);
    __type(value, __u64);
} velko_user_flows SEC(".maps");
// The user each counted connection is counted for, and its join entry, by socket cookie, until it
// closes (no LRU either: a count is never lost to a flood).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VELKO_COUNTED_MAX_ENTRIES);
    __type(key, __u64);
    __type(value, struct velko_counted_value);
} velko_counted SEC(".maps");

// Only connections to this port are recorded (set before load).
const volatile __u16 velko_join_port = 443;
// The mark that the redirect table lets pass (set before load).
const volatile __u32 velko_exempt_mark = 0;
// The cookie of the network namespace the proxy's listener and its redirect table live in (set
// before load; 0: not known, and connections of every namespace are recorded).
const volatile __u64 velko_netns_cookie = 0;

static __always_inline __u64* slot(void* map, __u32 key) { return bpf_map_lookup_elem(map, &key); }

// A counted connection has closed: its user's count and the total go down (a user with none left
// leaves the table), and its join entry goes if the listener never took it.
static __always_inline void uncount(struct bpf_sock_ops* ops) {
    __u64 cookie = bpf_get_socket_cookie(ops);
    struct velko_counted_value* counted = bpf_map_lookup_elem(&velko_counted, &cookie);
    if (!counted) return;
    __u32 uid = counted->uid;
    __u64* mine = bpf_map_lookup_elem(&velko_user_flows, &uid);
    if (mine && *mine > 0 && __sync_fetch_and_add(mine, -1) == 1) bpf_map_delete_elem(&velko_user_flows, &uid);
    __u64* open = slot(&velko_totals, VELKO_TOTAL_OPEN);
    if (open && *open > 0) __sync_fetch_and_add(open, -1);
    struct velko_join_key key = counted->key;
    bpf_map_delete_elem(&velko_joins, &key);
    bpf_map_delete_elem(&velko_counted, &cookie);
}

// Sends the connection past the redirect: its SYN leaves with the exempt mark. True when it does.
static __always_inline int send_past(struct bpf_sock_ops* ops, __u32 counter) {
    if (!velko_exempt_mark) return 0;
    int mark = (int)velko_exempt_mark;
    if (bpf_setsockopt(ops, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return 0;
    __u64* n = slot(&velko_totals, counter);
    if (n) __sync_fetch_and_add(n, 1);
    return 1;
}

SEC("sockops")
int velko_proxy_join(struct bpf_sock_ops* ops) {
    if (ops->op == BPF_SOCK_OPS_STATE_CB) {
        if (ops->args[1] == BPF_TCP_CLOSE) uncount(ops);
        return 1;
    }
    if (ops->op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
    // (Read once: a compiler that keeps the field's address across the helper call below makes
    // a context access the verifier refuses.)
    const __u16 remote_port = (__u16)bpf_ntohl(ops->remote_port);
    if (remote_port != velko_join_port) return 1;
    // Only the listener's namespace has the redirect to it: a connection of any other never reaches
    // the listener, and its four-tuple may be one of the listener's namespace's, chosen by a process
    // that gave its own loopback the claimed address. Nothing to record, count or send past.
    if (velko_netns_cookie && bpf_get_netns_cookie(ops) != velko_netns_cookie) return 1;

    struct velko_join_key key = {};
    key.local_port = (__u16)ops->local_port;
    key.remote_port = remote_port;
    if (ops->family == AF_INET) {
        key.family = AF_INET;
        key.local[0] = ops->local_ip4;
        key.remote[0] = ops->remote_ip4;
    } else if (ops->family == AF_INET6) {
        __u32 r0 = ops->remote_ip6[0], r1 = ops->remote_ip6[1], r2 = ops->remote_ip6[2], r3 = ops->remote_ip6[3];
        if (r0 == 0 && r1 == 0 && r2 == bpf_htonl(0xffff)) {
            // A dual-stack socket connecting to an IPv4 address: the listener sees IPv4.
            key.family = AF_INET;
            key.local[0] = ops->local_ip6[3];
            key.remote[0] = r3;
        } else {
            key.family = AF_INET6;
            key.local[0] = ops->local_ip6[0];
            key.local[1] = ops->local_ip6[1];
            key.local[2] = ops->local_ip6[2];
            key.local[3] = ops->local_ip6[3];
            key.remote[0] = r0;
            key.remote[1] = r1;
            key.remote[2] = r2;
            key.remote[3] = r3;
        }
    } else {
        return 1;
    }

    // Any other destination is not redirected: nothing to record (the whole computer's connections
    // pass here when the program is on the root cgroup).
    struct velko_claimed_key claimed = {};
    claimed.family = key.family;
    claimed.addr[0] = key.remote[0];
    claimed.addr[1] = key.remote[1];
    claimed.addr[2] = key.remote[2];
    claimed.addr[3] = key.remote[3];
    if (!bpf_map_lookup_elem(&velko_claimed, &claimed)) return 1;

    // A proxy that has not said it lives for a while (stopped, hung) would leave this connection
    // waiting in its listener's queue: it goes its own way, unredirected, and is counted.
    __u64* beat = slot(&velko_totals, VELKO_TOTAL_HEARTBEAT);
    if (beat && *beat && bpf_ktime_get_boot_ns() - *beat > VELKO_HEARTBEAT_STALE_NS &&
        send_past(ops, VELKO_TOTAL_UNHEARD))
        return 1;

    // Beyond the user's share, or the proxy's whole bound: this connection goes its own way,
    // unredirected, and is counted.
    const __u32 uid = (__u32)bpf_get_current_uid_gid();
    __u64* perUser = slot(&velko_limits, VELKO_LIMIT_PER_USER);
    __u64* total = slot(&velko_limits, VELKO_LIMIT_TOTAL);
    __u64* open = slot(&velko_totals, VELKO_TOTAL_OPEN);
    __u64* mine = bpf_map_lookup_elem(&velko_user_flows, &uid);
    const int over = (perUser && *perUser && mine && *mine >= *perUser) || (total && *total && open && *open >= *total);
    if (over && send_past(ops, VELKO_TOTAL_BYPASSED)) return 1;

    // Counted until it closes, with its join entry. Where a table has no room, it is neither
    // counted nor joined, and goes past the redirect (a connection the listener would get without
    // its opener).
    if (!mine) {
        __u64 zero = 0;
        bpf_map_update_elem(&velko_user_flows, &uid, &zero, BPF_NOEXIST);
        mine = bpf_map_lookup_elem(&velko_user_flows, &uid);
    }
    struct velko_counted_value counted = {};
    counted.uid = uid;
    counted.key = key;
    struct velko_join_value value = {};
    value.pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    value.uid = uid;
    struct task_struct* task = bpf_get_current_task_btf();
    value.start_boottime_ns = BPF_CORE_READ(task, group_leader, start_boottime);
    __u64 cookie = bpf_get_socket_cookie(ops);
    if (!mine || bpf_map_update_elem(&velko_counted, &cookie, &counted, BPF_ANY) != 0) {
        if (!send_past(ops, VELKO_TOTAL_UNJOINED)) {
            __u64* n = slot(&velko_totals, VELKO_TOTAL_UNJOINED);
            if (n) __sync_fetch_and_add(n, 1);
        }
        return 1;
    }
    if (bpf_map_update_elem(&velko_joins, &key, &value, BPF_ANY) != 0) {
        bpf_map_delete_elem(&velko_counted, &cookie);
        if (!send_past(ops, VELKO_TOTAL_UNJOINED)) {
            __u64* n = slot(&velko_totals, VELKO_TOTAL_UNJOINED);
            if (n) __sync_fetch_and_add(n, 1);
        }
        return 1;
    }
    __sync_fetch_and_add(mine, 1);
    if (open) __sync_fetch_and_add(open, 1);
    bpf_sock_ops_cb_flags_set(ops, ops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG);
    return 1;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
