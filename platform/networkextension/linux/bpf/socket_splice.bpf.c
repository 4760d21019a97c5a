// Splices a passed-on flow's two TCP sockets in the kernel: each socket of the proxy's socket map
// runs this stream verdict on the segments it receives, which sends them out on its peer (egress
// redirect), so that the flow's bytes never wake the proxy. A FIN or RST is not carried over: the
// proxy watches both sockets' ends and passes them on itself.
//
// The kernel's redirect queue has no bound of its own (a sender faster than the far end would
// fill memory): past VELKO_SPLICE_QUEUED bytes in it, or when the peer is not in the map, a
// segment stays in its own socket's queue instead (SK_PASS), counted against that socket's receive
// buffer, and the proxy copies it on. Once the proxy has copied every kept byte and the queue has
// room, segments are sent on in the kernel again.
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

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VELKO_SPLICE_MAX_SOCKETS);
    __type(key, __u64);
    __type(value, struct velko_splice_progress);
} velko_splice_progress SEC(".maps");

SEC("sk_skb/stream_verdict")
int velko_splice_verdict(struct __sk_buff* skb) {
    // A segment with no byte (a bare FIN) has nothing to send on: handed to the peer, the empty
    // send would stop the peer's sending with an error (EPIPE). The end itself is the proxy's.
    if (skb->len == 0) return SK_DROP;
    __u64 cookie = bpf_get_socket_cookie(skb);
    struct velko_splice_peer* p = bpf_map_lookup_elem(&velko_splice_peers, &cookie);
    // Kept by the socket itself (never dropped): the proxy reads what is not sent on.
    if (!p) return SK_PASS;
    __u64 copied = 0;
    struct velko_splice_progress* q = bpf_map_lookup_elem(&velko_splice_progress, &cookie);
    if (q) copied = q->copied;
    if (p->kept != copied) goto keep;
    // What the peer's TCP has taken of this way, read from its own state: the kernel's queue
    // between the two is what was sent on or copied, less that.
    struct bpf_sock* peer = bpf_map_lookup_elem(&velko_splice_sockets, &p->peer);
    if (!peer) goto keep;
    __u64 written = 0;
    struct tcp_sock* tp = bpf_skc_to_tcp_sock(peer);
    if (tp) written = tp->bytes_acked + (__u32)(tp->write_seq - tp->snd_una);
    bpf_sk_release(peer);
    if (!tp) goto keep;
    const __u64 taken = written > p->writtenBase ? written - p->writtenBase : 0;
    if (p->redirected + copied > taken + VELKO_SPLICE_QUEUED) goto keep;
    if (bpf_sk_redirect_hash(skb, &velko_splice_sockets, &p->peer, 0) != SK_PASS) goto keep;
    p->redirected += skb->len;
    return SK_PASS;
keep:
    p->kept += skb->len;
    return SK_PASS;
}

char LICENSE[] SEC("license") = "GPL";
