#pragma once
// Fixed table of noisy paths: system, toolchain and package-manager locations and build or cache
// folders whose file activity says nothing about what an agent does. The prefixes are also muted
// in the kernel by the Recorder; the user-space test adds the substrings. Each list holds the
// macOS rows first and then their Linux equivalents (the loader's libraries, the kernel's
// /proc, /sys and /run, the package managers' caches and the interpreters' own installations);
// /etc/ and /tmp/ are never muted as a whole, only single files there.
#include <array>
#include <string_view>

namespace velko::endpoint {

struct NoisePolicy {
    // A path matches when it begins with an entry. Every entry begins with "/"; a folder's entry
    // ends with "/", a single file's is its whole path.
    static const std::array<std::string_view, 31> mutedFilePrefixes;
    // A path matches when it contains an entry anywhere. Every entry begins and ends with "/".
    static const std::array<std::string_view, 27> mutedPathSubstrings;

    // Exact, case-sensitive byte comparisons; no allocation. The empty path is not noisy.
    static bool isNoisyFilePath(std::string_view path) noexcept;
};

}  // namespace velko::endpoint
