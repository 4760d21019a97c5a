#pragma once
// The standard system log: one line with the time and the process in front, on standard error
// (where the platform's standard logging call writes when no log daemon takes it).
#include <string_view>

namespace velko::agent {

struct StandardLog {
    static void write(std::string_view line);
};

}  // namespace velko::agent
