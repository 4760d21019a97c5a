#pragma once
// Test helpers for the policy engines: compiled sets from policy bodies, and declared roots in
// the tracked process-tree table.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "KernelRuleSet.hpp"
#include "TrackedPIDSet.hpp"

namespace velko::endpoint::testing {

using platform::json::Json;

// A policy body with the given rules; mode, exec fields and ttl as given.
inline Json policyBody(Json rules, std::string mode = "enforce", std::int64_t ttlSec = 60, bool execAuth = false,
                       std::string execMode = "shadow", std::uint64_t generation = 1, std::uint64_t serial = 1) {
    return Json{{"type", "kernel_policy"},
                {"v", 1},
                {"generation", generation},
                {"serial", serial},
                {"mode", std::move(mode)},
                {"ttl_sec", ttlSec},
                {"exec_auth", execAuth},
                {"exec_mode", std::move(execMode)},
                {"selectors", Json::array({{{"t", "target_prefix"}, {"p", "/"}}})},
                {"rules", std::move(rules)}};
}

inline KernelRuleSetRef compileBody(const Json& body, std::uint64_t nowNanos) {
    KernelPolicyFrameDecoder decoder([] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'k'}); });
    auto r = decoder.decodeBody(body, nowNanos);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().describe());
    return r.ok() ? r.value() : nullptr;
}

// Declares a root in slot `slot` (as tracking control does) with the process `pid` in it.
inline void declareRoot(TrackedPIDSet& tracked, std::uint16_t slot, std::int32_t pid, std::uint8_t tier,
                        bool fromTrackRoot = true, std::uint32_t pidVersion = kUnknownPidVersion) {
    tracked.withLock([&](TrackedPIDSet::State& s) {
        TrackedRoot& root = s.roots[slot];
        root.pid = pid;
        root.startUs = 0;
        root.tier = tier;
        root.active = true;
        root.fromTrackRoot = fromTrackRoot;
        root.gen += 1;
        s.table.set(pid, TrackedEntry{pidVersion, 0, slot, root.gen});
    });
}

}  // namespace velko::endpoint::testing
