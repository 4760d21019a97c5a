#pragma once
// Settings that a root process takes from files: only a file that root alone can change counts
// (a file the watched user could rewrite would let an agent switch the network extension's
// interception off, or point it elsewhere).
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace velko::platform::ne::linuxnet {

struct Absent {};  // no such file
struct Refused {
    std::string reason;  // why the file does not count, for the log
    // The file could not be read for want of a resource of this process or the system (no free
    // descriptor, no memory): it says nothing of what the file holds, and a later read may work.
    bool transient = false;
};
using RootFileResult = std::variant<std::string, Absent, Refused>;

// The contents of `path` when it is a regular file of root's, not writable by group or others,
// in a folder of root's that only root can write; read without following a symbolic link and at
// most `maxBytes` long. (`owner` stands for root in tests that do not run as root.)
RootFileResult readRootFile(const std::string& path, std::size_t maxBytes = 1 << 20, uid_t owner = 0);

// The first line of a root file, without surrounding white space; nothing when the file is
// absent, refused (the reason is logged) or empty.
std::optional<std::string> rootSetting(const std::string& path);

}  // namespace velko::platform::ne::linuxnet
