#include "NoisePolicy.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// The filter against the plain definition (a prefix at the start, a substring anywhere) over
// random paths built from pieces of the entries, their near misses and ordinary names.
TEST(NoisePolicy, AgreesWithPlainSearchesOverRandomPaths) {
    std::vector<std::string> pieces = {"/", "u", "src", "main.c", ".", "x/", "//", "Library", "debug"};
    for (std::string_view e : NoisePolicy::mutedFilePrefixes) {
        pieces.emplace_back(e);
        pieces.emplace_back(e.substr(0, e.size() - 1));
        pieces.emplace_back(e.substr(0, 2));
    }
    for (std::string_view e : NoisePolicy::mutedPathSubstrings) {
        pieces.emplace_back(e);
        pieces.emplace_back(e.substr(0, e.size() - 1));
        pieces.emplace_back(e.substr(1));
    }
    auto plain = [](std::string_view path) {
        if (path.empty()) return false;
        for (std::string_view p : NoisePolicy::mutedFilePrefixes)
            if (path.starts_with(p)) return true;
        for (std::string_view n : NoisePolicy::mutedPathSubstrings)
            if (path.find(n) != std::string_view::npos) return true;
        return false;
    };
    std::mt19937 rng(19);
    int noisy = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string path;
        const int count = static_cast<int>(rng() % 6);
        for (int k = 0; k < count; ++k) path += pieces[rng() % pieces.size()];
        const bool expected = plain(path);
        noisy += expected;
        ASSERT_EQ(NoisePolicy::isNoisyFilePath(path), expected) << path;
    }
    EXPECT_GT(noisy, 1000);  // both outcomes are well represented
    EXPECT_LT(noisy, 19000);
}
