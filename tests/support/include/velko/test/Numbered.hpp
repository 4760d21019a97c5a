#pragma once
// Names with a number in them ("f7", "r12", "<3>") for tests that make many of a kind.
#include <string>
#include <string_view>

namespace velko::test {

// prefix, the number in decimal, suffix. Built by appending: g++ 12 at -O3 reports a false
// overlap (-Wrestrict) inside libstdc++ for a string literal + a std::string temporary.
inline std::string numbered(std::string_view prefix, long long number, std::string_view suffix = {}) {
    std::string s(prefix);
    s += std::to_string(number);
    s += suffix;
    return s;
}

}  // namespace velko::test
