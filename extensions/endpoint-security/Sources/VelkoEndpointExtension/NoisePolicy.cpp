#include "NoisePolicy.hpp"

namespace velko::endpoint {

const std::array<std::string_view, 15> NoisePolicy::mutedFilePrefixes = {
    "/usr/lib/",
    "/usr/libexec/",
    "/usr/sbin/",
    "/usr/share/",
    "/System/",
    "/Library/Apple/",
    "/private/var/db/",
    "/private/var/folders/",
    "/private/var/run/",
    "/dev/",
    "/opt/homebrew/Cellar/",
    "/opt/homebrew/opt/",
    "/usr/local/Cellar/",
    "/Library/Developer/CommandLineTools/",
    "/Applications/Xcode.app/",
};

const std::array<std::string_view, 15> NoisePolicy::mutedPathSubstrings = {
    "/node_modules/",
    "/.build/",
    "/.next/",
    "/.turbo/",
    "/target/debug/",
    "/target/release/",
    "/__pycache__/",
    "/.venv/",
    "/site-packages/",
    "/.gradle/",
    "/DerivedData/",
    "/Index.noindex/",
    "/.local/share/claude/versions/",
    "/Library/Caches/",
    "/.cache/",
};

bool NoisePolicy::isNoisyFilePath(std::string_view path) noexcept {
    if (path.empty()) return false;
    for (std::string_view prefix : mutedFilePrefixes) {
        if (path.starts_with(prefix)) return true;
    }
    for (std::string_view needle : mutedPathSubstrings) {
        if (path.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace velko::endpoint
