// The inbound decoder on any bytes: it returns a record or a malformed error, never crashes, and
// everything computed from a decoded request (consequence key, queue item, row, sections, badge,
// one-line texts, spans) runs on it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Approval/ApprovalFrames.hpp"
#include "Approval/ApprovalModel.hpp"

using namespace velko::agent;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void exercise(const ApprovalRequest& r) {
    (void)r.consequenceKey();
    check(r == r);
    const ApprovalItem item(r, r.expiresAt);
    (void)item.dedupKey();
    const ApprovalQueueRow row(item);
    if (row.commandSpan) check(row.commandSpan->begin < row.commandSpan->end && row.commandSpan->end <= row.command.size());
    (void)ApprovalQueueGrouping::sections({item, item});
    const auto badge = ApprovalStatusBadge::make({item}, r.expiresAt);
    check(!badge.title.empty());
    (void)ApprovalText::oneLine(r.summary, 40);
    (void)ApprovalText::sanitizeGuidance(r.detail);
    (void)ApprovalCopy::resolvedText(r.tool, r.permissionMode);
    if (r.presentation && r.presentation->enrich)
        for (const auto& step : r.presentation->enrich->steps) (void)NeedleSpan::range(step.text, step.span);
    if (r.localContext) check(!r.localContext->rows().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto decoded = ApprovalInboundDecoder::decode(body);
    if (!decoded.ok()) {
        check(decoded.error().kind() == ApprovalFrameError::Case::malformed);
        (void)decoded.error().describe();
        return 0;
    }
    const ApprovalInbound& in = decoded.value();
    if (const auto* r = in.as<ApprovalInbound::Request>()) {
        check(!r->request.challenge && !r->request.commandView && !r->request.toolInputPretty);
        exercise(r->request);
    }
    if (const auto* r = in.as<ApprovalInbound::RequestFull>()) exercise(r->request);
    (void)ApprovalInboundDecoder::prettyToolInput(body);
    return 0;
}
