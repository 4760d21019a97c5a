#pragma once
// Builds signed control envelopes for tests, either with our crypto or with Python's hmac and
// base64 modules (so a mistake made the same way on both sides cannot hide).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velko/platform/Crypto.hpp"

namespace velko::testsupport {

inline std::vector<std::uint8_t> keyBytes(const std::string& key) { return {key.begin(), key.end()}; }

inline std::string envelopeSignedHere(const std::string& body, const std::string& key) {
    using namespace velko::platform::crypto;
    const std::string mac = hexLower(hmacSha256(bytesOf(key), bytesOf(body)));
    return R"({"type":"velko.control.v1","v":1,"alg":"hmac-sha256","mac":")" + mac +
           R"(","body":")" + base64Encode(bytesOf(body)) + "\"}";
}

// The key is read from a key file, as the daemon keeps it.
inline std::string envelopeSignedByPython(const std::string& body, const std::string& keyFile) {
    // Test programs run in parallel and share the temporary folder.
    static int counter = 0;
    const std::string stem = ::testing::TempDir() + "signed_frame_" + std::to_string(::getpid()) + "_" +
                             std::to_string(++counter);
    const std::string bodyPath = stem + ".json";
    const std::string scriptPath = stem + ".py";
    std::ofstream(bodyPath, std::ios::binary) << body;
    std::ofstream(scriptPath) << "import base64,hmac,hashlib,json,sys\n"
                                 "key=open(sys.argv[1],'rb').read().strip()\n"
                                 "body=open(sys.argv[2],'rb').read()\n"
                                 "mac=hmac.new(key,body,hashlib.sha256).hexdigest()\n"
                                 "sys.stdout.write(json.dumps({'type':'velko.control.v1','v':1,"
                                 "'alg':'hmac-sha256','mac':mac,'body':base64.b64encode(body).decode()}))\n";
    const std::string cmd = "python3 " + scriptPath + " " + keyFile + " " + bodyPath;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    std::remove(bodyPath.c_str());
    std::remove(scriptPath.c_str());
    if (status != 0) return {};
    return out;
}

// A secret provider over a key file, trimmed like the extension's own.
inline std::optional<std::vector<std::uint8_t>> readKeyFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char* ws = " \t\r\n";
    auto first = text.find_first_not_of(ws);
    if (first == std::string::npos) return std::vector<std::uint8_t>{};
    text = text.substr(first, text.find_last_not_of(ws) - first + 1);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace velko::testsupport
