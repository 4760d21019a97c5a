#pragma once
// Files of the source tree, and byte-exact outputs checked against golden files kept beside the
// tests. VELKO_SOURCE_DIR is set by the build for every test.
//
// A golden file holds the expected bytes exactly (no trailing newline is added). When an output
// changes on purpose, run the test once with VELKO_UPDATE_GOLDEN=1: the files are rewritten and
// the diff shows in review what changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "velko/test/TempDir.hpp"

namespace velko::test {

// A file of the source tree, by its path from the top.
inline std::string sourceFile(const std::string& relative) {
    const char* root = std::getenv("VELKO_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + relative;
}

inline ::testing::AssertionResult matchesGolden(std::string_view actual, const std::string& relative) {
    const std::string path = sourceFile(relative);
    if (const char* update = std::getenv("VELKO_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
        writeFile(path, actual);
        return ::testing::AssertionSuccess() << "rewrote " << path;
    }
    if (!std::filesystem::is_regular_file(path)) {
        return ::testing::AssertionFailure() << "no golden file " << path << " (VELKO_UPDATE_GOLDEN=1 writes it)";
    }
    const std::string expected = readFile(path);
    if (expected == actual) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    auto around = [at](std::string_view s) { return std::string(s.substr(at < 40 ? 0 : at - 40, 100)); };
    return ::testing::AssertionFailure() << relative << " differs at byte " << at << "\n  golden: " << around(expected)
                                         << "\n  actual: " << around(actual);
}

}  // namespace velko::test
