/* The records the process-event programs put into their ring buffer, shared by the BPF side
 * (process_events.bpf.c) and the reader in user space (BpfProcessSource.cpp). Fixed-width
 * fields only, so both compilers lay them out alike. */
#ifndef VELKO_PROCESS_EVENTS_H
#define VELKO_PROCESS_EVENTS_H

#define VELKO_PATH_BUF 4096   /* path components, leaf first, each ending in a zero byte */
#define VELKO_NAME_READ 256   /* the most one component read may add */
#define VELKO_ARGS_BUF 8192   /* the new image's argument area as the kernel laid it out */
#define VELKO_FILENAME_BUF 512
#define VELKO_PATH_DEPTH 48

enum velko_proc_event_kind {
    VELKO_EV_FORK = 1,
    VELKO_EV_EXEC = 2,
    VELKO_EV_EXIT = 3,
};

/* Flags of a path or an argument area that did not fit. */
#define VELKO_TRUNC_EXE 1u
#define VELKO_TRUNC_CWD 2u
#define VELKO_TRUNC_ARGS 4u
#define VELKO_TRUNC_FILENAME 8u
#define VELKO_EXEC_SCRIPT 16u /* a script was run: filename names it, exe is its interpreter */
#define VELKO_EXEC_STOPPED 32u /* the new image was killed before it ran: see unheld_stop */

/* Whether the exec of a process in `watched` (or one it started since) is killed before the new
 * image runs when that image is on a filesystem outside `judged_filesystems` (`armed` nonzero). */
struct velko_unheld_stop {
    __u32 armed;
    __u32 pad;
};

/* A watched process: its start in the clock ticks /proc gives (boot-time nanoseconds divided by
 * VELKO_TICK_NS), so that a reused pid is not taken for it. */
#define VELKO_TICK_NS 10000000ull /* USER_HZ 100 */
struct velko_watched {
    __u64 start_ticks;
};

/* Indices of the `unheld_counts` map. */
#define VELKO_UNHELD_STOPPED 0u    /* execs killed */
#define VELKO_UNHELD_WATCH_FULL 1u /* a watched process's child that could not be added */

struct velko_cred {
    __u32 uid, gid, euid, egid;
};

struct velko_proc_header {
    __u32 kind;
    __u32 pid;         /* the process (thread-group id) the event is about */
    __u64 start_ns;    /* its start, boot-time nanoseconds (task->start_boottime) */
    __u64 time_ns;     /* when the event happened, boot-time nanoseconds */
    struct velko_cred cred;
};

struct velko_fork_event {
    struct velko_proc_header h; /* the child */
    __u32 parent_pid;            /* the process that forked */
    __u32 child_ppid;            /* the child's parent (differs with CLONE_PARENT) */
};

struct velko_exit_event {
    struct velko_proc_header h;
    __s32 exit_code;
    __u32 pad;
};

/* An exec record is as long as what it carries: the fixed part, then its four strings packed one
 * after the other in this order, each exactly as long as its length says (no zero byte after the
 * file name or the arguments that the length does not count):
 *   exe       exe_len bytes, at most VELKO_PATH_BUF: path components as above;
 *   cwd       cwd_len bytes, at most VELKO_PATH_BUF: likewise;
 *   filename  filename_len bytes, at most VELKO_FILENAME_BUF - 1;
 *   args      args_len bytes, at most VELKO_ARGS_BUF - 1: the argument area as it was laid out.
 * The record's size is sizeof(struct velko_exec_event) plus the four lengths. */
struct velko_exec_event {
    struct velko_proc_header h;
    __u32 old_pid;  /* the thread that called execve, when not the leader */
    __u32 flags;    /* VELKO_TRUNC_*, VELKO_EXEC_SCRIPT */
    __u32 ppid;
    __u32 sid;
    __u32 exe_len, cwd_len, args_len, filename_len;
};

/* The most an exec record's strings take. */
#define VELKO_EXEC_DATA_MAX (2 * VELKO_PATH_BUF + VELKO_FILENAME_BUF - 1 + VELKO_ARGS_BUF - 1)

#endif
