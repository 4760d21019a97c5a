#include "NoisePolicy.hpp"

#include <bit>
#include <cstdint>

namespace velko::endpoint {

const std::array<std::string_view, 31> NoisePolicy::mutedFilePrefixes = {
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
    // Linux: libraries where the loader finds them, also where /lib is no link to /usr/lib
    "/lib/",
    "/lib64/",
    "/usr/lib64/",
    "/usr/local/lib/",
    "/usr/include/",
    // the kernel's views of processes, devices and the running system
    "/proc/",
    "/sys/",
    "/run/",
    // package managers' caches and state
    "/var/cache/",
    "/var/lib/apt/",
    "/var/lib/dpkg/",
    "/snap/",
    "/home/linuxbrew/.linuxbrew/Cellar/",
    "/home/linuxbrew/.linuxbrew/opt/",
    // single files read at every start: the loader's cache, and the C library's locale aliases
    // (where /usr/share/locale/locale.alias links to)
    "/etc/ld.so.cache",
    "/etc/locale.alias",
};

const std::array<std::string_view, 27> NoisePolicy::mutedPathSubstrings = {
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
    // Linux: Debian's Python packages, package managers' caches under the home folder
    "/dist-packages/",
    "/.npm/",
    "/.cargo/registry/",
    "/.cargo/git/",
    "/go/pkg/mod/",
    "/.m2/repository/",
    "/.bun/install/cache/",
    "/pnpm/store/",
    // interpreters and toolchains installed under the home folder
    "/.pyenv/versions/",
    "/.local/share/uv/python/",
    "/.rustup/toolchains/",
    "/.nvm/versions/",
};

namespace {

// Every entry of both lists begins with "/". A prefix can match only a path whose second byte is
// the entry's; and a substring entry occurs in a path exactly when the path, from one of its
// slashes on, begins with it. So each list is indexed by the entries' second byte: the prefixes
// are compared only when the path's second byte starts one, and the path is walked once, slash to
// slash, comparing only the substring entries whose second byte follows that slash.
struct SecondByteIndex {
    using Entries = std::uint64_t;  // one bit per entry of a list
    static_assert(NoisePolicy::mutedFilePrefixes.size() <= 64 && NoisePolicy::mutedPathSubstrings.size() <= 64);
    std::array<Entries, 256> prefixes{};
    std::array<Entries, 256> substrings{};
    SecondByteIndex() {
        for (std::size_t i = 0; i < NoisePolicy::mutedFilePrefixes.size(); ++i)
            prefixes[static_cast<unsigned char>(NoisePolicy::mutedFilePrefixes[i][1])] |= Entries{1} << i;
        for (std::size_t i = 0; i < NoisePolicy::mutedPathSubstrings.size(); ++i)
            substrings[static_cast<unsigned char>(NoisePolicy::mutedPathSubstrings[i][1])] |= Entries{1} << i;
    }
};

// Whether `text` begins with one of the `entries` of `list`.
template <std::size_t N>
bool startsWithAny(std::string_view text, SecondByteIndex::Entries entries,
                   const std::array<std::string_view, N>& list) {
    for (; entries != 0; entries &= static_cast<SecondByteIndex::Entries>(entries - 1)) {
        if (text.starts_with(list[static_cast<std::size_t>(std::countr_zero(entries))])) return true;
    }
    return false;
}

}  // namespace

bool NoisePolicy::isNoisyFilePath(std::string_view path) noexcept {
    static const SecondByteIndex index;
    if (path.size() < 2) return false;  // every entry is longer
    if (path[0] == '/' && startsWithAny(path, index.prefixes[static_cast<unsigned char>(path[1])], mutedFilePrefixes))
        return true;
    for (std::size_t at = path.find('/'); at != std::string_view::npos && at + 1 < path.size();
         at = path.find('/', at + 1)) {
        const SecondByteIndex::Entries entries = index.substrings[static_cast<unsigned char>(path[at + 1])];
        if (entries != 0 && startsWithAny(path.substr(at), entries, mutedPathSubstrings)) return true;
    }
    return false;
}

}  // namespace velko::endpoint
