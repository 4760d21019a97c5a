#pragma once
// One process image: a pid and the kernel's pid version from the audit token (0 when unknown).
// The key of every per-process table on the capture side.
#include <cstddef>
#include <cstdint>
#include <functional>

#include <velko/platform/EndpointSecurityTypes.hpp>

namespace velko::endpoint {

struct ProcessKey {
    std::int32_t pid = 0;
    std::int32_t pidVersion = 0;
    bool operator==(const ProcessKey&) const = default;

    static ProcessKey from(const platform::es::audit_token_t& token) {
        return ProcessKey{platform::es::audit_token_to_pid(token), platform::es::audit_token_to_pidversion(token)};
    }
};

}  // namespace velko::endpoint

template <>
struct std::hash<velko::endpoint::ProcessKey> {
    std::size_t operator()(const velko::endpoint::ProcessKey& key) const noexcept {
        const std::uint64_t packed = (std::uint64_t(std::uint32_t(key.pid)) << 32) | std::uint32_t(key.pidVersion);
        return std::hash<std::uint64_t>{}(packed * 0x9E3779B97F4A7C15ull);
    }
};
