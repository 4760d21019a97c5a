#pragma once
// Process-wide audit of allocation under kernel state locks. Every KernelStateLock counts itself
// into a per-thread depth while its body runs; functions that build arrays call checkUnlocked()
// first, and a call made while the thread holds any kernel state lock is counted as a violation.
// The count is reported in the heartbeat as "lock_audit_violations".
#include <cstdint>
#include <string_view>

namespace velko::endpoint {

struct KernelLockAudit {
    struct Record {
        std::int64_t count = 0;  // violations since the process started; never reset
        std::string_view last;   // site of the most recent violation (a static string)
    };

    // Number of kernel state locks the calling thread holds right now.
    static std::intptr_t depth() noexcept;
    // Called at the start of an audited function with a static site name. Never fails, never
    // logs, never stops the caller.
    static void checkUnlocked(std::string_view site) noexcept;
    // A copy of the record, read under its own lock.
    static Record record() noexcept;
    static std::int64_t violationCount() noexcept { return record().count; }

    // Used by KernelStateLock only; inline so the lock's own path costs two thread-local updates.
    static void enter() noexcept { ++heldKernelLocks; }
    static void leave() noexcept { --heldKernelLocks; }

private:
    static inline thread_local std::intptr_t heldKernelLocks = 0;
};

}  // namespace velko::endpoint
