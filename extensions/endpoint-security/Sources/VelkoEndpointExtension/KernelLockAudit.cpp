#include "KernelLockAudit.hpp"

#include <mutex>

namespace velko::endpoint {
namespace {

struct AuditRecord {
    std::mutex lock;  // a plain lock: it takes no part in the depth count
    KernelLockAudit::Record value;
};

AuditRecord& auditRecord() noexcept {
    static AuditRecord record;
    return record;
}

}  // namespace

std::intptr_t KernelLockAudit::depth() noexcept { return heldKernelLocks; }

void KernelLockAudit::checkUnlocked(std::string_view site) noexcept {
    if (heldKernelLocks < 1) return;
    auto& record = auditRecord();
    std::lock_guard guard(record.lock);
    record.value.count += 1;
    record.value.last = site;
}

KernelLockAudit::Record KernelLockAudit::record() noexcept {
    auto& record = auditRecord();
    std::lock_guard guard(record.lock);
    return record.value;
}

}  // namespace velko::endpoint
