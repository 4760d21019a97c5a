#pragma once
// Wraps a control body in a daemon envelope signed with HMAC-SHA256 under `key`, so fuzz targets
// can reach the checks behind the envelope.
#include <string>
#include <string_view>

#include "velko/platform/Crypto.hpp"

inline std::string signedEnvelope(std::string_view key, std::string_view body) {
    using namespace velko::platform::crypto;
    return R"({"type":"velko.control.v1","v":1,"alg":"hmac-sha256","mac":")" +
           hexLower(hmacSha256(bytesOf(key), bytesOf(body))) + R"(","body":")" +
           base64Encode(bytesOf(body)) + "\"}";
}
