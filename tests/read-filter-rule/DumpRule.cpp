// Prints the read filter's canonical rule text on stdout and its digest on stderr, for the
// independent check in check_rule_digest.py.
#include <cstdio>

#include "V1ReadFilter.hpp"

int main() {
    const auto& text = velko::endpoint::V1ReadFilter::ruleCanonical();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fprintf(stderr, "%s\n", velko::endpoint::V1ReadFilter::ruleDigest().c_str());
    return 0;
}
