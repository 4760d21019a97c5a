#pragma once
// Classifies host names into a model provider and a kind (programmatic API or browser chat), and
// tells loopback destinations apart.
#include <optional>
#include <string>
#include <string_view>

namespace velko::network {

struct LLMHosts {
    enum class Kind { api = 0, browserChat = 1 };

    struct Classification {
        std::string provider;
        Kind kind;
        bool operator==(const Classification&) const = default;
    };

    // Nothing when the host is no model-provider host.
    static std::optional<Classification> classify(std::string_view host);
    // The lowercased host without surrounding blanks, port, brackets or one trailing dot; the
    // empty text when the input is not acceptable as a host name.
    static std::string normalizeHost(std::string_view host);
};

std::string_view kindName(LLMHosts::Kind kind);

bool isLoopbackAddress(std::string_view text);

}  // namespace velko::network
