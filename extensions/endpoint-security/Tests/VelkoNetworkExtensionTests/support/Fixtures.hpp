#pragma once
// Helpers shared by the network extension's tests: fixture files and running a helper command.
// Temporary folders come from tests/support (velko/test/TempDir.hpp).
#include <cstdint>
#include <string>
#include <vector>

namespace velko::network::test {

// Path of a file below this test folder's fixtures/.
std::string fixturePath(const std::string& name);
std::vector<std::uint8_t> readFixture(const std::string& name);
// Runs a shell command, feeding `input` on stdin, and returns what it wrote on stdout.
std::string runCommand(const std::string& command, const std::string& input = {});

}  // namespace velko::network::test
