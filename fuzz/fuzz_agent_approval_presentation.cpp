// The presentation, enrich, local-context and command-view decoders on any bytes, with every
// span they yield resolved; and the text helpers on the raw bytes. No input may crash them, and
// what they return keeps its promises (a title, steps with text, rows with values).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Approval/ApprovalPresentation.hpp"
#include "Approval/ApprovalText.hpp"

using namespace velko::agent;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (const auto p = ApprovalPresentationDecoder::decode(body)) {
        check(p->pv == 1 && !p->title.empty());
        if (const auto r = NeedleSpan::range(p->commandText, p->commandSpan)) check(r->begin < r->end && r->end <= p->commandText.size());
        if (p->enrich) {
            check(p->enrich->kind == "shell" || p->enrich->kind == "tool");
            for (const auto& s : p->enrich->steps) {
                check(!s.text.empty() && s.count >= 0 && s.gapBefore >= 0 && s.heredocMore >= 0);
                (void)NeedleSpan::range(s.text, s.span);
            }
        }
    }
    if (const auto lc = ApprovalLocalContext::decode(body)) check(!lc->isEmpty() && !lc->rows().empty());
    (void)ApprovalCommandView::make(body);

    const std::string line = ApprovalText::oneLine(body, static_cast<std::int64_t>(size % 64));
    check(line.find('\n') == std::string::npos);
    const std::string note = ApprovalText::sanitizeGuidance(body);
    check(ApprovalText::scalarCount(note) <= 501);
    (void)ApprovalText::prefixRunes(body, size % 16);
    (void)ApprovalTime::parseRFC3339(body);
    (void)ApprovalText::canonicallyEqual(body, note);
    return 0;
}
