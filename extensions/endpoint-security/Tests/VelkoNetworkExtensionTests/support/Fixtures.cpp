#include "Fixtures.hpp"

#include "velko/test/TempDir.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velko::network::test {

std::string fixturePath(const std::string& name) {
    const char* root = std::getenv("VELKO_SOURCE_DIR");
    std::string base = root ? root : ".";
    return base + "/extensions/endpoint-security/Tests/VelkoNetworkExtensionTests/fixtures/" + name;
}

std::vector<std::uint8_t> readFixture(const std::string& name) {
    std::ifstream in(fixturePath(name), std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string runCommand(const std::string& command, const std::string& input) {
    // The input goes through a file in a folder of its own, removed on every way out.
    velko::test::TempDir dir("velko-cmd");
    std::string cmd = command;
    if (!input.empty()) {
        const std::string inPath = dir.file("stdin");
        velko::test::writeFile(inPath, input);
        if (velko::test::readFile(inPath).size() != input.size()) throw std::runtime_error("write " + inPath);
        cmd += " < '" + inPath + "'";
    }
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace velko::network::test
