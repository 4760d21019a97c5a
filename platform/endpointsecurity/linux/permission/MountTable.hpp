#pragma once
// The mounts of this process's mount namespace, as /proc/self/mountinfo lists them: what the
// permission responder's open cache and the file events' quiet folders rely on (a filesystem
// mounted once shows each of its files under one path only).
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace velko::platform::es::permission {

struct Mount {
    std::uint64_t id = 0;  // the mount id (statx's STATX_MNT_ID)
    dev_t device = 0;      // its filesystem
};

// Every mount, in the table's order; empty when the table cannot be read.
std::vector<Mount> readMountTable();

}  // namespace velko::platform::es::permission
