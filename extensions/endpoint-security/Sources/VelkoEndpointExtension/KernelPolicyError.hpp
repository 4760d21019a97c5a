#pragma once
// The one error type of the daemon control path: the inbound frame reader, the control envelope
// and the control-frame decoders raise it, and the routing picks its actions by the case.
#include <string>
#include <string_view>
#include <utility>

#include "Result.hpp"

namespace velko::endpoint {

class KernelPolicyError {
public:
    // In declaration order; the first three carry a string payload.
    enum class Case {
        forbiddenPattern,
        badFrame,
        unknownEvent,
        tooManyPatterns,
        tooManySelectors,
        patternTooLong,
        emptyPattern,
        badMAC,
        replay,
        unsupportedVersion,
    };

    static KernelPolicyError forbiddenPattern(std::string pattern) {
        return {Case::forbiddenPattern, std::move(pattern)};
    }
    static KernelPolicyError badFrame(std::string part) { return {Case::badFrame, std::move(part)}; }
    static KernelPolicyError unknownEvent(std::string event) { return {Case::unknownEvent, std::move(event)}; }
    static KernelPolicyError tooManyPatterns() { return {Case::tooManyPatterns, {}}; }
    static KernelPolicyError tooManySelectors() { return {Case::tooManySelectors, {}}; }
    static KernelPolicyError patternTooLong() { return {Case::patternTooLong, {}}; }
    static KernelPolicyError emptyPattern() { return {Case::emptyPattern, {}}; }
    static KernelPolicyError badMAC() { return {Case::badMAC, {}}; }
    static KernelPolicyError replay() { return {Case::replay, {}}; }
    static KernelPolicyError unsupportedVersion() { return {Case::unsupportedVersion, {}}; }

    static bool hasPayload(Case c) {
        return c == Case::forbiddenPattern || c == Case::badFrame || c == Case::unknownEvent;
    }
    static std::string_view caseName(Case c);

    Case kind() const { return case_; }
    // The string payload; empty for the cases that carry none.
    const std::string& payload() const { return payload_; }

    // Same case and, for the cases with a payload, the same payload.
    bool operator==(const KernelPolicyError& other) const { return case_ == other.case_ && payload_ == other.payload_; }

    // The text form used in log lines: the case name, then for a case with a payload the payload
    // in double quotes inside parentheses, e.g. badFrame("alg"); a payload-less case is its name.
    std::string describe() const;

private:
    // Payload-less cases never keep a payload, so equality can compare both members.
    KernelPolicyError(Case c, std::string payload)
        : case_(c), payload_(hasPayload(c) ? std::move(payload) : std::string()) {}

    Case case_;
    std::string payload_;
};

// Value-or-error result of the control path.
template <class T>
using KernelPolicyResult = Result<T, KernelPolicyError>;

}  // namespace velko::endpoint
