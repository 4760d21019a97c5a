#pragma once
// Binds what the approval views ask for to the approval coordinator's operations of the same
// names: fetch (review or prefetch), allow, deny and decide.
//
// The bound actions hold the coordinator weakly: a view that outlives the coordinator (a panel
// still closing while the application tears its approval side down) calls nothing instead of
// freed memory. The coordinator is always owned by a shared pointer (ApprovalCoordinator::make).
// Main thread, like the coordinator.
#include "Approval/ApprovalCoordinator.hpp"
#include "ApprovalViews/ApprovalPromptCard.hpp"

namespace velko::agent {

ApprovalViewActions bindApprovalViewActions(ApprovalCoordinator& coordinator);

}  // namespace velko::agent
