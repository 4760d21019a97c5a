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

namespace {

// Every substring entry begins with "/": it occurs in a path exactly when the path, from one of
// its slashes on, begins with it. So the path is walked once, slash to slash, and the entries are
// compared only where the byte after a slash is the second byte of one of them.
struct SubstringIndex {
    std::array<bool, 256> secondByte{};
    SubstringIndex() {
        for (std::string_view needle : NoisePolicy::mutedPathSubstrings)
            secondByte[static_cast<unsigned char>(needle[1])] = true;
    }
};

}  // namespace

bool NoisePolicy::isNoisyFilePath(std::string_view path) noexcept {
    if (path.empty()) return false;
    for (std::string_view prefix : mutedFilePrefixes) {
        if (path.starts_with(prefix)) return true;
    }
    static const SubstringIndex index;
    for (std::size_t at = path.find('/'); at != std::string_view::npos && at + 1 < path.size();
         at = path.find('/', at + 1)) {
        if (!index.secondByte[static_cast<unsigned char>(path[at + 1])]) continue;
        const std::string_view rest = path.substr(at);
        for (std::string_view needle : mutedPathSubstrings) {
            if (rest.starts_with(needle)) return true;
        }
    }
    return false;
}

}  // namespace velko::endpoint
