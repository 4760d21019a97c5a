// Process events captured in the kernel at the moment they happen: fork, exec (with the new
// image's executable path, working directory, file name and argument area read there, so that a
// process that exits at once is still seen whole) and the exit of a whole thread group. The
// facts go to user space through one ring buffer; what did not fit is counted in `lost`.
//
// Execs no fanotify mark can hold (a memfd, a filesystem mounted only in another mount
// namespace, FUSE) are stopped here for the processes user space names in `watched` and every
// process they start from then on: while `unheld_stop` is armed, such an exec's process is sent
// SIGKILL at the exec tracepoint, which the kernel delivers on the way back to user space, before
// the new image's first instruction. The exec's record says so (VELKO_EXEC_STOPPED).
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "process_events.h"

#define PF_KTHREAD 0x00200000

char LICENSE[] SEC("license") = "GPL";

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 16 * 1024 * 1024);
} events SEC(".maps");

// Records the ring buffer could not take, by kind (index 0 unused).
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 4);
    __type(key, __u32);
    __type(value, __u64);
} lost SEC(".maps");

// Submitting wakes the reader only once a batch has gathered; the reader also looks every few
// milliseconds. A wake-up per event would cost every fork and exec a context switch.
#define VELKO_WAKE_BYTES (256 * 1024)
static __always_inline __u64 wake_flags(void) {
    return bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) >= VELKO_WAKE_BYTES ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP;
}

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct velko_unheld_stop);
} unheld_stop SEC(".maps");

// Watched processes by thread-group id. A plain hash, never evicting: a process that fills it
// cannot push a watched one out; a child that finds it full is counted.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u32);
    __type(value, struct velko_watched);
} watched SEC(".maps");

// The filesystems (superblock device numbers, as the kernel keeps them) whose execs are held or
// judged elsewhere; an exec of an image on any other is stopped for a watched process.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, __u32);
    __type(value, __u8);
} judged_filesystems SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 2);
    __type(key, __u32);
    __type(value, __u64);
} unheld_counts SEC(".maps");

// Set once a watched process's child could not be watched: from then on an exec is also stopped
// when one of the process's nearest ancestors is watched.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} watch_overflowed SEC(".maps");

#define VELKO_ANCESTORS_LOOKED_AT 16

static __always_inline void count_unheld(__u32 index) {
    __u64 *n = bpf_map_lookup_elem(&unheld_counts, &index);
    if (n) *n += 1;
}

// Whether the process (thread group `tgid`, started at `start_ns`) is watched.
static __always_inline bool is_watched(__u32 tgid, __u64 start_ns) {
    struct velko_watched *w = bpf_map_lookup_elem(&watched, &tgid);
    return w && w->start_ticks == start_ns / VELKO_TICK_NS;
}

static __always_inline void count_lost(__u32 kind) {
    __u64 *n = bpf_map_lookup_elem(&lost, &kind);
    if (n) *n += 1;
}

static __always_inline void fill_header(struct velko_proc_header *h, __u32 kind, struct task_struct *p) {
    h->kind = kind;
    h->pid = BPF_CORE_READ(p, tgid);
    h->start_ns = BPF_CORE_READ(p, group_leader, start_boottime);
    h->time_ns = bpf_ktime_get_boot_ns();
    h->cred.uid = BPF_CORE_READ(p, cred, uid.val);
    h->cred.gid = BPF_CORE_READ(p, cred, gid.val);
    h->cred.euid = BPF_CORE_READ(p, cred, euid.val);
    h->cred.egid = BPF_CORE_READ(p, cred, egid.val);
}

// The state of one path walk, in map memory: the verifier then checks one step of the walk
// once (bpf_loop), instead of every way through every step.
struct walk_state {
    struct dentry *d;
    struct vfsmount *vm;
    struct mount *m;
    __u32 off;
    __u32 done;
    char buf[VELKO_PATH_BUF + VELKO_NAME_READ];
};

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct walk_state);
} walk SEC(".maps");

static long walk_step(__u64 index, void *ctx) {
    __u32 zero = 0;
    struct walk_state *w = bpf_map_lookup_elem(&walk, &zero);
    if (!w) return 1;
    // Plain locals: CO-RE reads must not relocate this map value's own fields.
    struct dentry *d = w->d;
    struct vfsmount *vm = w->vm;
    struct mount *m = w->m;
    struct dentry *root = BPF_CORE_READ(vm, mnt_root);
    if (d == root) {
        struct mount *up = BPF_CORE_READ(m, mnt_parent);
        if (up == m) {  // the namespace's root
            w->done = 1;
            return 1;
        }
        w->d = BPF_CORE_READ(m, mnt_mountpoint);
        w->m = up;
        w->vm = (struct vfsmount *)((char *)up + bpf_core_field_offset(struct mount, mnt));
        return 0;
    }
    struct dentry *parent = BPF_CORE_READ(d, d_parent);
    if (d == parent) {  // the root of a detached tree
        // A file of no tree at all (a memfd: "memfd:NAME") is named by its own name.
        if (w->off == 0) {
            long n = bpf_probe_read_kernel_str(w->buf, VELKO_NAME_READ, BPF_CORE_READ(d, d_name.name));
            if (n > 1 && w->buf[0] != '/') w->off = n;
        }
        w->done = 1;
        return 1;
    }
    const unsigned char *name = BPF_CORE_READ(d, d_name.name);
    __u32 off = w->off;
    if (off > VELKO_PATH_BUF - VELKO_NAME_READ) return 1;  // too long: left truncated
    long n = bpf_probe_read_kernel_str(&w->buf[off & (VELKO_PATH_BUF - 1)], VELKO_NAME_READ, name);
    if (n <= 0) return 1;
    w->off = off + n;
    w->d = parent;
    return 0;
}

// Writes the components of `path` into out, leaf first, each ending in a zero byte, up to the
// root of the mount namespace. Returns the bytes written; sets *truncated when the path was
// deeper or longer than the buffer.
static __always_inline __u32 walk_path(char *out, const struct path *path, __u32 *truncated) {
    __u32 zero = 0;
    struct walk_state *w = bpf_map_lookup_elem(&walk, &zero);
    if (!w) {
        *truncated = 1;
        return 0;
    }
    struct vfsmount *vm = BPF_CORE_READ(path, mnt);
    w->d = BPF_CORE_READ(path, dentry);
    w->vm = vm;
    w->m = (struct mount *)((char *)vm - bpf_core_field_offset(struct mount, mnt));
    w->off = 0;
    w->done = 0;
    bpf_loop(VELKO_PATH_DEPTH, walk_step, NULL, 0);
    if (!w->done) *truncated = 1;
    // The root itself has no component: one empty one names it, where no bytes would mean unknown.
    if (w->done && w->off == 0) {
        w->buf[0] = 0;
        w->off = 1;
    }
    __u32 n = w->off;
    if (n > VELKO_PATH_BUF) n = VELKO_PATH_BUF;
    if (bpf_probe_read_kernel(out, n, w->buf) != 0) return 0;
    return n;
}

// Whether `p` or, once the table of watched processes overflowed, one of its nearest ancestors
// is watched.
static __always_inline bool in_watched_tree(struct task_struct *p) {
    if (is_watched(BPF_CORE_READ(p, tgid), BPF_CORE_READ(p, group_leader, start_boottime))) return true;
    __u32 zero = 0;
    __u32 *overflowed = bpf_map_lookup_elem(&watch_overflowed, &zero);
    if (!overflowed || !*overflowed) return false;
    struct task_struct *t = p;
    for (int i = 0; i < VELKO_ANCESTORS_LOOKED_AT; i++) {
        struct task_struct *up = BPF_CORE_READ(t, group_leader, real_parent);
        if (!up || up == t) return false;
        if (is_watched(BPF_CORE_READ(up, tgid), BPF_CORE_READ(up, group_leader, start_boottime))) return true;
        t = up;
    }
    return false;
}

// A watched process's child is watched from its first instruction on, before user space hears of
// it (whether or not its fork record fits in the ring).
static __always_inline void inherit_watch(struct task_struct *parent, struct task_struct *child) {
    if (!in_watched_tree(parent)) return;
    __u32 tgid = BPF_CORE_READ(child, tgid);
    struct velko_watched w = {.start_ticks = BPF_CORE_READ(child, start_boottime) / VELKO_TICK_NS};
    if (bpf_map_update_elem(&watched, &tgid, &w, BPF_ANY) != 0) {
        count_unheld(VELKO_UNHELD_WATCH_FULL);
        __u32 zero = 0, one = 1;
        bpf_map_update_elem(&watch_overflowed, &zero, &one, BPF_ANY);
    }
}

static __always_inline bool judged(struct file *f) {
    __u32 dev = BPF_CORE_READ(f, f_path.mnt, mnt_sb, s_dev);
    return bpf_map_lookup_elem(&judged_filesystems, &dev) != NULL;
}

// The file mapped where the new image's first instruction is: the program itself, or the loader
// its ELF names (which runs first, and which the exec does not keep anywhere else).
struct first_code {
    struct file *file;
    __u32 found;
};

static long first_code_of(struct task_struct *task, struct vm_area_struct *vma, void *ctx) {
    struct first_code *c = ctx;
    c->file = BPF_CORE_READ(vma, vm_file);
    c->found = 1;
    return 0;
}

// Whether a watched process's exec must be stopped: armed, and the image `exe`, or the code the
// new image starts in, on a filesystem no one judges (an image that cannot be found counts as such).
static __always_inline bool stop_unheld(struct task_struct *p, struct file *exe) {
    __u32 zero = 0;
    struct velko_unheld_stop *conf = bpf_map_lookup_elem(&unheld_stop, &zero);
    if (!conf || !conf->armed) return false;
    if (!in_watched_tree(p)) return false;
    if (!exe || !judged(exe)) return true;
    struct pt_regs *regs = (struct pt_regs *)bpf_task_pt_regs(p);
    if (!regs) return true;
    struct first_code c = {};
    if (bpf_find_vma(p, PT_REGS_IP_CORE(regs), first_code_of, &c, 0) != 0 || !c.found || !c.file) return true;
    return !judged(c.file);
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(on_fork, struct task_struct *parent, struct task_struct *child) {
    // Threads share their process; kernel threads are no one's.
    if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) return 0;
    if (BPF_CORE_READ(child, flags) & PF_KTHREAD) return 0;
    inherit_watch(parent, child);
    struct velko_fork_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
    if (!e) {
        count_lost(VELKO_EV_FORK);
        return 0;
    }
    fill_header(&e->h, VELKO_EV_FORK, child);
    e->h.start_ns = BPF_CORE_READ(child, start_boottime);
    e->parent_pid = BPF_CORE_READ(parent, tgid);
    e->child_ppid = BPF_CORE_READ(child, real_parent, tgid);
    bpf_ringbuf_submit(e, wake_flags());
    return 0;
}

// An exec record is built here, in per-CPU map memory, its strings packed one after the other,
// and then copied into the ring at the length it has: an ordinary command line takes a few hundred
// bytes of the ring rather than the most any exec could need. The room leaves each string's
// greatest length after the greatest offset it can start at, which is what the verifier checks.
#define VELKO_EXEC_DATA_ROOM (2 * VELKO_PATH_BUF + VELKO_FILENAME_BUF + VELKO_ARGS_BUF)
struct exec_record {
    struct velko_exec_event e;
    char data[VELKO_EXEC_DATA_ROOM];
};
_Static_assert(VELKO_EXEC_DATA_ROOM >= VELKO_EXEC_DATA_MAX, "room for every string at its greatest");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct exec_record);
} exec_scratch SEC(".maps");

SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct *p, pid_t old_pid, struct linux_binprm *bprm) {
    __u32 zero = 0;
    struct exec_record *r = bpf_map_lookup_elem(&exec_scratch, &zero);
    if (!r) {
        count_lost(VELKO_EV_EXEC);
        return 0;
    }
    struct velko_exec_event *e = &r->e;
    fill_header(&e->h, VELKO_EV_EXEC, p);
    e->old_pid = old_pid;
    e->flags = 0;
    e->ppid = BPF_CORE_READ(p, real_parent, tgid);
    struct pid *session = BPF_CORE_READ(p, signal, pids[PIDTYPE_SID]);
    e->sid = session ? BPF_CORE_READ(session, numbers[0].nr) : 0;

    // Each length is clamped where it is made, in a local: the verifier bounds the next offset by it.
    __u32 truncated = 0;
    struct file *exe = BPF_CORE_READ(p, mm, exe_file);
    // Stopped first, whatever becomes of the record.
    if (stop_unheld(p, exe)) {
        bpf_send_signal(9 /* SIGKILL */);
        count_unheld(VELKO_UNHELD_STOPPED);
        e->flags |= VELKO_EXEC_STOPPED;
    }
    __u32 exe_len = exe ? walk_path(r->data, &exe->f_path, &truncated) : 0;
    if (exe_len > VELKO_PATH_BUF) exe_len = VELKO_PATH_BUF;
    if (truncated) e->flags |= VELKO_TRUNC_EXE;
    e->exe_len = exe_len;
    __u32 off = exe_len;

    truncated = 0;
    struct fs_struct *fs = BPF_CORE_READ(p, fs);
    __u32 cwd_len = fs ? walk_path(&r->data[off], &fs->pwd, &truncated) : 0;
    if (cwd_len > VELKO_PATH_BUF) cwd_len = VELKO_PATH_BUF;
    if (truncated) e->flags |= VELKO_TRUNC_CWD;
    e->cwd_len = cwd_len;
    off += cwd_len;

    // The name execve was given; after a #! line the kernel's interp names the interpreter.
    const char *filename = BPF_CORE_READ(bprm, filename);
    const char *interp = BPF_CORE_READ(bprm, interp);
    if (interp != filename) e->flags |= VELKO_EXEC_SCRIPT;
    long n = bpf_probe_read_kernel_str(&r->data[off], VELKO_FILENAME_BUF, filename);
    __u32 filename_len = n > 0 ? n - 1 : 0;
    if (filename_len > VELKO_FILENAME_BUF - 1) filename_len = VELKO_FILENAME_BUF - 1;
    if (n == VELKO_FILENAME_BUF) e->flags |= VELKO_TRUNC_FILENAME;
    e->filename_len = filename_len;
    off += filename_len;

    unsigned long start = BPF_CORE_READ(p, mm, arg_start);
    unsigned long end = BPF_CORE_READ(p, mm, arg_end);
    unsigned long len = end > start ? end - start : 0;
    if (len > VELKO_ARGS_BUF - 1) {
        len = VELKO_ARGS_BUF - 1;
        e->flags |= VELKO_TRUNC_ARGS;
    }
    __u32 args_len = 0;
    if (len > 0 && bpf_probe_read_user(&r->data[off], len & (VELKO_ARGS_BUF - 1), (const void *)start) == 0) {
        args_len = len & (VELKO_ARGS_BUF - 1);
    }
    e->args_len = args_len;
    off += args_len;

    __u64 size = sizeof(*e) + off;
    if (size > sizeof(*r)) size = sizeof(*r);
    if (bpf_ringbuf_output(&events, r, size, wake_flags()) != 0) count_lost(VELKO_EV_EXEC);
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(on_exit, struct task_struct *p) {
    // Only the last thread of a process ends it.
    if (BPF_CORE_READ(p, signal, live.counter) != 0) return 0;
    if (BPF_CORE_READ(p, flags) & PF_KTHREAD) return 0;
    __u32 tgid = BPF_CORE_READ(p, tgid);
    if (is_watched(tgid, BPF_CORE_READ(p, group_leader, start_boottime))) bpf_map_delete_elem(&watched, &tgid);
    struct velko_exit_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
    if (!e) {
        count_lost(VELKO_EV_EXIT);
        return 0;
    }
    fill_header(&e->h, VELKO_EV_EXIT, p);
    e->exit_code = BPF_CORE_READ(p, exit_code);
    e->pad = 0;
    bpf_ringbuf_submit(e, wake_flags());
    return 0;
}
