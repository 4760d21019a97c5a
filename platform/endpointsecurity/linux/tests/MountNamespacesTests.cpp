// Which filesystems of another mount namespace are marked, and how a mount table is read.
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MountNamespaces.hpp"
#include "MountTable.hpp"
#include "velko/test/TempDir.hpp"

namespace velko::platform::es::linuxkernel {
namespace {

TEST(MountNamespaces, OnlyLocalFilesystemsAtOrUnderAListedPathAreSelected) {
    const std::optional<std::vector<std::string>> listed = std::vector<std::string>{"/run/work", "/srv/"};
    const std::optional<std::vector<std::string>> every;
    struct Case {
        const char* mountPoint;
        const char* type;
        bool listedSelects, everySelects;
    } cases[] = {
        {"/run/work", "tmpfs", true, true},
        {"/run/work/mine", "tmpfs", true, true},
        {"/srv/a", "ext4", true, true},
        {"/run/workshop", "tmpfs", false, true},  // a name that only starts like a listed one
        {"/run", "tmpfs", false, true},           // above a listed path
        {"/", "ext4", false, true},
        {"/run/work/fuse", "fuse.sshfs", false, false},
        {"/run/work/ov", "overlay", false, false},
        {"/run/work/proc", "proc", false, false},
        {"/run/work/nfs", "nfs4", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MountNamespaces::selected(listed, c.mountPoint, c.type), c.listedSelects)
            << c.mountPoint << " " << c.type;
        EXPECT_EQ(MountNamespaces::selected(every, c.mountPoint, c.type), c.everySelects)
            << c.mountPoint << " " << c.type;
    }
    EXPECT_TRUE(MountNamespaces::selected(std::vector<std::string>{"/"}, "/anywhere", "tmpfs"));
}

TEST(MountTable, ReadsIdsDevicesRootsEscapedMountPointsAndTypes) {
    const velko::test::TempDir dir("velko-mountinfo");
    const std::string file = dir.file("mountinfo");
    velko::test::writeFile(file,
                           "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                           "40 22 0:50 /project/denied /mnt/with\\040space rw - tmpfs tmpfs rw\n"
                           "41 22 0:51 / /home/u/fs rw,nosuid master:3 - fuse.sshfs host: rw\n"
                           "not a mount line\n");
    const auto mounts = permission::readMountTable(file);
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].id, 22u);
    EXPECT_EQ(mounts[0].device, makedev(8, 1));
    EXPECT_EQ(mounts[0].type, "ext4");
    EXPECT_EQ(mounts[1].root, "/project/denied");
    EXPECT_EQ(mounts[1].mountPoint, "/mnt/with space");
    EXPECT_EQ(mounts[1].device, makedev(0, 50));
    EXPECT_EQ(mounts[2].type, "fuse.sshfs");
}

}  // namespace
}  // namespace velko::platform::es::linuxkernel
