// Policy frames from the daemon socket: the decoder must refuse or accept every input without
// crashing, and whatever it accepts must be safe to decide and match against.
// The first byte picks the route: even bytes feed the rest as a raw frame; odd bytes take the
// rest as a body, wrap it in a correctly signed envelope (so the body checks are reached) and
// then run a few decisions and exec matches over the compiled set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ExecWardenCore.hpp"
#include "KernelPolicyEngine.hpp"
#include "KernelRuleSet.hpp"
#include "velko/platform/Crypto.hpp"

using namespace velko::endpoint;
namespace crypto = velko::platform::crypto;

namespace {

const std::vector<std::uint8_t> kKey = {'f', 'u', 'z', 'z'};

std::string sign(std::string_view body) {
    const auto mac = crypto::hmacSha256(kKey, crypto::bytesOf(body));
    return std::string("{\"type\":\"velko.control.v1\",\"v\":1,\"alg\":\"hmac-sha256\",\"mac\":\"") +
           crypto::hexLower(mac) + "\",\"body\":\"" + crypto::base64Encode(crypto::bytesOf(body)) + "\"}";
}

struct Argv final : ExecArgvSource {
    std::string_view text;
    std::size_t argumentCount() const override { return 3; }
    std::string_view argument(std::size_t i) const override {
        if (i == 0) return "tool";
        const auto half = text.size() / 2;
        return i == 1 ? text.substr(0, half) : text.substr(half);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static TrackedPIDSet tracked(8192);
    static KernelPolicyEngine engine(tracked, {1});
    static DenyRing ring(8);
    static ExecPolicyEngine exec(engine, tracked, ring);
    static bool once = [] {
        tracked.insert(100);
        return true;
    }();
    (void)once;

    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    KernelPolicyFrameDecoder decoder([] { return std::optional<std::vector<std::uint8_t>>(kKey); });
    const std::string frame = (data[0] & 1) ? sign(rest) : std::string(rest);
    auto result = decoder.decode(frame, 1'000'000'000);
    if (!result || !result.value()) return 0;

    const auto& set = result.value();
    engine.install(set);
    for (const std::string_view path : {std::string_view("/Users/a/.ssh/id_rsa"), rest.substr(0, 64)}) {
        for (std::uint8_t e = 0; e < kKernelEventCount; ++e) {
            engine.decide(static_cast<KernelEvent>(e), path.data(), path.size(), rest.data(), rest.size(), 100, 1,
                          false, 2'000'000'000, 1'000'000'000, 0, 0, 0, 0);
        }
    }
    (void)engine.status(2'000'000'000).json();
    if (set->exec) {
        ExecTarget target;
        target.path = rest.substr(0, 32);
        Argv argv;
        argv.text = rest;
        bool truncated = false;
        for (std::uint8_t tier : {0, 1, 2, 4, 128}) set->exec->firstMatch(target, argv, tier, truncated);
        set->exec->firstIdentityOnlyMatch(target, 2);
        set->exec->anyBinMatches(target);
        ExecProcess p;
        p.pid = 100;
        exec.decide(p, target, argv, false, 2'000'000'000, 1'000'000'000);
    }
    engine.install(nullptr);
    return 0;
}
