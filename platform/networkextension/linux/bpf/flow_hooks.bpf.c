// The content filter's kernel hooks: cgroup connect and sendmsg hooks report every new TCP and UDP
// flow of the cgroup's processes at the moment it is opened; a cgroup egress program copies the
// first bytes that TCP flows to the peek ports send. Every program lets everything through
// unchanged and at once: they only look.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "flow_hooks.h"

char LICENSE[] SEC("license") = "GPL";

#define AF_INET 2
#define AF_INET6 10
#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86DD

// The extension itself (set before load): its own connections are not reported.
const volatile __u32 own_tgid = 0;

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, VELKO_RING_BYTES);
} records SEC(".maps");

// Destination ports whose TCP flows are peeked (filled before the programs attach).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VELKO_PEEK_PORTS_MAX);
    __type(key, __u16);
    __type(value, __u8);
} peek_ports SEC(".maps");

// TCP flows being peeked, by socket cookie. User space removes a flow that needs no more bytes.
struct capture {
    __u32 base_seq;  // sequence number of the flow's first payload byte
    __u32 captured;  // bytes handed over so far
    __u32 have_base;
    __u32 pad;
};
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, __u64);
    __type(value, struct capture);
} captures SEC(".maps");

// The destination a UDP socket was last reported for, kept with the socket (and gone with it): a
// socket that keeps sending to one destination is one flow.
struct udp_last {
    __u32 addr[4];
    __u32 port;
    __u32 reported;
};
struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct udp_last);
} udp_seen SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct velko_flow_stats);
} stats SEC(".maps");

// Records are handed over without waking the reader, which looks every few tens of milliseconds, unless
// they pile up: a wake-up per record would cost every flow a context switch.
#define WAKE_AT_BYTES (256 << 10)
static __always_inline __u64 submit_flags(void) {
    return bpf_ringbuf_query(&records, BPF_RB_AVAIL_DATA) >= WAKE_AT_BYTES ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP;
}

static __always_inline struct velko_flow_stats* counters(void) {
    __u32 zero = 0;
    return bpf_map_lookup_elem(&stats, &zero);
}

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8 (addresses in network order).
static __always_inline int loopback(const __u32 addr[4], __u16 family) {
    if (family == AF_INET) return (bpf_ntohl(addr[0]) >> 24) == 127;
    if (addr[0] != 0 || addr[1] != 0) return 0;
    if (addr[2] == 0 && addr[3] == bpf_htonl(1)) return 1;
    return addr[2] == bpf_htonl(0xffff) && (bpf_ntohl(addr[3]) >> 24) == 127;
}

static __always_inline int report(struct bpf_sock_addr* ctx, __u16 family, int sending) {
    const __u32 protocol = ctx->protocol;
    if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) return 1;
    const __u64 pid_tgid = bpf_get_current_pid_tgid();
    if ((__u32)(pid_tgid >> 32) == own_tgid) return 1;

    __u32 addr[4] = {};
    if (family == AF_INET) {
        addr[0] = ctx->user_ip4;
    } else {
        addr[0] = ctx->user_ip6[0];
        addr[1] = ctx->user_ip6[1];
        addr[2] = ctx->user_ip6[2];
        addr[3] = ctx->user_ip6[3];
    }
    const __u16 port = bpf_ntohs((__u16)ctx->user_port);
    __u64 cookie = bpf_get_socket_cookie(ctx);

    if (protocol == IPPROTO_UDP) {
        struct bpf_sock* sk = ctx->sk;
        if (!sk) return 1;
        struct udp_last* last = bpf_sk_storage_get(&udp_seen, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
        if (last) {
            if (last->reported && last->port == port && last->addr[0] == addr[0] && last->addr[1] == addr[1] &&
                last->addr[2] == addr[2] && last->addr[3] == addr[3])
                return 1;
            __builtin_memcpy(last->addr, addr, sizeof addr);
            last->port = port;
            last->reported = 1;
        }
    }

    struct velko_flow_connect* r = bpf_ringbuf_reserve(&records, sizeof *r, 0);
    if (!r) {
        struct velko_flow_stats* s = counters();
        if (s) __sync_fetch_and_add(&s->lost_connects, 1);
        return 1;
    }
    r->kind = VELKO_FLOW_CONNECT;
    r->pid = (__u32)(pid_tgid >> 32);
    struct task_struct* task = bpf_get_current_task_btf();
    r->start_boottime_ns = BPF_CORE_READ(task, group_leader, start_boottime);
    r->cookie = cookie;
    r->uid = (__u32)bpf_get_current_uid_gid();
    r->family = family;
    r->port = port;
    __builtin_memcpy(r->addr, addr, sizeof addr);
    r->protocol = (__u8)protocol;
    r->peek = 0;
    __builtin_memset(r->pad, 0, sizeof r->pad);
    // Flows to loopback are declined before any byte is looked at: theirs are not copied.
    if (protocol == IPPROTO_TCP && !sending && !loopback(addr, family) && bpf_map_lookup_elem(&peek_ports, &port)) {
        struct capture c = {};
        if (bpf_map_update_elem(&captures, &cookie, &c, BPF_ANY) == 0) r->peek = 1;
    }
    bpf_ringbuf_submit(r, submit_flags());
    return 1;
}

SEC("cgroup/connect4")
int velko_connect4(struct bpf_sock_addr* ctx) { return report(ctx, AF_INET, 0); }

SEC("cgroup/connect6")
int velko_connect6(struct bpf_sock_addr* ctx) { return report(ctx, AF_INET6, 0); }

SEC("cgroup/sendmsg4")
int velko_sendmsg4(struct bpf_sock_addr* ctx) { return report(ctx, AF_INET, 1); }

SEC("cgroup/sendmsg6")
int velko_sendmsg6(struct bpf_sock_addr* ctx) { return report(ctx, AF_INET6, 1); }

static __always_inline void end_capture(__u64 cookie, __u32 captured, __u32 lost) {
    bpf_map_delete_elem(&captures, &cookie);
    struct velko_flow_end* e = bpf_ringbuf_reserve(&records, sizeof *e, 0);
    if (!e) {
        struct velko_flow_stats* s = counters();
        if (s) __sync_fetch_and_add(&s->lost_ends, 1);
        return;
    }
    e->kind = VELKO_FLOW_END;
    e->captured = captured;
    e->cookie = cookie;
    e->lost = lost;
    e->pad = 0;
    bpf_ringbuf_submit(e, submit_flags());
}

SEC("cgroup_skb/egress")
int velko_egress(struct __sk_buff* skb) {
    if (skb->protocol != bpf_htons(ETH_P_IP) && skb->protocol != bpf_htons(ETH_P_IPV6)) return 1;
    struct bpf_sock* sk = skb->sk;
    if (!sk) return 1;
    sk = bpf_sk_fullsock(sk);
    if (!sk || sk->protocol != IPPROTO_TCP) return 1;
    __u64 cookie = bpf_get_socket_cookie(skb);
    struct capture* c = bpf_map_lookup_elem(&captures, &cookie);
    if (!c) return 1;

    __u32 tcp_offset;
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        struct iphdr ip;
        if (bpf_skb_load_bytes(skb, 0, &ip, sizeof ip) < 0 || ip.protocol != IPPROTO_TCP) return 1;
        tcp_offset = (__u32)ip.ihl * 4;
    } else {
        struct ipv6hdr ip6;
        if (bpf_skb_load_bytes(skb, 0, &ip6, sizeof ip6) < 0) return 1;
        if (ip6.nexthdr != IPPROTO_TCP) {
            end_capture(cookie, c->captured, 0);  // extension headers are not followed
            return 1;
        }
        tcp_offset = sizeof ip6;
    }
    struct tcphdr th;
    if (bpf_skb_load_bytes(skb, tcp_offset, &th, sizeof th) < 0) return 1;
    const __u32 payload_offset = tcp_offset + (__u32)th.doff * 4;
    const __u32 payload = skb->len > payload_offset ? skb->len - payload_offset : 0;
    __u32 seq = bpf_ntohl(th.seq);
    if (th.syn) {
        seq += 1;  // data on a SYN (fast open) begins after it
        c->base_seq = seq;
        c->have_base = 1;
    }
    if (payload == 0) {
        if (th.fin || th.rst) end_capture(cookie, c->captured, 0);
        return 1;
    }
    if (!c->have_base) {
        c->base_seq = seq;
        c->have_base = 1;
    }
    const __u32 at = seq - c->base_seq;
    const __u32 captured = c->captured;
    // A retransmission gives only what is new in it; a segment past a gap does not come on the
    // way out, and is left alone.
    if (at > captured || at + payload <= captured) return 1;
    const __u32 skip = captured - at;
    __u32 take = payload - skip;
    if (take > VELKO_PEEK_WINDOW - captured) take = VELKO_PEEK_WINDOW - captured;

    // Data records leave the ring's last VELKO_RING_RESERVE bytes to connect and end records.
    // A flow whose bytes find no room is not copied further: it ends here, said to be lost.
    struct velko_flow_data* d = 0;
    if (bpf_ringbuf_query(&records, BPF_RB_AVAIL_DATA) + sizeof *d <= VELKO_RING_BYTES - VELKO_RING_RESERVE)
        d = bpf_ringbuf_reserve(&records, sizeof *d, 0);
    if (!d) {
        struct velko_flow_stats* s = counters();
        if (s) __sync_fetch_and_add(&s->lost_data, 1);
        end_capture(cookie, captured, 1);
        return 1;
    }
    d->kind = VELKO_FLOW_DATA;
    d->offset = captured;
    d->pad = 0;
    d->cookie = cookie;
    // Bounded for the verifier: 1 to VELKO_PEEK_WINDOW bytes.
    take &= 2 * VELKO_PEEK_WINDOW - 1;
    if (take == 0 || take > VELKO_PEEK_WINDOW ||
        bpf_skb_load_bytes(skb, payload_offset + skip, d->bytes, take) < 0) {
        bpf_ringbuf_discard(d, 0);
        return 1;
    }
    d->length = take;
    bpf_ringbuf_submit(d, submit_flags());
    c->captured = captured + take;
    if (c->captured >= VELKO_PEEK_WINDOW) {
        bpf_map_delete_elem(&captures, &cookie);
    } else if (th.fin || th.rst) {
        end_capture(cookie, c->captured, 0);
    }
    return 1;
}
