#include "NoisePolicy.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using velko::endpoint::NoisePolicy;

namespace {

struct Case {
    const char* path;
    bool noisy;
};

void expectClassified(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(NoisePolicy::isNoisyFilePath(c.path), c.noisy) << c.path;
}

}  // namespace

TEST(NoisePolicy, ClassifiesPaths) {
    expectClassified({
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
    });
}

// What a program's start opens on Linux, beside what it opens of its own.
TEST(NoisePolicy, ClassifiesLinuxPaths) {
    expectClassified({
        // the loader and the libraries it maps
        {"/etc/ld.so.cache", true},
        {"/etc/locale.alias", true},
        {"/lib/x86_64-linux-gnu/libc.so.6", true},
        {"/lib64/ld-linux-x86-64.so.2", true},
        {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", true},
        {"/usr/lib64/libssl.so.3", true},
        {"/usr/lib/python3.11/encodings/__pycache__/utf_8.cpython-311.pyc", true},
        {"/usr/lib/python3/dist-packages/distutils-precedence.pth", true},
        {"/usr/local/lib/python3.11/dist-packages/x.pth", true},
        {"/usr/local/lib/python3.11/dist-packages", true},  // the folder itself, opened to list it
        {"/usr/local/lib/libfoo.so.1", true},
        {"/home/u/.pyenv/versions/3.12.1/lib/python3.12/os.py", true},
        {"/home/u/.local/share/uv/python/cpython-3.12.7-linux-x86_64-gnu/lib/python3.12/os.py", true},
        {"/home/u/.nvm/versions/node/v20.11.0/include/node/node.h", true},
        {"/usr/include/stdio.h", true},
        // the kernel's views
        {"/proc/self/maps", true},
        {"/proc/meminfo", true},
        {"/sys/fs/cgroup/memory.max", true},
        {"/dev/urandom", true},
        {"/run/user/1000/bus", true},
        // package managers
        {"/var/cache/apt/archives/partial/x.deb", true},
        {"/var/lib/dpkg/info/git.list", true},
        {"/home/u/.npm/_cacache/index-v5/ab/cd", true},
        {"/home/u/.cargo/registry/src/index.crates.io/serde-1.0/src/lib.rs", true},
        {"/home/u/go/pkg/mod/golang.org/x/net@v0.1.0/http2/frame.go", true},
        {"/home/u/.m2/repository/org/x/x.jar", true},
        {"/home/u/.rustup/toolchains/stable-x86_64-unknown-linux-gnu/lib/rustlib/x", true},
        {"/snap/code/174/usr/share/code/resources/app/out/main.js", true},
        {"/home/linuxbrew/.linuxbrew/Cellar/node/21.0/bin/node", true},
        // never /etc/ or /tmp/ as a whole: sensitive files and projects' own temporary folders
        {"/etc/passwd", false},
        {"/etc/shadow", false},
        {"/etc/ssl/certs/ca-certificates.crt", false},
        {"/etc/ld.so.conf", false},
        {"/tmp/proj/a.py", false},
        {"/tmp/pytest-of-u/pytest-0/test_x0/out.txt", false},
        // a project's own files, also where a folder shares a name with a system one
        {"/home/u/p/src/lib/util.py", false},
        {"/home/u/p/proc/notes.md", false},
        {"/home/u/p/run/config.yaml", false},
        {"/home/u/.npmrc", false},
        {"/home/u/.cargo/config.toml", false},
        {"/var/lib/velko/es-overflow.jsonl", false},
    });
}

// A folder's entry matches only with a component after it; a single file's entry is the file.
TEST(NoisePolicy, EveryEntryMatchesOnlyWithAComponentAfterIt) {
    for (std::string_view entry : NoisePolicy::mutedFilePrefixes) {
        ASSERT_TRUE(entry.starts_with("/")) << entry;
        if (entry.ends_with("/")) {
            EXPECT_TRUE(NoisePolicy::isNoisyFilePath(std::string(entry) + "f")) << entry;
            EXPECT_FALSE(NoisePolicy::isNoisyFilePath(entry.substr(0, entry.size() - 1))) << entry;
        } else {
            EXPECT_TRUE(NoisePolicy::isNoisyFilePath(entry)) << entry;
            const std::string_view folder = entry.substr(0, entry.rfind('/') + 1);
            EXPECT_FALSE(NoisePolicy::isNoisyFilePath(std::string(folder) + "other")) << entry;
        }
        // /etc/ and /tmp/ hold sensitive files and every project's temporary folders: only
        // single files there, never a folder.
        if (entry.starts_with("/etc/") || entry.starts_with("/tmp/")) {
            EXPECT_FALSE(entry.ends_with("/")) << entry;
        }
        EXPECT_NE(entry, "/etc/");
        EXPECT_NE(entry, "/tmp/");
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
