#include "KernelPolicyError.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velko::endpoint::KernelPolicyError;
using velko::endpoint::KernelPolicyResult;

TEST(KernelPolicyError, TextFormOfEveryCase) {
    struct Row {
        KernelPolicyError error;
        const char* text;
    };
    const std::vector<Row> rows = {
        {KernelPolicyError::forbiddenPattern("/**"), "forbiddenPattern(\"/**\")"},
        {KernelPolicyError::badFrame("alg"), "badFrame(\"alg\")"},
        {KernelPolicyError::badFrame("zero-length frame"), "badFrame(\"zero-length frame\")"},
        {KernelPolicyError::badFrame(""), "badFrame(\"\")"},
        {KernelPolicyError::unknownEvent("exec"), "unknownEvent(\"exec\")"},
        {KernelPolicyError::tooManyPatterns(), "tooManyPatterns"},
        {KernelPolicyError::tooManySelectors(), "tooManySelectors"},
        {KernelPolicyError::patternTooLong(), "patternTooLong"},
        {KernelPolicyError::emptyPattern(), "emptyPattern"},
        {KernelPolicyError::badMAC(), "badMAC"},
        {KernelPolicyError::replay(), "replay"},
        {KernelPolicyError::unsupportedVersion(), "unsupportedVersion"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.error.describe(), r.text);
}

TEST(KernelPolicyError, EqualityComparesCaseAndPayload) {
    EXPECT_NE(KernelPolicyError::badFrame("alg"), KernelPolicyError::badFrame("envelope"));
    EXPECT_EQ(KernelPolicyError::badFrame("alg"), KernelPolicyError::badFrame("alg"));
    EXPECT_EQ(KernelPolicyError::badMAC(), KernelPolicyError::badMAC());
    EXPECT_NE(KernelPolicyError::badMAC(), KernelPolicyError::replay());
    // Same payload, different case.
    EXPECT_NE(KernelPolicyError::forbiddenPattern("exec"), KernelPolicyError::unknownEvent("exec"));
    EXPECT_EQ(KernelPolicyError::unknownEvent("exec"), KernelPolicyError::unknownEvent("exec"));
    EXPECT_NE(KernelPolicyError::unknownEvent("exec"), KernelPolicyError::unknownEvent("open"));
    EXPECT_EQ(KernelPolicyError::unknownEvent("exec").kind(), KernelPolicyError::Case::unknownEvent);
    EXPECT_EQ(KernelPolicyError::unknownEvent("exec").payload(), "exec");
}

TEST(KernelPolicyError, ResultHoldsValueOrError) {
    KernelPolicyResult<int> good(7);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value(), 7);
    EXPECT_FALSE(good.errorIfAny().has_value());

    KernelPolicyResult<int> bad(KernelPolicyError::badFrame("body"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), KernelPolicyError::badFrame("body"));
    EXPECT_EQ(bad.errorIfAny(), KernelPolicyError::badFrame("body"));
}
