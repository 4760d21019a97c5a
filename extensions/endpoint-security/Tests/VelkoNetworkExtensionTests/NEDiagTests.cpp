#include "NEDiag.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/Fixtures.hpp"
#include "velko/test/TempDir.hpp"
#include "velko/platform/Log.hpp"

using namespace velko::network;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The text with every decimal digit shown as '#', for lines that carry the current time.
std::string digitsMasked(std::string text) {
    for (char& c : text)
        if (c >= '0' && c <= '9') c = '#';
    return text;
}

}  // namespace

TEST(NEDiag, LineFormatAndFixedPath) {
    EXPECT_EQ(neDiagPath(), "/var/log/velko/ne-diag.log");
    EXPECT_EQ(neDiagLine("startProxy called", velko::platform::clock::WallTime(1'700'000'000s) + 500ms),
              "2023-11-14T22:13:20Z [NE] startProxy called\n");
}

TEST(NEDiag, CreatesTheDirectoryAndReportsRefusals) {
    velko::test::TempDir tempDir("velko-ne-test");
    const std::string dir = tempDir.str();
    std::string path = dir + "/velko/ne-diag.log";
    velko::platform::log::CaptureSink sink;
    neDiagTo("tunnel settings applied, NE ready", path);
    std::ifstream in(path);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(digitsMasked(text), "####-##-##T##:##:##Z [NE] tunnel settings applied, NE ready\n") << text;
    EXPECT_TRUE(sink.messages("diag").empty());

    std::string target = dir + "/target";
    std::ofstream(target) << "untouched";
    std::string link = dir + "/link.log";
    fs::create_symlink(target, link);
    neDiagTo("x", link);
    EXPECT_EQ(sink.messages("diag"),
              std::vector<std::string>{"diag write refused for " + link +
                                       " \u2014 not a regular file we own, or unwritable"});
    std::ifstream t(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(t), std::istreambuf_iterator<char>()), "untouched");
}
