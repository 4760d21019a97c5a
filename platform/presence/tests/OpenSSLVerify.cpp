#include "OpenSSLVerify.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "velko/platform/HardwareKeyStore.hpp"

#ifndef VELKO_OPENSSL
#define VELKO_OPENSSL "openssl"
#endif

namespace velko::platform::presence::testing {
namespace {

void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

bool opensslVerifies(std::span<const std::uint8_t> publicX963, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> derSignature) {
    char tmpl[] = "/tmp/velko-verify-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) return false;
    const std::string d = dir;
    writeFile(d + "/pub.der", p256SubjectPublicKeyInfo(publicX963));
    writeFile(d + "/msg", message);
    writeFile(d + "/sig", derSignature);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execlp(VELKO_OPENSSL, VELKO_OPENSSL, "dgst", "-sha256", "-verify", (d + "/pub.der").c_str(), "-keyform",
                 "DER", "-signature", (d + "/sig").c_str(), (d + "/msg").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velko::platform::presence::testing
