#include "velko/platform/Json.hpp"

#include <gtest/gtest.h>

using namespace velko::platform::json;

TEST(Json, TellsBooleansFromNumbersAndIntegersFromFractions) {
    auto v = parse(R"({"b":true,"i":7,"f":7.0,"n":-3,"big":18446744073709551615,"s":"x"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(boolAt(*v, "b"), true);
    EXPECT_FALSE(intAt(*v, "b"));
    EXPECT_EQ(intAt(*v, "i"), 7);
    EXPECT_FALSE(intAt(*v, "f"));
    EXPECT_EQ(intAt(*v, "n"), -3);
    EXPECT_FALSE(intAt(*v, "big"));
    EXPECT_FALSE(boolAt(*v, "i"));
    EXPECT_EQ(stringAt(*v, "s"), "x");
    EXPECT_FALSE(stringAt(*v, "missing"));
}

TEST(Json, DeepNestingIsRefusedWithoutCrashing) {
    std::string deep(1'000'000, '[');
    deep += std::string(1'000'000, ']');
    EXPECT_FALSE(parse(deep));
    EXPECT_TRUE(parse("[[[[1]]]]", Limits{1024, 4}));
    EXPECT_FALSE(parse("[[[[[1]]]]]", Limits{1024, 4}));
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse(R"(["[[[[[[[[", "\"{{{{{{"])", Limits{1024, 1}));
}

TEST(Json, MalformedOrOversizedTextYieldsNothing) {
    for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1}x", "\"\xff\"", "]["})
        EXPECT_FALSE(parse(bad)) << bad;
    EXPECT_FALSE(parse(std::string(100, ' ') + "1", Limits{50, 4}));
}

TEST(Json, OrderedParseKeepsKeyOrder) {
    auto v = parseOrdered(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"({"z":1,"a":2,"m":3})");
}
