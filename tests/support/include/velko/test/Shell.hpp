#pragma once
// The output of a shell command, to compare with tools we did not write (sha256sum, date,
// python3, jq, openssl), and quoting for it.
#include <stdio.h>

#include <cstdio>
#include <string>

namespace velko::test {

// Everything the command writes to its standard output.
inline std::string commandOutput(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Single-quoted for the shell.
inline std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

}  // namespace velko::test
