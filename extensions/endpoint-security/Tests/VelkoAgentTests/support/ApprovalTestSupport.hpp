#pragma once
// Test helpers of the approval side: output of the independent Python tools beside the tests,
// read as "name value" lines, and approval times from plain seconds.
#include <map>
#include <sstream>
#include <string>

#include "../../VelkoEndpointExtensionTests/support/ShellTools.hpp"
#include "Approval/ApprovalText.hpp"

namespace velko::agent::test {

inline std::string toolPath(const std::string& script) {
    return velko::test::sourceFile("extensions/endpoint-security/Tests/VelkoAgentTests/tools/" + script);
}

// Runs tools/<script> with the argument and reads its "name value" lines.
inline std::map<std::string, std::string> pythonTable(const std::string& script, const std::string& argument) {
    std::map<std::string, std::string> table;
    std::istringstream lines(
        velko::test::commandOutput("python3 " + velko::test::shellQuoted(toolPath(script)) + " " + argument));
    std::string name, value;
    while (lines >> name >> value) table[name] = value;
    return table;
}

// Seconds since the Unix epoch as an approval time.
inline ApprovalTimePoint at(double seconds) { return ApprovalTimePoint(std::chrono::duration<double>(seconds)); }

}  // namespace velko::agent::test
