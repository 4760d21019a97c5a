#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velko/platform/EsLinux.hpp"
#include "velko/test/TempDir.hpp"

namespace velko::platform::es {
namespace {

struct ChoiceCase {
    const char* name;
    const char* simulated;  // nullptr: no file
    mode_t mode;
    std::optional<std::string> channel;
    bool noted;
};

TEST(KernelChoice, TheSimulationFileIsTakenOnlyWhenItIsTheOwnersAloneAndNamesOneSocket) {
    const ChoiceCase cases[] = {
        {"absent", nullptr, 0644, std::nullopt, false},
        {"one path", "/run/velko-sim/es.sock\n", 0644, "/run/velko-sim/es.sock", false},
        {"comments and blanks", "# the simulated kernel\n\n  /tmp/s.sock  \n", 0600, "/tmp/s.sock", false},
        {"group may write", "/run/velko-sim/es.sock\n", 0664, std::nullopt, true},
        {"others may write", "/run/velko-sim/es.sock\n", 0646, std::nullopt, true},
        {"relative path", "es.sock\n", 0644, std::nullopt, true},
        {"two paths", "/a.sock\n/b.sock\n", 0644, std::nullopt, true},
        {"empty", "", 0644, std::nullopt, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string sim = dir.file("es-simulated-kernel");
        if (c.simulated != nullptr) {
            test::writeFile(sim, c.simulated);
            ASSERT_EQ(::chmod(sim.c_str(), c.mode), 0);
        }
        const KernelChoice choice = readKernelChoice(sim, dir.file("none"), ::geteuid());
        EXPECT_EQ(choice.simulatedKernelChannel, c.channel) << c.name;
        EXPECT_EQ(!choice.notes.empty(), c.noted) << c.name;
        EXPECT_FALSE(choice.options.filesystems.has_value()) << c.name;
    }
}

TEST(KernelChoice, AFileOfAnotherOwnerOrALinkIsIgnored) {
    test::TempDir dir;
    const std::string sim = dir.file("es-simulated-kernel");
    test::writeFile(sim, "/run/velko-sim/es.sock\n");
    ::chmod(sim.c_str(), 0644);
    KernelChoice other = readKernelChoice(sim, dir.file("none"), ::geteuid() + 1);
    EXPECT_FALSE(other.simulatedKernelChannel);
    ASSERT_EQ(other.notes.size(), 1u);
    EXPECT_NE(other.notes[0].find("not owned by root"), std::string::npos);

    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(sim.c_str(), link.c_str()), 0);
    KernelChoice linked = readKernelChoice(link, dir.file("none"), ::geteuid());
    EXPECT_FALSE(linked.simulatedKernelChannel);
    EXPECT_EQ(linked.notes.size(), 1u);
}

TEST(KernelChoice, TheFilesystemsFileNamesMountPointsOneALine) {
    test::TempDir dir;
    const std::string fs = dir.file("es-watched-filesystems");
    test::writeFile(fs, "# the test's own tmpfs\n/tmp/velko-e2e/work\n\nrelative/ignored\n/srv\n");
    ::chmod(fs.c_str(), 0644);
    const KernelChoice choice = readKernelChoice(dir.file("none"), fs, ::geteuid());
    EXPECT_FALSE(choice.simulatedKernelChannel);
    ASSERT_TRUE(choice.options.filesystems);
    EXPECT_EQ(*choice.options.filesystems, (std::vector<std::string>{"/tmp/velko-e2e/work", "/srv"}));
    EXPECT_EQ(choice.notes.size(), 1u);

    // An empty list marks nothing; an absent file marks every local filesystem.
    test::writeFile(fs, "# nothing\n");
    EXPECT_EQ(readKernelChoice(dir.file("none"), fs, ::geteuid()).options.filesystems, std::vector<std::string>{});
    EXPECT_FALSE(readKernelChoice(dir.file("none"), dir.file("none"), ::geteuid()).options.filesystems);
}

}  // namespace
}  // namespace velko::platform::es
