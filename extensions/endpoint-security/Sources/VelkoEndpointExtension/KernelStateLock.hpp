#pragma once
// The lock behind everything the kernel's authorisation path reads and writes: it owns a state
// value and hands it out only inside withLock(). Not recursive. While a body runs, the calling
// thread's kernel-lock depth (KernelLockAudit) is one higher, so array-building calls made under
// any kernel state lock are counted.
#include <mutex>
#include <type_traits>
#include <utility>

#include "KernelLockAudit.hpp"

namespace velko::endpoint {

template <typename State>
class KernelStateLock {
public:
    explicit KernelStateLock(State initial) : state_(std::move(initial)) {}
    KernelStateLock(const KernelStateLock&) = delete;
    KernelStateLock& operator=(const KernelStateLock&) = delete;

    // Runs body(State&) with exclusive access and returns its result. The body must not block,
    // log, allocate or take this lock again.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        std::lock_guard guard(mutex_);
        DepthScope depth;
        return std::forward<Body>(body)(state_);
    }

private:
    struct DepthScope {
        DepthScope() noexcept { KernelLockAudit::enter(); }
        ~DepthScope() { KernelLockAudit::leave(); }
        DepthScope(const DepthScope&) = delete;
        DepthScope& operator=(const DepthScope&) = delete;
    };

    std::mutex mutex_;  // futex-based and not first-come-first-served, like an unfair lock
    State state_;
};

}  // namespace velko::endpoint
