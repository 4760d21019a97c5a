// Joins a redirected TCP connection to the process that opened it. At the connect the source port
// does not exist yet for the cgroup connect hooks; the socket-operations callback of an active
// open runs once it does, in the opener's own context. It records the opener under the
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

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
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

// Only connections to this port are recorded (set before load).
const volatile __u16 velko_join_port = 443;

SEC("sockops")
int velko_proxy_join(struct bpf_sock_ops* ops) {
    if (ops->op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
    if ((__u16)bpf_ntohl(ops->remote_port) != velko_join_port) return 1;

    struct velko_join_key key = {};
    key.local_port = (__u16)ops->local_port;
    key.remote_port = (__u16)bpf_ntohl(ops->remote_port);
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

    struct velko_join_value value = {};
    value.pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    struct task_struct* task = bpf_get_current_task_btf();
    value.start_boottime_ns = BPF_CORE_READ(task, group_leader, start_boottime);
    bpf_map_update_elem(&velko_joins, &key, &value, BPF_ANY);
    return 1;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
