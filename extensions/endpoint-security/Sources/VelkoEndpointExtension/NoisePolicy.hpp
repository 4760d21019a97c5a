#pragma once
// Fixed table of noisy paths: system, toolchain and package-manager locations and build or cache
// folders whose file activity says nothing about what an agent does. The prefixes are also muted
// in the kernel by the Recorder; the user-space test adds the substrings.
#include <array>
#include <string_view>

namespace velko::endpoint {

struct NoisePolicy {
    // A path matches when it begins with an entry.
    static const std::array<std::string_view, 15> mutedFilePrefixes;
    // A path matches when it contains an entry anywhere. Every entry begins with "/".
    static const std::array<std::string_view, 15> mutedPathSubstrings;

    // Exact, case-sensitive byte comparisons; no allocation. The empty path is not noisy.
    static bool isNoisyFilePath(std::string_view path) noexcept;
};

}  // namespace velko::endpoint
