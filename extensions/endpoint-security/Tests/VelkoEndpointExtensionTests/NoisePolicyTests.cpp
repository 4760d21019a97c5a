#include "NoisePolicy.hpp"

#include <gtest/gtest.h>

#include <string>

using velko::endpoint::NoisePolicy;

TEST(NoisePolicy, ClassifiesPaths) {
    struct Case {
        const char* path;
        bool noisy;
    } cases[] = {
        {"", false},
        {"/usr/lib/libz.dylib", true},
        {"/usr/lib", false},
        {"/dev/null", true},
        {"/System/Library/x", true},
        {"/system/library/x", false},  // case-sensitive
        {"/Applications/Xcode.app/Contents/x", true},
        {"/Users/u/p/node_modules/x/index.js", true},
        {"/Users/u/p/node_modules", false},
        {"/Users/u/Library/Caches/x", true},
        {"/Users/u/p/target/debug/build", true},
        {"/Users/u/p/target/debugger", false},
        {"/Users/u/.cache/x", true},
        {"/Users/u/p/src/main.rs", false},
        {"relative/node_modules/x", true},
        {"/home/u/.local/share/claude/versions/1.0/cli", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoisePolicy::isNoisyFilePath(c.path), c.noisy) << c.path;
    }
}

TEST(NoisePolicy, EveryEntryMatchesOnlyWithAComponentAfterIt) {
    for (std::string_view entry : NoisePolicy::mutedFilePrefixes) {
        ASSERT_TRUE(entry.starts_with("/") && entry.ends_with("/")) << entry;
        EXPECT_TRUE(NoisePolicy::isNoisyFilePath(std::string(entry) + "f")) << entry;
        EXPECT_FALSE(NoisePolicy::isNoisyFilePath(entry.substr(0, entry.size() - 1))) << entry;
    }
    for (std::string_view entry : NoisePolicy::mutedPathSubstrings) {
        ASSERT_TRUE(entry.starts_with("/") && entry.ends_with("/")) << entry;
        std::string inside = "/x" + std::string(entry) + "f";
        std::string bare = "/x" + std::string(entry.substr(0, entry.size() - 1));
        EXPECT_TRUE(NoisePolicy::isNoisyFilePath(inside)) << inside;
        EXPECT_FALSE(NoisePolicy::isNoisyFilePath(bare)) << bare;
    }
}
