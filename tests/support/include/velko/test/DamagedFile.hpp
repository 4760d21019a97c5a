#pragma once
// The ways a file of saved state can be found after a crash, a bad disk or a stray edit, for
// tests of readers that must not take such a file for an empty one.
#include <filesystem>
#include <string>

#include "velko/test/TempDir.hpp"

namespace velko::test {

struct FileDamage {
    const char* name;
    void (*apply)(const std::string& path);
};

inline const FileDamage fileDamages[] = {
    {"torn",
     [](const std::string& path) {
         const std::string whole = readFile(path);
         writeFile(path, whole.substr(0, whole.size() / 2));
     }},
    {"corrupted", [](const std::string& path) { writeFile(path, "\x7f\x45\x4c\x46 not json {{{"); }},
    {"not an object", [](const std::string& path) { writeFile(path, "[{\"filter\": {}}]"); }},
    {"unreadable",
     [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);  // reading it fails, also for root
     }},
};

// The file's bytes, or "<directory>" for the unreadable one.
inline std::string damagedSnapshot(const std::string& path) {
    return std::filesystem::is_directory(path) ? std::string("<directory>") : readFile(path);
}

}  // namespace velko::test
