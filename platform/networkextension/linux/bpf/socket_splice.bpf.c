// Splices a passed-on flow's two TCP sockets in the kernel: each socket of the proxy's socket map
// runs this stream verdict on the segments it receives, which sends them out on its peer (egress
// redirect), so that the flow's bytes never wake the proxy. A FIN or RST is not carried over: the
// proxy watches both sockets' ends and passes them on itself.
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

#include "socket_splice.h"

#define SK_DROP 0
#define SK_PASS 1

struct {
    __uint(type, BPF_MAP_TYPE_SOCKHASH);
    __uint(max_entries, VELKO_SPLICE_MAX_SOCKETS);
    __type(key, __u64);
    __type(value, __u64);
} velko_splice_sockets SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VELKO_SPLICE_MAX_SOCKETS);
    __type(key, __u64);
    __type(value, struct velko_splice_peer);
} velko_splice_peers SEC(".maps");

SEC("sk_skb/stream_verdict")
int velko_splice_verdict(struct __sk_buff* skb) {
    // A segment with no byte (a bare FIN) has nothing to send on: handed to the peer, the empty
    // send would stop the peer's sending with an error (EPIPE). The end itself is the proxy's.
    if (skb->len == 0) return SK_DROP;
    __u64 cookie = bpf_get_socket_cookie(skb);
    struct velko_splice_peer* p = bpf_map_lookup_elem(&velko_splice_peers, &cookie);
    // Kept by the socket itself (never dropped): the proxy reads what is not sent on.
    if (!p || p->held) return SK_PASS;
    if (bpf_sk_redirect_hash(skb, &velko_splice_sockets, &p->peer, 0) == SK_PASS) return SK_PASS;
    p->held = 1;
    return SK_PASS;
}

char LICENSE[] SEC("license") = "GPL";
