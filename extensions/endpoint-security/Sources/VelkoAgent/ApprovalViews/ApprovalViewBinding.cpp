#include "ApprovalViews/ApprovalViewBinding.hpp"

#include <memory>

namespace velko::agent {

ApprovalViewActions bindApprovalViewActions(ApprovalCoordinator& coordinator) {
    const std::weak_ptr<ApprovalCoordinator> weak = coordinator.weak_from_this();
    ApprovalViewActions actions;
    actions.fetch = [weak](const std::string& id, ApprovalViewActions::FetchPurpose purpose) {
        if (auto c = weak.lock())
            c->fetch(id, purpose == ApprovalViewActions::FetchPurpose::prefetch
                             ? ApprovalCoordinator::FetchPurpose::prefetch()
                             : ApprovalCoordinator::FetchPurpose::review());
    };
    actions.allow = [weak](const std::string& id, bool fromToast, const std::optional<ApprovalRequest>& seen) {
        if (auto c = weak.lock()) c->allow(id, fromToast, seen);
    };
    actions.deny = [weak](const std::string& id, const std::optional<std::string>& guidance) {
        if (auto c = weak.lock()) c->deny(id, guidance);
    };
    actions.decide = [weak](const std::string& id, ApprovalWire::Action action, const ApprovalDecideFrame& frame,
                            const std::optional<ApprovalRequest>& request) {
        if (auto c = weak.lock()) c->decide(id, action, frame, request);
    };
    actions.prefetching = [weak](const std::string& id) {
        auto c = weak.lock();
        return c && c->onlyPrefetching(id);
    };
    return actions;
}

}  // namespace velko::agent
