#include "KernelPolicyError.hpp"

namespace velko::endpoint {

std::string_view KernelPolicyError::caseName(Case c) {
    switch (c) {
        case Case::forbiddenPattern: return "forbiddenPattern";
        case Case::badFrame: return "badFrame";
        case Case::unknownEvent: return "unknownEvent";
        case Case::tooManyPatterns: return "tooManyPatterns";
        case Case::tooManySelectors: return "tooManySelectors";
        case Case::patternTooLong: return "patternTooLong";
        case Case::emptyPattern: return "emptyPattern";
        case Case::badMAC: return "badMAC";
        case Case::replay: return "replay";
        case Case::unsupportedVersion: return "unsupportedVersion";
    }
    return "unknown";
}

std::string KernelPolicyError::describe() const {
    std::string out(caseName(case_));
    if (hasPayload(case_)) {
        out += "(\"";
        out += payload_;
        out += "\")";
    }
    return out;
}

}  // namespace velko::endpoint
