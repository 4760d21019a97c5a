#include "MountTable.hpp"

#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string>

namespace velko::platform::es::permission {

std::vector<Mount> readMountTable() {
    // id parent major:minor root mountpoint ...
    std::vector<Mount> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::uint64_t id = 0, parent = 0;
        unsigned major = 0, minor = 0;
        char colon = 0;
        if (!(fields >> id >> parent >> major >> colon >> minor) || colon != ':') continue;
        mounts.push_back(Mount{id, makedev(major, minor)});
    }
    return mounts;
}

}  // namespace velko::platform::es::permission
